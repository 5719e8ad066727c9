// The screen model: hand-written fixtures of what agent interfaces print (tests/data/screens),
// each a list of steps that feed bytes (cut where "splits" says), may resize, and check the
// lines and title. REBASELINE=1 rewrites the expected values; review such a change line by line.
#include "terminals/screen.hpp"

#include "core/files.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

using namespace tbk;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path& fixture_folder()
{
    static const std::filesystem::path folder = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "screens";
    return folder;
}

std::vector<std::string> fixture_names()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fixture_folder()))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// A clock that moves only when told to.
struct ManualSteadyClock {
    screen::SteadyTime now{};
    screen::SteadyNow reader()
    {
        return [this] { return now; };
    }
};

class ScreenFixture : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(ScreenFixture, ShowsTheExpectedLinesAndTitle)
{
    const auto file = fixture_folder() / (GetParam() + ".json");
    auto document = parse_json_strict(read_file_text(file).value()).value();
    const bool rebaseline = std::getenv("REBASELINE") != nullptr;

    screen::Store store;
    store.register_session("s", "claude", "/p", document["rows"].get<std::uint16_t>(),
                           document["columns"].get<std::uint16_t>());
    int step_number = 0;
    for (auto& step : document["steps"]) {
        SCOPED_TRACE(::testing::Message() << "step " << step_number++);
        const std::string bytes = step["feed"].get<std::string>();
        std::size_t start = 0;
        std::vector<std::size_t> cuts;
        if (step.contains("splits")) cuts = step["splits"].get<std::vector<std::size_t>>();
        cuts.push_back(bytes.size());
        for (const auto cut : cuts) {
            store.feed("s", std::string_view(bytes).substr(start, cut - start));
            start = cut;
        }
        if (step.contains("resize")) store.resize("s", step["resize"][0].get<std::uint16_t>(), step["resize"][1].get<std::uint16_t>());

        const auto lines = store.lines("s");
        const auto title = store.title("s");
        if (rebaseline) {
            step["lines"] = lines;
            if (step.contains("title") || title) step["title"] = title ? Json(*title) : Json(nullptr);
            continue;
        }
        EXPECT_EQ(lines, step["lines"].get<std::vector<std::string>>());
        if (step.contains("title")) {
            const Json expected = step["title"];
            EXPECT_EQ(title ? Json(*title) : Json(nullptr), expected);
        }
    }
    if (rebaseline) {
        ASSERT_TRUE(write_file_atomically(file, to_pretty_json(document) + "\n").has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenFixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) {
                             std::string name;
                             for (const char letter : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(letter))) name.push_back(letter);
                             return name;
                         });

TEST(ScreenStore, ZeroSizeBecomesOneByOne)
{
    screen::Store store;
    store.register_session("s", "claude", "/p", 0, 0);
    // One cell: each character pushes the one before it off the only row.
    store.feed("s", "ab");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"b"}));
    store.resize("s", 0, 3);
    store.feed("s", "\x1b[1;2Hcd");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"bcd"}));
}

TEST(ScreenStore, LinesOfFreshScreenAndTailLines)
{
    screen::Store store;
    store.register_session("s", "claude", "/p", 5, 10);
    EXPECT_TRUE(store.lines("s").empty());
    store.feed("s", "a\r\nb");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.tail_lines("s", 1), (std::vector<std::string>{"b"}));
    EXPECT_EQ(store.tail_lines("s", 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.tail_lines("s", 5), (std::vector<std::string>{"a", "b"}));
    store.register_session("t", "codex", "/q", 5, 10);
    store.feed("t", "only");
    EXPECT_EQ(store.tail_lines("t", 2), (std::vector<std::string>{"only"}));
}

TEST(ScreenStore, SplitLinesDropsCarriageReturnsBeforeLineFeeds)
{
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"", {}},
             {"a\r\nb", {"a", "b"}},
             {"a\n", {"a"}},
             {"a\n\nb", {"a", "", "b"}},
             {"a\rb\n", {"a\rb"}},
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(screen::split_lines(text), expected);
    }
}

TEST(ScreenStore, IdleForCountsFromRegistrationThenFromTheLastChunk)
{
    ManualSteadyClock clock;
    screen::Store store(clock.reader());
    EXPECT_FALSE(store.idle_for("s").has_value());
    store.register_session("s", "claude", "/p", 5, 10);
    EXPECT_EQ(store.idle_for("s"), std::chrono::steady_clock::duration::zero());
    clock.now += 700ms;
    EXPECT_EQ(store.idle_for("s"), std::chrono::steady_clock::duration(700ms));
    store.feed("s", "x");
    clock.now += 300ms;
    EXPECT_EQ(store.idle_for("s"), std::chrono::steady_clock::duration(300ms));
    // Registering again starts over with an empty screen.
    store.register_session("s", "codex", "/q", 5, 10);
    EXPECT_EQ(store.idle_for("s"), std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(store.lines("s").empty());
    EXPECT_EQ(store.session_labels("s"), (screen::SessionLabels{"codex", "/q"}));
}

TEST(ScreenStore, UnknownOrRemovedIdsAnswerNothingAndCreateNothing)
{
    screen::Store store;
    store.register_session("a", "claude", "/p", 5, 10);
    store.register_session("b", "codex", "/q", 5, 10);
    store.feed("b", "\x1b]0;busy\x07");
    store.remove("a");
    store.feed("a", "late output");
    store.resize("a", 3, 3);
    EXPECT_EQ(store.session_ids(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(store.lines("a").empty());
    EXPECT_FALSE(store.title("a").has_value());
    EXPECT_FALSE(store.session_labels("a").has_value());
    EXPECT_EQ(store.title("b"), "busy");
    store.clear_all();
    EXPECT_TRUE(store.session_ids().empty());
}

TEST(ScreenStore, ResizeShrinksBothScreens)
{
    screen::Store store;
    store.register_session("s", "claude", "/p", 4, 20);
    store.feed("s", "main screen line\x1b[?1049h\x1b[Halternate line");
    store.resize("s", 4, 5);
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"alter"}));
    store.feed("s", "\x1b[?1049l");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"main"}));
}

TEST(Emulator, IllFormedBytesBecomeOneReplacementPerMaximalSubpart)
{
    terminals::Emulator emulator(2, 20);
    // A lone continuation byte, a 3-byte sequence cut by ASCII, an overlong lead, a surrogate.
    emulator.feed("a\x80" "b\xE2\x82" "c\xC0" "d\xED\xA0\x80" "e");
    EXPECT_EQ(emulator.text(), "a\uFFFD" "b\uFFFD" "c\uFFFD" "d\uFFFD\uFFFD\uFFFD" "e");
}

TEST(Emulator, SurvivesArbitraryBytesAndSizes)
{
    // Escape-heavy noise with resizes in between: the grid stays inside its bounds (the
    // sanitizer build checks every access) and never shows more rows than it has.
    std::mt19937 random(12345);
    const std::string alphabet = "\x1b[];?0123456789;:HJKLMPSTX@`abdefhlmrsu78DEMc()\r\n\b\t\x07 x\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x98\x80\x80\xFF";
    terminals::Emulator emulator(5, 7);
    for (int round = 0; round < 400; ++round) {
        std::string chunk;
        for (int index = 0; index < 500; ++index) chunk.push_back(alphabet[random() % alphabet.size()]);
        emulator.feed(chunk);
        if (round % 25 == 0) emulator.resize(static_cast<std::uint16_t>(random() % 9), static_cast<std::uint16_t>(random() % 9));
        const auto text = emulator.text();
        EXPECT_LE(static_cast<int>(std::count(text.begin(), text.end(), '\n')), emulator.rows() - 1);
    }
}

TEST(Emulator, SizesAboveTheMaximumAreClamped)
{
    using terminals::Emulator;
    struct SizeCase {
        const char* name;
        std::uint16_t rows;
        std::uint16_t columns;
        std::uint16_t kept_rows;
        std::uint16_t kept_columns;
    };
    const std::vector<SizeCase> cases = {
        {"Largest", 65535, 65535, Emulator::max_rows, Emulator::max_columns},
        {"ManyRows", 65535, 80, Emulator::max_rows, 80},
        {"ManyColumns", 24, 40000, 24, Emulator::max_columns},
        {"AtTheMaximum", Emulator::max_rows, Emulator::max_columns, Emulator::max_rows, Emulator::max_columns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator created(c.rows, c.columns);
        EXPECT_EQ(created.rows(), c.kept_rows);
        EXPECT_EQ(created.columns(), c.kept_columns);
        Emulator resized(24, 80);
        resized.feed("before");
        resized.resize(c.rows, c.columns);
        EXPECT_EQ(resized.rows(), c.kept_rows);
        EXPECT_EQ(resized.columns(), c.kept_columns);
        // The clamped grid works to its edges.
        resized.feed("\x1b[65535;65535Hz");
        const auto lines = screen::split_lines(resized.text());
        ASSERT_EQ(lines.size(), c.kept_rows);
        EXPECT_EQ(lines.front(), "before");
        EXPECT_EQ(lines.back(), std::string(c.kept_columns - 1, ' ') + "z");
    }

    screen::Store store;
    store.register_session("s", "claude", "/p", 65535, 65535);
    store.feed("s", "\x1b[65535;65535Hz");
    EXPECT_EQ(store.lines("s").size(), Emulator::max_rows);
}

TEST(Emulator, AStringThatNeverEndsStopsAtTheLengthLimit)
{
    // An unterminated DCS whose body has no escape: after the limit the output shows again.
    terminals::Emulator emulator(3, 20);
    emulator.feed("\x1bPq");
    emulator.feed(std::string(terminals::Emulator::max_string_length, '#'));
    emulator.feed("\r\nplain text");
    EXPECT_EQ(screen::split_lines(emulator.text()), (std::vector<std::string>{"#", "plain text"}));
}

TEST(ScreenStore, TailLinesSkipBlankLines)
{
    screen::Store store;
    store.register_session("s", "claude", "/p", 8, 20);
    store.feed("s", "one\r\n\r\n   \r\ntwo\r\n\r\nthree\r\n\r\n");
    EXPECT_EQ(store.tail_lines("s", 2), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(store.tail_lines("s", 6), (std::vector<std::string>{"one", "two", "three"}));
}

// A program that draws its frames between the two switches of synchronized output: a reader in
// the middle of a frame sees the whole frame before it, never half of the next one.
TEST(ScreenStore, ReadersSeeTheLastWholeFrameWhileOneIsDrawn)
{
    ManualSteadyClock clock;
    screen::Store store(clock.reader());
    store.register_session("s", "claude", "/p", 4, 30);
    store.feed("s", "\x1b[?2026h\x1b[H\x1b[2JWorking...\r\nstep 1\x1b[?2026l");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"Working...", "step 1"}));

    // Half of the next frame: erased, a question drawn, its options not yet.
    store.feed("s", "\x1b[?2026h\x1b[H\x1b[2JDo you want to proceed?");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"Working...", "step 1"}));
    EXPECT_EQ(store.read("s")->lines, (std::vector<std::string>{"Working...", "step 1"}));
    clock.now += 400ms;
    store.feed("s", "\r\n\xe2\x9d\xaf 1. Yes");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"Working...", "step 1"}));
    store.feed("s", "\r\n  2. No\x1b[?2026l");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"Do you want to proceed?", "\xe2\x9d\xaf 1. Yes", "  2. No"}));

    // A frame that never ends hides its output only for a while.
    store.feed("s", "\x1b[?2026h\x1b[H\x1b[2Jstuck");
    clock.now += screen::frame_limit - 1ms;
    EXPECT_EQ(store.lines("s").front(), "Do you want to proceed?");
    clock.now += 1ms;
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"stuck"}));
    // Its end shows the screen as it is.
    store.feed("s", " still\x1b[?2026l");
    EXPECT_EQ(store.lines("s"), (std::vector<std::string>{"stuck still"}));
}

TEST(ScreenStore, ReadTakesLabelsLinesTitleAndSilenceTogether)
{
    ManualSteadyClock clock;
    screen::Store store(clock.reader());
    EXPECT_FALSE(store.read("s").has_value());
    store.register_session("s", "claude", "/p", 3, 10);
    store.feed("s", "\x1b]0;  \xe2\x9c\xb3 Claude Code \x07hello");
    clock.now += 250ms;
    const auto read = store.read("s");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->provider, "claude");
    EXPECT_EQ(read->project, "/p");
    EXPECT_EQ(read->lines, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(read->title, "\xe2\x9c\xb3 Claude Code");
    EXPECT_EQ(read->idle_for, std::chrono::steady_clock::duration(250ms));
}

// The line that holds the cursor is where a program keeps what is being typed: a line that
// continues on the next row by soft wrap comes whole, the rows of other lines do not, and during
// a synchronized-output frame the line comes from the frame before, as the lines do.
TEST(ScreenStore, InputViewGivesTheCursorsLineWithTheLines)
{
    ManualSteadyClock clock;
    screen::Store store(clock.reader());
    EXPECT_FALSE(store.input_view("s").has_value());
    store.register_session("s", "codex", "/p", 5, 10);
    // History, a rule, then an input line longer than a row, the cursor after its end.
    store.feed("s", "> sent one\r\n----------\r\n> abcdefghijklmn\x1b[s\r\n  status\x1b[u");
    auto view = store.input_view("s");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->lines, (std::vector<std::string>{"> sent one", "----------", "> abcdefghijklmn", "  status"}));
    EXPECT_EQ(view->cursor_line, "> abcdefghijklmn");

    // The cursor moved to the first row of the wrapped line: the same line.
    store.feed("s", "\x1b[3;4H");
    EXPECT_EQ(store.input_view("s")->cursor_line, "> abcdefghijklmn");
    // On the history: that line alone.
    store.feed("s", "\x1b[1;1H");
    EXPECT_EQ(store.input_view("s")->cursor_line, "> sent one");

    // Half of a frame that empties the input line and moves the cursor to the status.
    store.feed("s", "\x1b[?2026h\x1b[3;1H\x1b[J> \r\n  status\x1b[3;3H");
    view = store.input_view("s");
    EXPECT_EQ(view->lines, (std::vector<std::string>{"> sent one", "----------", "> abcdefghijklmn", "  status"}));
    EXPECT_EQ(view->cursor_line, "> sent one");
    store.feed("s", "\x1b[?2026l");
    view = store.input_view("s");
    EXPECT_EQ(view->lines, (std::vector<std::string>{"> sent one", "----------", ">", "  status"}));
    EXPECT_EQ(view->cursor_line, ">");
}
