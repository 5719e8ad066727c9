// The audit log: one appended line per entry under mc/, entries read back newest first through
// the filter, lines that are not whole entries skipped, and a long log read from its end only.
#include "mission/audit.hpp"

#include "core/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace tbk;
using namespace tbk::mc;
using tbk::testing::TempFolder;

namespace {

AuditEntry entry(std::string action, std::string source = "human", std::string decision = "allow",
                 std::string project = "/p", std::string provider = "claude")
{
    return AuditEntry{.ts = 1700000000000, .agent_id = "ag", .project = std::move(project), .provider = std::move(provider),
                      .action_summary = std::move(action), .decision = std::move(decision), .source = std::move(source),
                      .keystroke_sent = "1", .signature_id = "claude/numbered-prompt@v3"};
}

std::vector<std::string> actions(const std::vector<AuditEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& listed : entries) out.push_back(listed.action_summary);
    return out;
}

void append_text(const std::filesystem::path& file, std::string_view text)
{
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string line_of(const AuditEntry& listed)
{
    return to_compact_json(encode(listed)) + "\n";
}

TEST(AuditLog, FirstAppendCreatesTheFolderAndOneLine)
{
    TempFolder root;
    const auto data_root = root / "fresh";
    EXPECT_EQ(audit_log_path(data_root), data_root / "mc" / "audit.jsonl");

    auto first = entry("Bash(ls)", "session-closed", "deny");
    first.keystroke_sent.reset();
    ASSERT_TRUE(append_audit(data_root, first).has_value());
    EXPECT_EQ(read_file_text(audit_log_path(data_root)).value(),
              R"json({"ts":1700000000000,"agent_id":"ag","project":"/p","provider":"claude","action_summary":"Bash(ls)",)json"
              R"("decision":"deny","source":"session-closed","keystroke_sent":null,"signature_id":"claude/numbered-prompt@v3"})"
              "\n");
    // Keys typed by hand are kept as typed, control characters included.
    auto injected = entry("(injection manuelle)", "manual-inject", "ask");
    injected.keystroke_sent = "\x1b[A\r";
    injected.signature_id = "";
    ASSERT_TRUE(append_audit(data_root, injected).has_value());
    const auto listed = list_audit(data_root, {});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], injected);
    EXPECT_EQ(listed[1], first);

    // A data root that cannot hold the folder gives the OS error.
    const auto blocked = append_audit(audit_log_path(data_root), first);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().text.find("(os error"), std::string::npos) << blocked.error().text;
}

TEST(AuditLog, ConcurrentWritersNeverMixTheirLines)
{
    TempFolder root;
    constexpr int writers = 4;
    constexpr int per_writer = 200;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer)
        threads.emplace_back([&, writer] {
            // Long lines, so that a split write would show.
            const auto action = std::string(3000, static_cast<char>('a' + writer));
            for (int index = 0; index < per_writer; ++index) (void)append_audit(root.path(), entry(action));
        });
    for (auto& thread : threads) thread.join();
    const auto listed = list_audit(root.path(), AuditFilter{.limit = writers * per_writer + 10});
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(writers * per_writer));
}

TEST(AuditLog, ReadsLinesWithAndWithoutTheOptionalKey)
{
    AuditEntry read;
    const auto without_key = R"({"ts":5,"agent_id":"","project":"p","provider":"?","action_summary":"[x]","decision":"allow",)"
                             R"("source":"engine:dispatch","signature_id":"hbc1","extra":true})";
    ASSERT_TRUE(decode(Json::parse(without_key), read).has_value());
    EXPECT_FALSE(read.keystroke_sent.has_value());
    EXPECT_EQ(read.signature_id, "hbc1");
    EXPECT_EQ(to_compact_json(encode(read)),
              R"({"ts":5,"agent_id":"","project":"p","provider":"?","action_summary":"[x]","decision":"allow",)"
              R"("source":"engine:dispatch","keystroke_sent":null,"signature_id":"hbc1"})");
}

/// A fixture log: the entries of every kind of writer, oldest first, with lines that are not
/// entries in between.
class AuditListing : public ::testing::Test {
protected:
    AuditListing()
    {
        const auto file = audit_log_path(root.path());
        std::string text;
        text += line_of(entry("resolve-1", "human", "allow", "/p", "claude"));
        text += "\n";                                                      // blank line
        text += "{}\n";                                                    // the fallback line
        text += R"({"ts":1,"agent_id":"a","project":"/p","provider":"claude","action_summary":"no-signature",)"
                R"("decision":"allow","source":"human","keystroke_sent":null})" "\n"; // missing key
        text += line_of(entry("inject", "manual-inject", "ask", "/p", "claude"));
        text += line_of(entry("rule", "rule:p1", "allow", "/q", "codex"));
        auto not_utf8 = line_of(entry("MARK", "human", "allow", "/p", "claude"));  // a whole entry, but not UTF-8
        not_utf8.replace(not_utf8.find("MARK"), 4, "bad\xC3\x28");
        text += not_utf8;
        text += line_of(entry("heartbeat", "engine:heartbeat:fire", "allow", "/p", "claude"));
        text += line_of(entry("closed", "session-closed", "deny", "/p/", "claude"));
        text += line_of(entry("hard", "hard-deny", "deny", "/P", "claude"));
        auto crlf = line_of(entry("crlf", "level:broad", "allow", "/p", "kimi"));
        crlf.insert(crlf.size() - 1, "\r");
        text += crlf;
        text += R"({"ts":9,"agent_id":"a","project":"/p","provid)";           // a line still being written
        append_text(file, text);
    }

    std::vector<std::string> listed(const char* filter_json)
    {
        AuditFilter filter;
        const auto decoded = decode(Json::parse(filter_json), filter);
        EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
        return actions(list_audit(root.path(), filter));
    }

    TempFolder root;
};

TEST_F(AuditListing, FiltersAreExactAndIndependent)
{
    using List = std::vector<std::string>;
    const std::vector<std::pair<const char*, List>> cases{
        {"{}", {"crlf", "hard", "closed", "heartbeat", "rule", "inject", "resolve-1"}},
        {R"({"project":null,"provider":null,"decision":null,"source_kind":null,"limit":null})",
         {"crlf", "hard", "closed", "heartbeat", "rule", "inject", "resolve-1"}},
        {R"({"project":"/p"})", {"crlf", "heartbeat", "inject", "resolve-1"}},
        {R"({"project":"/q"})", {"rule"}},
        {R"({"provider":"codex"})", {"rule"}},
        {R"({"provider":"Claude"})", {}},
        {R"({"decision":"deny"})", {"hard", "closed"}},
        {R"({"decision":"ask"})", {"inject"}},
        {R"({"source_kind":"human"})", {"inject", "resolve-1"}},
        {R"({"source_kind":"auto"})", {"crlf", "hard", "closed", "heartbeat", "rule"}},
        {R"({"source_kind":"robot"})", {"crlf", "hard", "closed", "heartbeat", "rule", "inject", "resolve-1"}},
        {R"({"project":"/p","source_kind":"auto","decision":"allow"})", {"crlf", "heartbeat"}},
        {R"({"limit":2})", {"crlf", "hard"}},
        {R"({"limit":2,"source_kind":"human"})", {"inject", "resolve-1"}},
        {R"({"limit":0})", {}},
        {R"({"limit":100000})", {"crlf", "hard", "closed", "heartbeat", "rule", "inject", "resolve-1"}},
    };
    for (const auto& [filter, expected] : cases) {
        SCOPED_TRACE(filter);
        EXPECT_EQ(listed(filter), expected);
    }
}

TEST(AuditLog, FiltersFindEntriesHowEverTheirLinesSpellThem)
{
    // Lines of other writers: white space between tokens, keys in another order, and characters
    // written as escapes the program's own writer never uses.
    TempFolder root;
    std::string text;
    text += R"({ "ts" : 1 , "agent_id" : "a" , "project" : "/p" , "provider" : "claude" , "action_summary" : "spaced" ,)"
            R"( "decision" : "allow" , "source" : "human" , "keystroke_sent" : null , "signature_id" : "" })" "\n";
    text += R"({"signature_id":"","source":"rule:x","decision":"deny","action_summary":"reordered","provider":"kimi",)"
            R"("project":"/q","agent_id":"a","ts":2})" "\n";
    text += R"({"ts":3,"agent_id":"a","project":"\/p","provider":"cl\u0061ude","action_summary":"escaped",)"
            R"("decision":"\u0064eny","source":"hum\u0061n","signature_id":""})" "\n";
    text += line_of(entry("quoted", "manual-inject", "ask", R"(/p "x"\y)", "claude"));
    text += R"({"ts":5,"agent_id":"a","project":"\u002fr","provider":"codex","action_summary":"other \/ escaped",)"
            R"("decision":"allow","source":"level:broad","signature_id":""})" "\n";
    append_text(audit_log_path(root.path()), text);

    using List = std::vector<std::string>;
    const std::vector<std::pair<const char*, List>> cases{
        {R"({"project":"/p"})", {"escaped", "spaced"}},
        {R"({"project":"/r"})", {"other / escaped"}},
        {R"({"project":"/p \"x\"\\y"})", {"quoted"}},
        {R"({"provider":"claude"})", {"quoted", "escaped", "spaced"}},
        {R"({"provider":"kimi","decision":"deny"})", {"reordered"}},
        {R"({"decision":"deny"})", {"escaped", "reordered"}},
        {R"({"source_kind":"human"})", {"quoted", "escaped", "spaced"}},
        {R"({"source_kind":"human","decision":"deny","project":"/p"})", {"escaped"}},
        {R"({"project":"/nowhere"})", {}},
        {R"({"provider":"cl\\u0061ude"})", {}},
    };
    for (const auto& [filter_json, expected] : cases) {
        SCOPED_TRACE(filter_json);
        AuditFilter filter;
        ASSERT_TRUE(decode(Json::parse(filter_json), filter).has_value());
        EXPECT_EQ(actions(list_audit(root.path(), filter)), expected);
    }
}

TEST(AuditFilterForm, RefusesWrongTypes)
{
    for (const char* text : {R"({"limit":-1})", R"({"limit":"5"})", R"({"limit":1.5})", R"({"project":3})",
                             R"({"source_kind":true})", R"([])", R"("human")"}) {
        SCOPED_TRACE(text);
        AuditFilter filter;
        EXPECT_FALSE(decode(Json::parse(text), filter).has_value());
    }
}

TEST(AuditLog, MissingOrUnreadableFileListsNothing)
{
    TempFolder root;
    EXPECT_TRUE(list_audit(root.path(), {}).empty());
    std::filesystem::create_directories(audit_log_path(root.path())); // a folder where the file should be
    EXPECT_TRUE(list_audit(root.path(), {}).empty());
}

TEST(AuditLog, ReturnsTheNewestFiveHundredWhenNoLimitIsSet)
{
    TempFolder root;
    std::string text;
    for (int index = 0; index < 1200; ++index) text += line_of(entry(std::to_string(index)));
    append_text(audit_log_path(root.path()), text);
    const auto listed = actions(list_audit(root.path(), {}));
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front(), "1199");
    EXPECT_EQ(listed.back(), "700");
    // Newest first by position in the file, not by time stamp.
    auto old = entry("older-by-time");
    old.ts = 1;
    ASSERT_TRUE(append_audit(root.path(), old).has_value());
    EXPECT_EQ(actions(list_audit(root.path(), AuditFilter{.limit = 2})), (std::vector<std::string>{"older-by-time", "1199"}));
}

// Entries that straddle the blocks the reader walks back through, a file without a final line
// feed, and a line too long to be an entry between good ones.
TEST(AuditLog, ReadsAcrossBlocksAndSkipsAnOverlongLine)
{
    TempFolder root;
    std::string text;
    std::vector<std::string> expected;
    for (int index = 0; index < 300; ++index) {
        // Sizes around the block size, so that lines start and end on both sides of block edges.
        auto action = std::to_string(index) + ":" + std::string(static_cast<std::size_t>(index * 431 % 70000), 'x');
        text += line_of(entry(action));
        expected.insert(expected.begin(), action);
        if (index == 150) text += std::string(5 * 1024 * 1024, 'y') + "\n";
    }
    text.pop_back(); // no line feed after the last entry
    append_text(audit_log_path(root.path()), text);
    EXPECT_EQ(actions(list_audit(root.path(), AuditFilter{.limit = 1000})), expected);
}

TEST(AuditLog, AHundredMegabyteLogListsItsNewestEntries)
{
    TempFolder root;
    const auto file = audit_log_path(root.path());
    std::filesystem::create_directories(file.parent_path());
    // 100 MB of old history (a sparse file: the test writes little), then 600 entries.
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 100 * 1024 * 1024), 0);
        ::close(fd);
    }
    std::string text = "\n";
    for (int index = 0; index < 600; ++index) text += line_of(entry(std::to_string(index)));
    append_text(file, text);
    const auto listed = actions(list_audit(root.path(), {}));
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front(), "599");
    EXPECT_EQ(listed.back(), "100");
    // Asking for more than there is walks the whole file and skips the 100 MB line of zeros.
    EXPECT_EQ(list_audit(root.path(), AuditFilter{.limit = 1000}).size(), 600u);
}

} // namespace
