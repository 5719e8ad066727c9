// Usage collection: the incremental reading of transcripts (complete lines only, from the stored
// offset), the exact Claude Code reading, the estimates of the other agents, the day key, whole
// collections over the recorded Claude Code and Codex sessions as the usage refresh finds them,
// and the activity rollup of the campaign spool.
#include "usage/collect_subscription.hpp"

#include "core/agent_transcripts.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "heartbeat/spool.hpp"
#include "shell/usage_commands.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "usage/usage_db.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <thread>

using namespace tbk;
using namespace tbk::usage::collect_subscription;
using tbk::testing::ScopedVariable;

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

UsageTally claude_tally_of(std::string_view text)
{
    ClaudeMeter meter;
    meter.feed(text);
    return meter.tally();
}

UsageTally estimate_of(std::string provider, const std::vector<std::string_view>& blocks)
{
    EstimateMeter meter(std::move(provider));
    for (const auto block : blocks) meter.feed(block);
    return meter.tally();
}

/// The sub_usage rows as "provider model messages in out cache_read cache_write exact project day".
std::vector<std::string> usage_rows(sqlite3* db)
{
    std::vector<std::string> rows;
    auto statement = sqlite::Statement::prepare(
                         db, "SELECT provider, coalesce(model, '-'), messages, tokens_in, tokens_out, cache_read, "
                             "cache_write, tokens_exact, project, target FROM sub_usage ORDER BY id")
                         .value();
    while (statement.step().value()) {
        std::string row;
        for (int column = 0; column < 10; ++column)
            row += (column ? " " : "") + statement.column_text(column).value_or("NULL");
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST(UsageDayKey, CountsWholeUtcDaysWithTheCivilCalendar)
{
    const struct {
        std::int64_t ms;
        const char* day;
    } cases[] = {
        {0, "1970-01-01"},
        {-1, "1969-12-31"}, // floor division, not truncation
        {86'399'999, "1970-01-01"},
        {86'400'000, "1970-01-02"},
        {951'782'400'000, "2000-02-29"},
        {1'797'552'000'000, "2026-12-18"},
        {253'402'300'799'999, "9999-12-31"},
        {-62'135'596'800'000, "0001-01-01"}, // the year padded to four digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(day_key(c.ms), c.day);
    }
}

TEST(UsageOffsets, ReadOnlyPlainUnsignedDecimals)
{
    const struct {
        std::optional<std::string> stored;
        std::uint64_t offset;
    } cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"+", 0},
        {"1234", 1234},
        {"+42", 42},
        {"-1", 0},
        {" 7", 0},
        {"12a", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        EXPECT_EQ(parse_offset(c.stored), c.offset);
    }
}

TEST(UsageReadTail, ReadsCompleteLinesAfterTheOffset)
{
    tbk::testing::TempFolder folder;
    const auto file = folder.path() / "t.jsonl";
    const struct {
        std::string content;
        std::uint64_t offset;
        std::string text;
        std::uint64_t next;
    } cases[] = {
        {"a\nbc\n", 0, "a\nbc\n", 5},
        {"a\nbc\n", 2, "bc\n", 5},
        {"a\nbc\n", 5, "", 5},
        {"a\nbc\n", 9, "a\nbc\n", 5},          // shorter than the offset: replaced, read again
        {"a\nhalf writ", 0, "a\n", 2},         // the line being written waits for the next read
        {"a\nhalf writ", 2, "", 2},
        {"half", 0, "", 0},
        {"x\r\ny\r\n", 0, "x\r\ny\r\n", 6},
        {"\xFF\xC3\n", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\n", 3}, // ill-formed bytes arrive as U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " @" + std::to_string(c.offset));
        tbk::testing::write_text(file, c.content);
        const auto [text, next] = read_tail(file, c.offset);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(next, c.next);
    }
}

TEST(UsageReadTail, AFileThatCannotBeReadKeepsItsOffset)
{
    tbk::testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "folder.jsonl");
    for (const auto& unreadable : {folder.path() / "missing.jsonl", folder.path() / "folder.jsonl"}) {
        SCOPED_TRACE(unreadable.string());
        EXPECT_EQ(read_tail(unreadable, 123), std::make_pair(std::string(), std::uint64_t{123}));
        const auto [tally, progress] = collect_claude(unreadable, 123);
        EXPECT_FALSE(progress.read);
        EXPECT_EQ(progress.offset, 123U);
    }
}

TEST(UsageReadTail, LongLinesAcrossReadBlocksArriveWhole)
{
    tbk::testing::TempFolder folder;
    const auto file = folder.path() / "big.jsonl";
    // Lines longer than one read block, and a last line without its line feed.
    const std::string long_line(9u << 20, 'x');
    tbk::testing::write_text(file, long_line + "\n" + long_line + "\nrest");
    std::vector<std::size_t> sizes;
    const auto progress = read_new_lines(file, 0, [&](std::string_view block) {
        EXPECT_EQ(block.back(), '\n');
        sizes.push_back(block.size());
    });
    std::size_t total = 0;
    for (const auto size : sizes) total += size;
    EXPECT_EQ(total, 2 * (long_line.size() + 1));
    EXPECT_EQ(progress.offset, 2 * (long_line.size() + 1));
}

TEST(UsageClaudeReading, CountsExactlyWhatTheRecordsSay)
{
    const struct {
        const char* name;
        std::string text;
        UsageTally tally; // provider, source and exact are checked apart
    } cases[] = {
        {"user lines count messages, tokens stay 0",
         "{\"type\":\"user\"}\n{\"type\":\"user\",\"message\":{\"role\":\"user\"}}\n",
         {.messages = 2}},
        {"the four counts of an assistant usage",
         R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":10,"output_tokens":3,"cache_read_input_tokens":40,"cache_creation_input_tokens":5}}})"
         "\n",
         {.model = "m", .tokens_in = 10, .tokens_out = 3, .cache_read = 40, .cache_write = 5}},
        {"CRLF and white space around a line",
         "  {\"type\":\"assistant\",\"message\":{\"usage\":{\"output_tokens\":4}}}\t\r\n\r\n",
         {.tokens_out = 4}},
        {"no usage: nothing, not even the model's weight",
         R"({"type":"assistant","message":{"model":"m","content":"hi"}})"
         "\n",
         {}},
        {"usage that is not an object: no tokens, the model weighs 1",
         R"({"type":"assistant","message":{"model":"m","usage":5}})"
         "\n",
         {.model = "m"}},
        {"fractions, texts and integers past 64 bits count 0",
         R"({"type":"assistant","message":{"usage":{"input_tokens":1.5,"output_tokens":"7","cache_read_input_tokens":18446744073709551615,"cache_creation_input_tokens":-2}}})"
         "\n",
         {.cache_write = -2}},
        {"only the message's own usage counts",
         R"({"type":"assistant","usage":{"output_tokens":100},"message":{"content":[{"usage":{"output_tokens":50}}],"usage":{"output_tokens":2}}})"
         "\n",
         {.tokens_out = 2}},
        {"a message that is not an object is skipped",
         R"({"type":"assistant","message":"text"})"
         "\n",
         {}},
        {"invalid JSON, arrays, other types and half lines are skipped",
         "{\"type\":\"user\"\n[{\"type\":\"user\"}]\n{\"type\":\"summary\"}\n{\"type\":\"user\"} trailing\nnot json\n",
         {}},
        {"an escaped type reads as what it decodes to",
         "{\"type\":\"\\u0075ser\"}\n",
         {.messages = 1}},
        {"sums past 64 bits stop at the largest value",
         R"({"type":"assistant","message":{"usage":{"output_tokens":9223372036854775807}}})"
         "\n"
         R"({"type":"assistant","message":{"usage":{"output_tokens":9223372036854775807}}})"
         "\n",
         {.tokens_out = int64_max}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageTally expected = c.tally;
        expected.provider = "claude";
        expected.exact = true;
        EXPECT_EQ(claude_tally_of(c.text), expected);
    }
}

TEST(UsageClaudeReading, TheModelOfGreatestOutputWeightWins)
{
    const auto line = [](const char* model, int out) {
        return fmt::format(R"({{"type":"assistant","message":{{"model":"{}","usage":{{"output_tokens":{}}}}}}})", model, out) + "\n";
    };
    // A: 10; B: three lines of 0 weigh 1 each.
    EXPECT_EQ(claude_tally_of(line("A", 10) + line("B", 0) + line("B", 0) + line("B", 0)).model, "A");
    EXPECT_EQ(claude_tally_of(line("A", 2) + line("B", 0) + line("B", 0) + line("B", 0)).model, "B");
    // A tie goes to the model met first.
    EXPECT_EQ(claude_tally_of(line("B", 5) + line("A", 5)).model, "B");
    // Tokens count whether or not a line names a model.
    const auto mixed = claude_tally_of(line("A", 1) + R"({"type":"assistant","message":{"usage":{"output_tokens":6}}})" "\n");
    EXPECT_EQ(mixed.tokens_out, 7);
    EXPECT_EQ(mixed.model, "A");
}

TEST(UsageEstimates, TokensAreAnEighthOfTheCharactersSplitInHalves)
{
    const struct {
        std::string text;
        std::int64_t in;
        std::int64_t out;
    } cases[] = {
        {std::string(160, 'a'), 10, 10},
        {std::string(15, 'a'), 0, 1},
        {std::string(7, 'a'), 0, 0},
        {"", 0, 0},
        {[] { std::string text; for (int i = 0; i < 16; ++i) text += "é"; return text; }(), 1, 1}, // characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        const auto tally = estimate_of("codex", {c.text});
        EXPECT_EQ(tally.tokens_in, c.in);
        EXPECT_EQ(tally.tokens_out, c.out);
        EXPECT_EQ(tally.cache_read, 0);
        EXPECT_FALSE(tally.exact);
        EXPECT_EQ(tally.model, std::nullopt);
    }
}

TEST(UsageEstimates, MessagesAreTheUserMarkersCountedApart)
{
    const struct {
        std::string text;
        std::int64_t messages;
    } cases[] = {
        {R"({"type":"event_msg","payload":{"type":"user_message"}})", 1},
        {R"({"role":"user"} {"role": "user"} {"source":"USER_INPUT"})", 3},
        {"user_messageuser_message", 2},
        {R"({"role":"User"} USER_INPUT user-message)", 0}, // case-sensitive, quotes included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(estimate_of("vibe", {c.text + "\n"}).messages, c.messages);
    }
}

TEST(UsageEstimates, AntigravityModelChangesNameTheModel)
{
    const struct {
        const char* name;
        std::string provider;
        std::vector<std::string_view> blocks;
        std::optional<std::string> model;
    } cases[] = {
        {"the last recognised change wins", "antigravity",
         {"Model Selection changed to Gemini 3.1 Pro (High)\nthen Model Selection switched to Claude Opus 4.6 (Thinking).\n"},
         "claude-opus-4-6-thinking"},
        {"other providers name no model", "codex",
         {"Model Selection changed to Gemini 3.1 Pro (High)\n"},
         std::nullopt},
        {"an unknown label keeps the one before", "antigravity",
         {"Model Selection to gemini 3.5 flash (low). ok\nModel Selection to Mystery Model\n"},
         "gemini-3.5-flash-low"},
        {"a label cut at an escaped line break, a snapshot id taken as is", "antigravity",
         {R"({"text":"Model Selection set to GEMINI-3.1-PRO-LOW..\nmore"})" "\n"},
         "gemini-3.1-pro-low"},
        {"without \" to \" the occurrence is passed over", "antigravity",
         {"Model Selection to gpt-oss 120b (medium)\nModel Selection pending\n"},
         "gpt-oss-120b-medium"},
        {"the \" to \" may come in a later block", "antigravity",
         {"Model Selection\n", "nothing yet\n", "moved to claude sonnet 4.6\n"},
         "claude-sonnet-4-6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_of(c.provider, c.blocks).model, c.model);
    }
}

namespace {

/// A usage.db in memory, and HOME pointing at a temporary folder (a copy of the recorded
/// transcripts when asked).
class UsageCollection : public ::testing::Test {
protected:
    explicit UsageCollection(bool with_recordings = false)
    {
        if (with_recordings)
            std::filesystem::copy(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts" / "home",
                                  home.path(), std::filesystem::copy_options::recursive);
    }

    sqlite3* db() { return database.get(); }

    tbk::testing::TempFolder home;
    ScopedVariable home_variable{"HOME", home.path().string()};
    sqlite::Database database = usage::open_usage_in_memory().value();
};

class UsageRecordedCollection : public UsageCollection {
protected:
    UsageRecordedCollection() : UsageCollection(true) {}
};

} // namespace

TEST_F(UsageRecordedCollection, RecordedSessionsGiveExactClaudeCountsAndCodexEstimates)
{
    ASSERT_EQ(collect(db(), "/tmp/rec/proj", commands::usage_transcripts("/tmp/rec/proj")).value(), 2);
    // Claude Code wrote 7 answers of 1,200 input, 57 output, 4,000 cache-read and 300
    // cache-written tokens; Codex's 73,847 characters estimate 4,615 + 4,615.
    EXPECT_EQ(usage_rows(db()), (std::vector<std::string>{
                                    "claude claude-sonnet-4-5 7 8400 399 28000 2100 1 /tmp/rec/proj local",
                                    "codex - 9 4615 4615 0 0 0 /tmp/rec/proj local",
                                }));
    EXPECT_EQ(usage::meta_get(db(), "usage_off:664285d8-ef57-4007-b46c-41efd389c3d6"), "183883");

    // Nothing new: no row, the offsets stay.
    EXPECT_EQ(collect(db(), "/tmp/rec/proj", commands::usage_transcripts("/tmp/rec/proj")).value(), 0);
    EXPECT_EQ(usage_rows(db()).size(), 2U);
}

TEST_F(UsageRecordedCollection, AHalfWrittenLastLineIsCollectedOnceFinished)
{
    // The hand-written Claude session ends in a half-written line: only its complete lines count.
    ASSERT_GE(collect(db(), "/work/demo-app", commands::usage_transcripts("/work/demo-app")).value(), 1);
    const auto rows = usage_rows(db());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "claude claude-sonnet-4-5-20250929 10 24815 471 0 0 1 /work/demo-app local");
    EXPECT_EQ(usage::meta_get(db(), "usage_off:6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b"), "14088");
}

TEST_F(UsageCollection, ARefreshWhileTheAgentWritesLosesNoTokens)
{
    const std::string project = "/work/live";
    const auto file = transcripts::claude_projects_dir(home.path(), project) / "live-session.jsonl";
    const std::string line = R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":100,"output_tokens":7}}})" "\n";
    // The agent has written one record and half of the next when the refresh comes.
    tbk::testing::write_text(file, line + line.substr(0, 40));
    ASSERT_EQ(collect(db(), project, commands::usage_transcripts(project)).value(), 1);
    tbk::testing::write_text(file, line + line + line);
    ASSERT_EQ(collect(db(), project, commands::usage_transcripts(project)).value(), 1);
    EXPECT_EQ(usage_rows(db()), (std::vector<std::string>{"claude m 0 100 7 0 0 1 /work/live local",
                                                          "claude m 0 200 14 0 0 1 /work/live local"}));

    // A file replaced by a shorter one is read again from its start.
    tbk::testing::write_text(file, line);
    ASSERT_EQ(collect(db(), project, commands::usage_transcripts(project)).value(), 1);
    EXPECT_EQ(usage_rows(db()).back(), "claude m 0 100 7 0 0 1 /work/live local");
}

TEST_F(UsageCollection, AnUnusableStoredOffsetReadsTheTranscriptFromItsStart)
{
    const std::string project = "/work/p";
    const auto file = transcripts::claude_projects_dir(home.path(), project) / "s.jsonl";
    tbk::testing::write_text(file, "{\"type\":\"user\"}\n");
    ASSERT_TRUE(usage::meta_set(db(), "usage_off:s", "12x"));
    ASSERT_EQ(collect(db(), project, commands::usage_transcripts(project)).value(), 1);
    EXPECT_EQ(usage::meta_get(db(), "usage_off:s"), "16");
}

TEST_F(UsageCollection, AFailedInsertStopsTheCollectionWithTheDatabaseText)
{
    const std::string project = "/work/p";
    tbk::testing::write_text(transcripts::claude_projects_dir(home.path(), project) / "s.jsonl", "{\"type\":\"user\"}\n");
    ASSERT_TRUE(sqlite::exec(db(), "DROP TABLE sub_usage"));
    const auto result = collect(db(), project, commands::usage_transcripts(project));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("sub_usage"), std::string::npos);
}

namespace {

spool::Campaign rollup_campaign(std::string id, std::string project, std::string provider)
{
    spool::Campaign campaign;
    campaign.id = std::move(id);
    campaign.project = std::move(project);
    campaign.provider = std::move(provider);
    campaign.source = spool::RangeSource{1, 0, 0}; // no units
    campaign.failures = {spool::Failure{.unit = "u1", .reason = "r"}, spool::Failure{.unit = "u2", .reason = "r"}};
    return campaign;
}

spool::Worker rollup_worker(std::string campaign, bool started, std::int64_t last_heartbeat)
{
    spool::Worker worker;
    worker.campaign_id = std::move(campaign);
    worker.started = started;
    worker.last_heartbeat = last_heartbeat;
    return worker;
}

std::vector<std::string> rollup_rows(sqlite3* db)
{
    std::vector<std::string> rows;
    auto statement = sqlite::Statement::prepare(db, "SELECT day, project, provider, sessions, agents_launched, units_done, "
                                                    "units_failed, active_ms FROM orch_rollup_daily ORDER BY project, provider")
                         .value();
    while (statement.step().value()) {
        std::string row;
        for (int column = 0; column < 8; ++column) row += (column ? " " : "") + statement.column_text(column).value_or("NULL");
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST_F(UsageCollection, TheActivityRollupCountsEveryCampaignOfTheSpool)
{
    spool::Spool spool;
    const std::int64_t now = tbk::now_ms();
    spool.campaigns.replace({rollup_campaign("c1", "/p", "claude"), rollup_campaign("c2", "/p", "claude"),
                             rollup_campaign("c3", "/q", "codex")});
    spool.workers.replace({
        rollup_worker("c1", true, now - 3 * 86'400'000), // active for more than a day: one day counted
        rollup_worker("c1", false, now - 1000),          // not started: a session, not a launch
        rollup_worker("c2", true, 0),                    // never beat: no active time
        rollup_worker("c2", true, now + 3'600'000),      // a beat in the future counts 0
    });
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO orch_rollup_daily (day, project, provider) VALUES ('2020-01-01', '/old', 'x')"));

    ASSERT_TRUE(commands::rebuild_orch_rollup(db(), spool));
    const std::string today = day_key(tbk::now_ms());
    EXPECT_EQ(rollup_rows(db()), (std::vector<std::string>{
                                     today + " /p claude 4 3 0 4 86400000",
                                     today + " /q codex 0 0 0 2 0", // no workers: still a row
                                 }));
}

TEST_F(UsageCollection, ABusySpoolLeavesThePreviousRollup)
{
    spool::Spool spool;
    spool.campaigns.replace({rollup_campaign("c1", "/p", "claude")});
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO orch_rollup_daily (day, project, provider) VALUES ('2020-01-01', '/old', 'x')"));

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool done = false;
    std::thread holder([&] {
        spool.workers.with([&](std::vector<spool::Worker>&) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    EXPECT_TRUE(commands::rebuild_orch_rollup(db(), spool));
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(rollup_rows(db()), (std::vector<std::string>{"2020-01-01 /old x 0 0 0 0 0"}));
}

namespace {

/// Whether the Claude reading takes `value` for valid JSON: it counts a user message only in a
/// line that is.
bool claude_reading_accepts(std::string_view value)
{
    return claude_tally_of(fmt::format("{{\"type\":\"user\",\"v\":{}}}\n", value)).messages == 1;
}

} // namespace

TEST(UsageClaudeReading, AcceptsExactlyTheLinesAJsonParserAccepts)
{
    std::vector<std::string> values = {
        "0", "-0", "01", "1.", ".5", "-", "1e", "1e+", "1E-2", "-9223372036854775808", "123456789012345678901234567890",
        "tru", "nul", "true", "falsey", R"("\x")", R"("\ud800")", R"("\udc00")", R"("\ud83d\ude00")", R"("\ud83d\u0041")",
        "\"a\tb\"", R"("\u00e9\/\b\f\n\r\t\"\\")", R"("\u00G0")", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", R"({1:2})",
        "[ [ [ ] ] ]", " [1 , 2] ", "\"unterminated", "{}", "[]", std::string(100000, '[') + std::string(100000, ']'),
        std::string(100000, '[') + std::string(99999, ']'),
    };
    // Every record of the recorded sessions, and cuts through them.
    for (const char* file : {".claude/projects/-tmp-rec-proj/664285d8-ef57-4007-b46c-41efd389c3d6.jsonl",
                             ".codex/sessions/2026/12/17/rollout-2026-12-17T17-33-27-01a28510-e93f-70c3-818a-ff4701fb114e.jsonl"}) {
        const std::string text =
            tbk::testing::read_text(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts" / "home" / file);
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            values.push_back(line);
            const std::size_t step = std::max<std::size_t>(97, line.size() / 12);
            for (std::size_t cut = 1; cut < line.size(); cut += step) values.push_back(line.substr(0, cut));
            at = end + 1;
        }
    }
    for (const auto& value : values) {
        SCOPED_TRACE(value.substr(0, 120));
        EXPECT_EQ(claude_reading_accepts(value), Json::accept(value));
    }
}
