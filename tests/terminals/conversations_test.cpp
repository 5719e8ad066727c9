// Past conversations read from a home folder built by each test: Claude transcripts and Codex
// session files, their titles, which files belong to the project, and the order of the list.
#include "terminals/conversations.hpp"

#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using session::SessionInfo;
namespace fs = std::filesystem;

namespace {

/// Writes `bytes` to `file` and, when given, sets its last-write time in seconds since 1970.
void write_conversation(const fs::path& file, std::string_view bytes, std::optional<double> seconds = std::nullopt)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    if (seconds) {
        const auto at = std::chrono::sys_time<std::chrono::duration<double>>(std::chrono::duration<double>(*seconds));
        fs::last_write_time(
            file, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)));
    }
}

/// One Claude transcript line of the user typing `content` (a JSON value: a string or blocks).
std::string claude_user(std::string_view content)
{
    return R"({"type":"user","message":{"role":"user","content":)" + std::string(content) + "}}\n";
}

/// `line` with its line feed turned into a carriage return and a line feed.
std::string with_crlf(std::string line)
{
    line.insert(line.size() - 1, "\r");
    return line;
}

std::string codex_meta(std::string_view payload)
{
    return R"({"type":"session_meta","payload":)" + std::string(payload) + "}\n";
}

std::string codex_user(std::string_view message)
{
    return R"({"type":"event_msg","payload":{"type":"user_message","message":)" + std::string(message) + "}}\n";
}

std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t index = 0; index < times; ++index) out += text;
    return out;
}

/// A home folder of its own for the test, as HOME.
class HomeTest : public ::testing::Test {
protected:
    fs::path claude_folder(std::string_view slug) const { return home.path() / ".claude/projects" / slug; }
    fs::path codex_folder() const { return home.path() / ".codex/sessions"; }

    tbk::testing::TempFolder home;
    tbk::testing::ScopedVariable home_variable{"HOME", home.path().string()};
};

} // namespace

TEST(ConversationTitle, TakesTheFirstUserTextThatIsNotBlank)
{
    const auto long_text = repeat("\xC3\xA9", 150) + repeat("x", 50); // 200 characters, 350 bytes
    const struct {
        std::string_view name;
        std::string content;
        std::string title;
    } cases[] = {
        {"StringContent", claude_user(R"("Fix the build")"), "Fix the build"},
        {"FirstTextBlock",
         claude_user(R"([{"type":"image","text":"no"},{"type":"text","text":"Explain this"},{"type":"text","text":"later"}])"),
         "Explain this"},
        {"BlankBlockSkipsTheWholeLine",
         claude_user(R"([{"type":"text","text":"  \n "},{"type":"text","text":"same line, not taken"}])")
             + claude_user(R"([{"type":"text","text":"Second message"}])"),
         "Second message"},
        {"FirstNonEmptyLineWithoutCarriageReturn", claude_user(R"("   \n\n  Refactor the parser\r\nthen test it\nand more")"),
         "Refactor the parser"},
        {"CutToEightyCharacters", claude_user("\"" + long_text + "\""), repeat("\xC3\xA9", 80)},
        {"OtherLinesSkipped",
         "not json\n" R"({"type":"assistant","message":{"content":"Hello"}})" "\n"
         R"({"type":"user","message":"flat"})" "\n" R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})" "\n"
         + claude_user(R"("Real question")"),
         "Real question"},
        {"CrlfFile", "{\"type\":\"summary\"}\r\n" + with_crlf(claude_user(R"("Windows lines")")), "Windows lines"},
        {"NoUserLine", R"({"type":"summary","summary":"x"})" "\n", "Conversation Claude"},
        {"BeyondEightyLines", repeat("{}\n", 80) + claude_user(R"("too late")"), "Conversation Claude"},
        {"WithinEightyLines", repeat("{}\n", 79) + claude_user(R"("just in time")"), "just in time"},
        {"EmptyFile", "", "Conversation Claude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder folder;
        write_conversation(folder / "t.jsonl", c.content);
        EXPECT_EQ(session::read_conversation_title(folder / "t.jsonl"), c.title);
    }
    tbk::testing::TempFolder empty;
    EXPECT_EQ(session::read_conversation_title(empty / "missing.jsonl"), "Conversation Claude");
}

TEST(ComparableFolder, IgnoresSeparatorsTrailingSlashesAndCase)
{
    const struct {
        std::string_view left;
        std::string_view right;
        bool same;
    } cases[] = {
        {R"(C:\Work\App\)", "c:/work/app", true},
        {"/home/me/app/", "/home/me/app", true},
        {"/home/me/app//", "/home/me/app", true},
        {"C:\\\xC3\x89T\xC3\x89", "c:/\xC3\xA9t\xC3\xA9", true},
        {"/\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "/\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82", true},
        {"/", "", true},
        {"/home/me/app", "/home/me/ap", false},
        {"/home/me/app", "/home/me/app2", false},
        {"/home/me/app", "/home/me/app/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " | " + std::string(c.right));
        EXPECT_EQ(session::comparable_folder(c.left) == session::comparable_folder(c.right), c.same);
    }
}

TEST_F(HomeTest, ClaudeListsOnlyJsonlFilesNewestFirst)
{
    const auto folder = claude_folder("-home-me-app");
    write_conversation(folder / "older.jsonl", claude_user(R"("first")"), 1700000000.9);
    write_conversation(folder / "newer.jsonl", claude_user(R"("second")"), 1700000100.2);
    // Sub-second precision orders two files of the same second.
    write_conversation(folder / "newest.jsonl", "", 1700000100.7);
    write_conversation(folder / "upper.JSONL", claude_user(R"("no")"), 1700000200);
    write_conversation(folder / "backup.jsonl.bak", claude_user(R"("no")"), 1700000200);
    write_conversation(folder / "nested/inner.jsonl", claude_user(R"("no")"), 1700000200);
    write_conversation(folder / "old.jsonl", claude_user(R"("before 1970")"), -10.5);

    const std::vector<SessionInfo> expected = {
        {"newest", "claude", "Conversation Claude", 1700000100},
        {"newer", "claude", "second", 1700000100},
        {"older", "claude", "first", 1700000000},
        {"old", "claude", "before 1970", std::nullopt},
    };
    EXPECT_EQ(session::list_claude_conversations(folder), expected);
    EXPECT_TRUE(session::list_claude_conversations(claude_folder("-nothing")).empty());
}

TEST_F(HomeTest, CodexKeepsTheProjectsSessionsByTheirFirstRecord)
{
    const auto folder = codex_folder();
    // Blank lines before the description are passed over.
    write_conversation(folder / "2026/01/02/rollout-a.jsonl",
               "\n   \n" + codex_meta(R"({"id":"id-a","cwd":"C:\\Work\\App\\"})") + codex_user(R"("  \n ")")
                   + codex_user(R"("Add tests\r\nplease")"),
               1700000300);
    // No id: the file name gives it; no user message: the default title.
    write_conversation(folder / "2026/01/03/rollout-b.jsonl", codex_meta(R"({"cwd":"c:/work/app"})"), 1700000200);
    // Another project, a first record of another type, a description that comes too late.
    write_conversation(folder / "2026/01/03/other.jsonl", codex_meta(R"({"id":"x","cwd":"c:/work/other"})"), 1700000400);
    write_conversation(folder / "late.jsonl", R"({"type":"event_msg","payload":{}})" "\n" + codex_meta(R"({"id":"late","cwd":"c:/work/app"})"));
    write_conversation(folder / "broken.jsonl", "{not json\n" + codex_meta(R"({"id":"broken","cwd":"c:/work/app"})"));
    // Five levels below the folder are searched, six are not.
    write_conversation(folder / "1/2/3/4/5/deep.jsonl", codex_meta(R"({"id":"deep","cwd":"c:/work/app"})"), 1700000100);
    write_conversation(folder / "1/2/3/4/5/6/deeper.jsonl", codex_meta(R"({"id":"deeper","cwd":"c:/work/app"})"));

    auto found = session::list_codex_conversations(folder, "c:/work/app");
    // The walk's order is the directory order; the sort puts the entries in a known order.
    session::sort_newest_first(found);
    const std::vector<SessionInfo> expected = {
        {"id-a", "codex", "Add tests", 1700000300},
        {"rollout-b", "codex", "Conversation Codex", 1700000200},
        {"deep", "codex", "Conversation Codex", 1700000100},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(HomeTest, CodexTitleIsReadWithinItsFirstLines)
{
    const auto folder = codex_folder();
    write_conversation(folder / "in.jsonl", codex_meta(R"({"id":"in","cwd":"/p"})") + repeat("x\n", 118) + codex_user(R"("line 120")"), 2);
    write_conversation(folder / "out.jsonl", codex_meta(R"({"id":"out","cwd":"/p"})") + repeat("x\n", 119) + codex_user(R"("line 121")"), 1);
    const std::vector<SessionInfo> expected = {
        {"in", "codex", "line 120", 2},
        {"out", "codex", "Conversation Codex", 1},
    };
    auto found = session::list_codex_conversations(folder, "/p");
    session::sort_newest_first(found);
    EXPECT_EQ(found, expected);
}

TEST_F(HomeTest, RecordedSessionsOfTheRealProgramsGetTheirFirstPromptAsTitle)
{
    // Sessions that Claude Code 2.1.351 and Codex 0.177.3 wrote against a fake model API; Codex
    // records the prompt only as a finished "UserMessage" item.
    const auto recorded = fs::path(TBK_SOURCE_DIR) / "tests/data/transcripts/home";
    EXPECT_EQ(session::read_conversation_title(recorded / ".claude/projects/-tmp-rec-proj/664285d8-ef57-4007-b46c-41efd389c3d6.jsonl"),
              "run the listing please");
    const auto folder = codex_folder();
    fs::create_directories(folder);
    fs::copy_file(recorded / ".codex/sessions/2026/12/17/rollout-2026-12-17T17-33-27-01a28510-e93f-70c3-818a-ff4701fb114e.jsonl",
                  folder / "rollout.jsonl");
    const auto found = session::list_codex_conversations(folder, "/tmp/rec/proj");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uuid, "01a28510-e93f-70c3-818a-ff4701fb114e");
    EXPECT_EQ(found[0].name, "run the listing please");
}

TEST_F(HomeTest, CodexTitleFromAFinishedUserItem)
{
    const auto item = [](std::string_view content) {
        return R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":)"
               + std::string(content) + "}}}\n";
    };
    const auto folder = codex_folder();
    const struct {
        std::string_view name;
        std::string lines;
        std::string title;
    } cases[] = {
        {"FirstTextElement", item(R"([{"type":"image"},{"type":"text","text":" Fix it\nnow"},{"type":"text","text":"later"}])"), "Fix it"},
        {"BlankFirstTextSkipsTheLine", item(R"([{"type":"text","text":"  "},{"type":"text","text":"not taken"}])") + codex_user(R"("typed")"), "typed"},
        {"OtherItemsSkipped",
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"text","text":"no"}]}}})" "\n"
             + item(R"("flat")") + item(R"([{"type":"text","text":"asked"}])"),
         "asked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        write_conversation(folder / "s.jsonl", codex_meta(R"({"id":"s","cwd":"/p"})") + c.lines, 1);
        const auto found = session::list_codex_conversations(folder, "/p");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, c.title);
    }
}

TEST_F(HomeTest, CodexDescriptionWithoutFolderMatchesOnlyTheEmptyForm)
{
    const auto folder = codex_folder();
    write_conversation(folder / "nocwd.jsonl", codex_meta(R"({"id":"n"})"));
    write_conversation(folder / "numbercwd.jsonl", codex_meta(R"({"id":"m","cwd":5})"));
    EXPECT_EQ(session::list_codex_conversations(folder, "/").size(), 2u);
    EXPECT_TRUE(session::list_codex_conversations(folder, "/home").empty());
}

TEST_F(HomeTest, ListsBothAgentsNewestFirstWithStableTies)
{
    write_conversation(claude_folder("-home-me-app") / "c-new.jsonl", claude_user(R"("claude new")"), 1700000500);
    write_conversation(claude_folder("-home-me-app") / "c-tie.jsonl", claude_user(R"("claude tie")"), 1700000400.8);
    write_conversation(claude_folder("-home-me-app") / "c-old.jsonl", claude_user(R"("claude old")"), -5);
    write_conversation(claude_folder("-home-me-other") / "elsewhere.jsonl", claude_user(R"("other project")"), 1700000600);
    write_conversation(codex_folder() / "x.jsonl", codex_meta(R"({"id":"x-tie","cwd":"/home/me/app/"})"), 1700000400.1);
    write_conversation(codex_folder() / "y.jsonl", codex_meta(R"({"id":"y","cwd":"/home/me/app"})") + codex_user(R"("codex")"), 1700000450);

    const std::vector<SessionInfo> expected = {
        {"c-new", "claude", "claude new", 1700000500},
        {"y", "codex", "codex", 1700000450},
        // The same second: Claude before Codex.
        {"c-tie", "claude", "claude tie", 1700000400},
        {"x-tie", "codex", "Conversation Codex", 1700000400},
        {"c-old", "claude", "claude old", std::nullopt},
    };
    EXPECT_EQ(session::list_past_conversations(Target{}, "/home/me/app"), expected);
    EXPECT_TRUE(session::list_past_conversations(Target{}, "/home/me/none").empty());
}

TEST_F(HomeTest, NoHomeOrNoFoldersGiveNothing)
{
    EXPECT_TRUE(session::list_past_conversations(Target{}, "/home/me/app").empty());
    write_conversation(claude_folder("-home-me-app") / "c.jsonl", claude_user(R"("x")"), 1);
    const tbk::testing::ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_FALSE(session::claude_projects_dir(Target{}, "/home/me/app").has_value());
    EXPECT_TRUE(session::list_past_conversations(Target{}, "/home/me/app").empty());
}

TEST(SortNewestFirst, PutsEntriesWithoutTimeLastAndKeepsTies)
{
    std::vector<SessionInfo> list = {
        {"a", "claude", "", std::nullopt}, {"b", "claude", "", 5}, {"c", "codex", "", std::nullopt},
        {"d", "codex", "", 9},             {"e", "claude", "", 5}, {"f", "codex", "", 0},
    };
    session::sort_newest_first(list);
    std::string order;
    for (const auto& entry : list) order += entry.uuid;
    EXPECT_EQ(order, "dbefac");
}

TEST_F(HomeTest, ClaudeSessionExistsJoinsOnlyUuids)
{
    constexpr std::string_view uuid = "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a7c";
    write_conversation(claude_folder("-home-me-app") / (std::string(uuid) + ".jsonl"), "");
    write_conversation(claude_folder("-home-me-app") / "0B5E2C1A-9F7D-4E3B-8A6C-2D1F0E9B8A7D.jsonl", "");
    write_conversation(claude_folder("-home-me-app") / "short.jsonl", "");
    const struct {
        std::string_view uuid;
        bool exists;
    } cases[] = {
        {uuid, true},
        {"0B5E2C1A-9F7D-4E3B-8A6C-2D1F0E9B8A7D", true},
        {"0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a70", false},
        // Not a UUID: never joined into a path, answered as when the folder is unknown.
        {"short", true},
        {"../../../../etc/passwd", true},
        {"0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a7g", true},
        {"0b5e2c1a9f7d-4e3b-8a6c-2d1f0e9b8a7c0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        EXPECT_EQ(session::claude_session_exists(Target{}, "/home/me/app", c.uuid), c.exists);
    }
    EXPECT_FALSE(session::claude_session_exists(Target{}, "/home/me/other", uuid));
    const tbk::testing::ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_TRUE(session::claude_session_exists(Target{}, "/home/me/app", "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a70"));
}
