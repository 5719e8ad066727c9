// Claude Code transcripts cut into knowledge-base segments: small hand-made lines for each rule
// of the reader, and a whole transcript in the program's own format (tests/data/transcripts).
#include "memory/transcripts.hpp"

#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::memory;

namespace {

using tbk::testing::ScopedVariable;
using tbk::testing::TempFolder;

const std::filesystem::path& transcript_fixtures()
{
    static const auto folder = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts";
    return folder;
}

/// A segment as "kind@offset content", easy to compare and to read in a failure.
std::string shown_segment(const TranscriptSegment& segment)
{
    EXPECT_EQ(segment.source_start, segment.source_end);
    return std::string(segment_kind_name(segment.kind)) + "@" + std::to_string(segment.source_start) + " "
           + segment.content;
}

std::vector<std::string> shown_segments(const SegmentedTranscript& transcript)
{
    std::vector<std::string> out;
    for (const auto& segment : transcript.segments) out.push_back(shown_segment(segment));
    return out;
}

std::string user_line(std::string_view content_json)
{
    return R"({"type":"user","message":{"role":"user","content":)" + std::string(content_json) + "}}";
}

std::string assistant_line(std::string_view content_json)
{
    return R"({"type":"assistant","message":{"role":"assistant","content":)" + std::string(content_json) + "}}";
}

std::string tool_use(std::string_view name, std::string_view input_json)
{
    return assistant_line(R"([{"type":"tool_use","id":"t","name":")" + std::string(name) + R"(","input":)"
                          + std::string(input_json) + "}]");
}

std::string tool_result(std::string_view content_json, std::string_view extra = "")
{
    return user_line(R"([{"type":"tool_result","tool_use_id":"t","content":)" + std::string(content_json)
                     + std::string(extra) + "}]");
}

struct ClaudeCase {
    std::string_view name;
    std::string text; ///< The transcript's bytes.
    std::vector<std::string> segments;
};

class ClaudeReader : public ::testing::TestWithParam<ClaudeCase> {};

TEST_P(ClaudeReader, CutsLinesIntoSegments)
{
    const auto& c = GetParam();
    TempFolder folder;
    const auto file = folder / "s.jsonl";
    tbk::testing::write_text(file, c.text);
    const auto transcript = parse_claude_transcript(file, 262'144);
    ASSERT_TRUE(transcript.has_value()) << transcript.error().text;
    EXPECT_EQ(shown_segments(*transcript), c.segments);
    EXPECT_FALSE(transcript->truncated);
    EXPECT_EQ(transcript->source, file.string());
}

const std::string long_result(1000, 'x');
const std::string exact_result(400, 'y');
const std::string long_user_text(3000, 'u');

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeReader,
    ::testing::ValuesIn(std::vector<ClaudeCase>{
        // The carriage return of a CRLF line belongs to the line: offsets count it.
        {"CrlfLinesKeepByteOffsets", user_line(R"("first")") + "\r\n" + user_line(R"("second")") + "\r\n",
         {"userMsg@0 first", "userMsg@" + std::to_string(user_line(R"("first")").size() + 2) + " second"}},
        // Blank, invalid and non-object lines are skipped but still move the offset on.
        {"SkippedLinesMoveTheOffset", "\n{not json\n[1,2]\n" + user_line(R"("asked")") + "\n",
         {"userMsg@17 asked"}},
        {"HalfWrittenLastLine", user_line(R"("whole")") + "\n" + R"({"type":"user","message":{"content":"cut)",
         {"userMsg@0 whole"}},
        {"NonUtf8BytesReadAsReplacement", user_line("\"caf\xE9 ok\""), {"userMsg@0 caf\xEF\xBF\xBD ok"}},
        // What the assistant says or thinks is never kept; a user's text is never cut.
        {"AssistantTextAndThinkingDropped",
         assistant_line(R"([{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Done."}])") + "\n"
             + user_line("\"" + long_user_text + "\""),
         {"userMsg@" + std::to_string(assistant_line(R"([{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Done."}])").size() + 1) + " " + long_user_text}},
        {"UserTextBlocksTrimmed", user_line(R"([{"type":"text","text":"  padded \n"},{"type":"text","text":"   "}])"),
         {"userMsg@0 padded"}},
        // Tool results: 400 characters and "…"; exactly 400 stays whole.
        {"LongResultCut", tool_result("\"" + long_result + "\""), {"command@0 " + std::string(400, 'x') + "…"}},
        {"ExactResultWhole", tool_result("\"" + exact_result + "\""), {"command@0 " + exact_result}},
        {"ResultBlocksJoined", tool_result(R"([{"type":"text","text":"a"},5,{"type":"image"},{"type":"text","text":"b"}])"),
         {"command@0 a\nb"}},
        // The flag or an error word makes an error; a false flag does not hide an error word.
        {"FlaggedResultIsError", tool_result(R"("all quiet")", R"(,"is_error":true)"), {"error@0 all quiet"}},
        {"TracebackAnyCaseIsError", tool_result(R"x("TRACEBACK (most recent call last)")x"),
         {"error@0 TRACEBACK (most recent call last)"}},
        {"FalseFlagKeepsErrorWord", tool_result(R"("build failed")", R"(,"is_error":false)"), {"error@0 build failed"}},
        {"BlankResultDropped", tool_result(R"("   ")") + "\n" + tool_result("null"), {}},
        // Tool calls.
        {"BashWithDescription", tool_use("Bash", R"({"command":"npm test","description":"Run tests"})"),
         {"command@0 $ npm test   # Run tests"}},
        {"BashWithoutCommand", tool_use("Bash", R"({"description":""})"), {"command@0 $ "}},
        {"EditShowsNewString", tool_use("Edit", R"({"file_path":"/a.js","old_string":"x","new_string":"  y  "})"),
         {"fileEdit@0 Edit /a.js\ny"}},
        {"WriteShowsContentCut", tool_use("Write", R"({"file_path":"/b.md","content":")" + std::string(250, 'c') + "\"}"),
         {"fileEdit@0 Write /b.md\n" + std::string(200, 'c') + "…"}},
        {"NonStringNewStringIsEmpty", tool_use("MultiEdit", R"({"file_path":"/c","new_string":5,"content":"not used"})"),
         {"fileEdit@0 MultiEdit /c"}},
        {"LookupsDropped",
         tool_use("Read", R"({"file_path":"/a"})") + "\n" + tool_use("Glob", R"({"pattern":"*"})") + "\n"
             + tool_use("Grep", R"({"pattern":"x"})"),
         {}},
        {"OtherToolsShowSortedInput", tool_use("mcp__t__close", R"({"z":1,"a":{"y":2,"b":[3]}})"),
         {R"(command@0 mcp__t__close {"a":{"b":[3],"y":2},"z":1})"}},
        {"ToolWithoutInputOrName", assistant_line(R"([{"type":"tool_use","id":"t"}])"), {"command@0 tool"}},
        // Only consecutive repeats go, whatever their kind; a dropped lookup between them does not count.
        {"ConsecutiveRepeatsDropped",
         tool_result(R"("same")") + "\n" + tool_use("Read", R"({"file_path":"/a"})") + "\n" + tool_result(R"("same")")
             + "\n" + user_line(R"("other")") + "\n" + tool_result(R"("same")"),
         {"command@0 same",
          "userMsg@" + std::to_string(2 * tool_result(R"("same")").size() + tool_use("Read", R"({"file_path":"/a"})").size() + 3) + " other",
          "command@" + std::to_string(2 * tool_result(R"("same")").size() + tool_use("Read", R"({"file_path":"/a"})").size() + user_line(R"("other")").size() + 4) + " same"}},
        // Records of unknown shapes are skipped, element by element.
        {"UnknownShapesSkipped",
         R"({"type":"summary","summary":"x"})" "\n" R"({"type":"user","message":"text"})" "\n"
             + user_line(R"([5,{"type":7},{"type":"image","source":{}},{"type":"text","text":3}])") + "\n"
             + user_line("42"),
         {}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClaudeReaderBudget, KeepsTheNewestWithinTheBudget)
{
    const auto segments_of = [](std::vector<std::string> contents) {
        std::vector<TranscriptSegment> out;
        for (auto& content : contents) out.push_back({std::move(content), 0, 0, SegmentKind::Command});
        return out;
    };
    const auto contents = [](const std::vector<TranscriptSegment>& segments) {
        std::vector<std::string> out;
        for (const auto& segment : segments) out.push_back(segment.content);
        return out;
    };
    EXPECT_EQ(contents(keep_newest_within(segments_of({"aaaa", "bbbb", "cccc"}), 10)),
              (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_TRUE(keep_newest_within(segments_of({"aaaa", "cccccccccccc"}), 10).empty());
    EXPECT_EQ(contents(keep_newest_within(segments_of({"aaaa", "bbbbbb"}), 10)), (std::vector<std::string>{"aaaa", "bbbbbb"}));

    TempFolder folder;
    const auto file = folder / "budget.jsonl";
    tbk::testing::write_text(file, user_line(R"("aaaa")") + "\n" + user_line(R"("bbbb")") + "\n" + user_line(R"("cccc")") + "\n");
    const auto cut = parse_claude_transcript(file, 10).value();
    EXPECT_EQ(contents(cut.segments), (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_TRUE(cut.truncated);
    EXPECT_FALSE(parse_claude_transcript(file, 12).value().truncated);

    // The flag counts repeats too: two equal results of 4 bytes pass a budget of 6 although one is kept.
    tbk::testing::write_text(file, tool_result(R"("same")") + "\n" + tool_result(R"("same")") + "\n");
    const auto repeated = parse_claude_transcript(file, 6).value();
    EXPECT_EQ(contents(repeated.segments), (std::vector<std::string>{"same"}));
    EXPECT_TRUE(repeated.truncated);
}

TEST(ClaudeReaderFile, AnUnreadableFileIsAnError)
{
    TempFolder folder;
    EXPECT_FALSE(parse_claude_transcript(folder / "missing.jsonl", 100).has_value());
    // A folder named like a transcript is refused rather than read.
    std::filesystem::create_directories(folder / "dir.jsonl");
    EXPECT_FALSE(parse_claude_transcript(folder / "dir.jsonl", 100).has_value());
}

TEST(ClaudeReaderFile, RecordedTranscriptGivesItsSegments)
{
    const auto file = transcript_fixtures() / "home" / ".claude" / "projects" / "-work-demo-app"
                      / "6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b.jsonl";
    const auto bytes = tbk::testing::read_text(file);
    ASSERT_FALSE(bytes.empty());
    const auto transcript = parse_claude_transcript(file, 262'144).value();

    std::vector<std::string> shown;
    for (const auto& segment : transcript.segments) {
        // Each offset is the start of the line that gave the segment.
        ASSERT_LT(segment.source_start, static_cast<std::int64_t>(bytes.size()));
        EXPECT_TRUE(segment.source_start == 0 || bytes[static_cast<std::size_t>(segment.source_start) - 1] == '\n');
        EXPECT_EQ(bytes[static_cast<std::size_t>(segment.source_start)], '{');
        shown.push_back(std::string(segment_kind_name(segment.kind)) + " " + segment.content.substr(0, 40));
    }
    const std::vector<std::string> expected = {
        "userMsg Run the tests and fix what fails",
        "command $ npm test   # Run the test suite",
        // Flagged by the agent although no error word is in it.
        "error > demo-app@1.0.0 test\n> node --test\n\nnot",
        "command 1\texport function sum(a, b) {\n     2\t  r",
        // The edited text is trimmed.
        "fileEdit Edit /work/demo-app/src/sum.js\nreturn a ",
        "command The file /work/demo-app/src/sum.js has b",
        "command $ npm test   # Run the test suite",
        // The same test output twice, a search between them: kept once.
        "command > demo-app@1.0.0 test\n> node --test\n\nok ",
        "userMsg Now write the changelog entry",
        "fileEdit Write /work/demo-app/CHANGELOG.md\n## 1.0",
        "command File created successfully at: /work/demo",
        R"(command mcp__tracker__close_issue {"issue":42,"r)",
        "error Traceback (most recent call last):\n  Fil",
        "command $ git log --oneline | head -40",
        "command 0abc000 commit number 0 of the demo hist",
    };
    EXPECT_EQ(shown, expected);
    // The long history output is cut at 400 characters.
    EXPECT_TRUE(transcript.segments.back().content.ends_with("…"));
    EXPECT_EQ(transcript.segments.back().content.size(), 400 + std::string_view("…").size());
    // The first three lines end in CRLF: the second segment's line starts after two of them.
    const auto third_line = bytes.find("\r\n", bytes.find("\r\n") + 2) + 2;
    EXPECT_GT(transcript.segments[1].source_start, static_cast<std::int64_t>(third_line));
    EXPECT_EQ(transcript.segments[0].source_start, static_cast<std::int64_t>(bytes.find("\r\n") + 2));
}

/// The session that Claude Code 2.1.351 wrote in a pseudo terminal against a fake model API
/// (tests/mission/data/record/record_agents.py, mode "transcripts").
std::filesystem::path recorded_claude_session()
{
    return transcript_fixtures() / "home" / ".claude" / "projects" / "-tmp-rec-proj"
           / "664285d8-ef57-4007-b46c-41efd389c3d6.jsonl";
}

/// The byte position of the first line of `bytes` that holds every marker, or npos.
std::size_t recorded_line_start(std::string_view bytes, const std::vector<std::string_view>& markers)
{
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto feed = bytes.find('\n', start);
        const auto line = bytes.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        if (std::all_of(markers.begin(), markers.end(), [&](std::string_view marker) { return line.find(marker) != std::string_view::npos; }))
            return start;
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return std::string_view::npos;
}

/// The output of the recorded "cat notes.txt && seq 1 150", before any cut.
std::string recorded_listing()
{
    std::string text = "alpha\nbeta";
    for (int number = 1; number <= 150; ++number) text += "\n" + std::to_string(number);
    return text;
}

TEST(ClaudeReaderRecorded, EachRecordedLineGivesItsSegments)
{
    const auto bytes = tbk::testing::read_text(recorded_claude_session());
    ASSERT_FALSE(bytes.empty());
    struct LineCase {
        std::string_view name;
        std::vector<std::string_view> markers; ///< What picks the line: its first one holding them all.
        std::vector<std::string> segments;     ///< "kind content"; the line stands at offset 2.
    };
    for (const auto& c : std::vector<LineCase>{
             {"TypedPrompt", {R"("content":"run the listing please")"}, {"userMsg run the listing please"}},
             // The request log repeats the prompt in a message of another record type.
             {"RequestBlob", {R"("type":"api-request-blob")", "run the listing please"}, {}},
             {"LastPrompt", {R"("type":"last-prompt")"}, {}},
             {"BashCall", {R"("role":"assistant")", R"("name":"Bash")"},
              {"command $ cat notes.txt && seq 1 150   # Show the notes and count"}},
             {"LongOutputCut", {R"("type":"tool_result","content":"alpha\nbeta\n1\n2\n)"},
              {"command " + recorded_listing().substr(0, 400) + "…"}},
             // The program logs the call on its own line too, outside any message.
             {"CallStartedRecord", {R"("type":"call-started")", R"("name":"Edit")"}, {}},
             {"EditCall", {R"("role":"assistant")", R"("name":"Edit")"}, {"fileEdit Edit /tmp/rec/proj/notes.txt\nomega"}},
             {"EditResult", {"has been updated successfully"},
              {"command The file /tmp/rec/proj/notes.txt has been updated successfully."}},
             {"FailedCommand", {R"("is_error":true)"}, {"error Exit code 1\ncat: missing.txt: No such file or directory"}},
             {"LongAnswer", {R"("role":"assistant")", R"("text":"Point 1:)"}, {}},
             {"EnvironmentAttachment", {R"("type":"attachment")", R"("osVersion")"}, {}},
         }) {
        SCOPED_TRACE(c.name);
        const auto start = recorded_line_start(bytes, c.markers);
        ASSERT_NE(start, std::string_view::npos);
        const auto feed = bytes.find('\n', start);
        const auto line = std::string_view(bytes).substr(start, feed - start);
        TempFolder folder;
        const auto file = folder / "one.jsonl";
        // A blank CRLF line first: the line's offset counts its carriage return.
        tbk::testing::write_text(file, "\r\n" + std::string(line) + "\r\n");
        const auto transcript = parse_claude_transcript(file, 262'144);
        ASSERT_TRUE(transcript.has_value()) << transcript.error().text;
        std::vector<std::string> expected;
        for (const auto& segment : c.segments) {
            const auto space = segment.find(' ');
            expected.push_back(segment.substr(0, space) + "@2" + segment.substr(space));
        }
        EXPECT_EQ(shown_segments(*transcript), expected);
    }
}

TEST(ClaudeReaderRecorded, TheRecordedSessionGivesItsSegmentsAtTheirLines)
{
    const auto file = recorded_claude_session();
    const auto bytes = tbk::testing::read_text(file);
    struct Expected {
        std::vector<std::string_view> markers; ///< The segment's line: the first one holding them all.
        std::string shown;                     ///< "kind content".
    };
    const std::vector<Expected> expected = {
        {{R"("content":"run the listing please")"}, "userMsg run the listing please"},
        {{R"("role":"assistant")", R"("name":"Bash")"}, "command $ cat notes.txt && seq 1 150   # Show the notes and count"},
        {{R"("type":"tool_result","content":"alpha\nbeta\n1\n)"}, "command " + recorded_listing().substr(0, 400) + "…"},
        {{R"("content":"change alpha to omega in the notes")"}, "userMsg change alpha to omega in the notes"},
        {{R"("role":"assistant")", R"("name":"Edit")"}, "fileEdit Edit /tmp/rec/proj/notes.txt\nomega"},
        {{"has been updated successfully"}, "command The file /tmp/rec/proj/notes.txt has been updated successfully."},
        {{R"("content":"break something: read the missing file")"}, "userMsg break something: read the missing file"},
        {{R"("role":"assistant")", R"("command":"cat missing.txt")"}, "command $ cat missing.txt   # Read the missing file"},
        {{R"("is_error":true)"}, "error Exit code 1\ncat: missing.txt: No such file or directory"},
        {{R"("content":"explain the notes file at length")"}, "userMsg explain the notes file at length"},
    };
    std::vector<std::string> wanted;
    std::size_t total = 0;
    for (const auto& segment : expected) {
        const auto start = recorded_line_start(bytes, segment.markers);
        ASSERT_NE(start, std::string_view::npos) << segment.shown;
        const auto space = segment.shown.find(' ');
        wanted.push_back(segment.shown.substr(0, space) + "@" + std::to_string(start) + segment.shown.substr(space));
        total += segment.shown.size() - space - 1;
    }

    const auto transcript = parse_claude_transcript(file, 262'144).value();
    EXPECT_EQ(shown_segments(transcript), wanted);
    EXPECT_FALSE(transcript.truncated);

    // One byte short of all of it: the oldest segment goes, and the cut is reported.
    const auto cut = parse_claude_transcript(file, total - 1).value();
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(shown_segments(cut), std::vector<std::string>(wanted.begin() + 1, wanted.end()));
}

TEST(ClaudeTranscriptFolder, ListsJsonlFilesNewestFirst)
{
    TempFolder home;
    ScopedVariable home_variable{"HOME", home.path().string()};
    const auto folder = home / ".claude" / "projects" / "C--Work-app";
    EXPECT_EQ(claude_project_dir("C:\\Work\\app"), folder);
    EXPECT_TRUE(claude_transcripts_for_project("C:\\Work\\app").empty());

    const auto now = std::filesystem::file_time_type::clock::now();
    const auto put = [&](const char* name, int age_seconds) {
        tbk::testing::write_text(folder / name, "{}\n");
        std::filesystem::last_write_time(folder / name, now - std::chrono::seconds(age_seconds));
    };
    put("UPPER.JSONL", 0);
    EXPECT_TRUE(claude_transcripts_for_project("C:\\Work\\app").empty());
    put("old.jsonl", 30);
    put("new.jsonl", 10);
    put("notes.txt", 0);
    put("bad-\xFF.jsonl", 0);
    std::filesystem::create_directories(folder / "sub");
    tbk::testing::write_text(folder / "sub" / "nested.jsonl", "{}\n");
    const auto found = claude_transcripts_for_project("C:\\Work\\app");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::pair<std::string, std::filesystem::path>{"new", folder / "new.jsonl"}));
    EXPECT_EQ(found[1], (std::pair<std::string, std::filesystem::path>{"old", folder / "old.jsonl"}));

    ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_FALSE(claude_project_dir("/a").has_value());
    EXPECT_TRUE(claude_transcripts_for_project("C:\\Work\\app").empty());
}

TEST(TranscriptText, TruncatesByCharactersAndSpotsErrors)
{
    EXPECT_EQ(truncate_chars("  héllo  ", 5), "héllo");
    EXPECT_EQ(truncate_chars("héllo wörld", 5), "héllo…");
    EXPECT_EQ(truncate_chars("   ", 0), "");
    for (const auto* text : {"Error: x", "ERREUR fatale", "thread 'main' panicked", "NullPointerException",
                             "Traceback", "exit code 1", "Tests FAILED", "ÉCHEC: ERROR"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(looks_like_error(text));
    }
    for (const auto* text : {"ok", "exit code 0", "err", "fail", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(looks_like_error(text));
    }
}

TEST(TranscriptText, FinishingDropsEmptiesAndRepeatsThenBudgets)
{
    std::vector<TranscriptSegment> segments = {
        {"a", 0, 0, SegmentKind::UserMsg}, {"", 5, 5, SegmentKind::Command}, {"a", 9, 9, SegmentKind::Error},
        {"bb", 12, 12, SegmentKind::Command}, {"a", 20, 20, SegmentKind::Command},
    };
    const auto finished = finish_segments(segments, "/src", 100);
    EXPECT_EQ(shown_segments(finished), (std::vector<std::string>{"userMsg@0 a", "command@12 bb", "command@20 a"}));
    EXPECT_FALSE(finished.truncated);
    EXPECT_EQ(finished.source, "/src");
    const auto budgeted = finish_segments(segments, "/src", 3);
    EXPECT_EQ(shown_segments(budgeted), (std::vector<std::string>{"command@12 bb", "command@20 a"}));
    EXPECT_TRUE(budgeted.truncated);
}

} // namespace
