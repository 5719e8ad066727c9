#include "usage/telemetry.hpp"

#include "core/clock.hpp"
#include "memory/sqlite_test_support.hpp"
#include "usage/telemetry_uploads.hpp"
#include "usage/usage_db.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace tbk;
using namespace tbk::test_support;
namespace telemetry = tbk::usage::telemetry;

namespace {

std::int64_t outbox_count(sqlite3* db)
{
    return query_int(db, "SELECT COUNT(*) FROM telemetry_outbox").value_or(-1);
}

Result<void> set_optout(sqlite3* db, std::optional<std::string_view> value)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "INSERT INTO meta(k, v) VALUES ('telemetry_optout', ?1) ON CONFLICT(k) DO UPDATE SET v=excluded.v"));
    if (value) statement.bind(1, *value);
    else statement.bind_null(1);
    return statement.run();
}

struct TypeCase {
    std::string_view name;
    std::string_view type;
    bool accepted;
};

class TelemetryEventTypes : public ::testing::TestWithParam<TypeCase> {};

} // namespace

TEST_P(TelemetryEventTypes, OnlyCatalogueTypesAreQueued)
{
    const auto& item = GetParam();
    auto db = usage::open_usage_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const auto queued = telemetry::enqueue_event(db->get(), item.type, Json::object());
    EXPECT_EQ(queued.has_value(), item.accepted);
    if (item.accepted) {
        const auto stored = query_text(db->get(), "SELECT event_type FROM telemetry_outbox");
        ASSERT_TRUE(stored.has_value()) << stored.error().text;
        EXPECT_EQ(*stored, std::string(item.type));
    } else {
        EXPECT_EQ(queued.error().text, fmt::format("event hors catalogue: {}", item.type));
        EXPECT_EQ(outbox_count(db->get()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TelemetryEventTypes,
                         ::testing::ValuesIn(std::vector<TypeCase>{
                             {"AppOpened", "app_opened", true},
                             {"SessionStarted", "session_started", true},
                             {"CampaignCreated", "campaign_created", true},
                             {"CampaignFinished", "campaign_finished", true},
                             {"FeatureUsed", "feature_used", true},
                             // The catalogue is exact: no case folding, no trimming, no prefixes.
                             {"WrongCase", "App_Opened", false},
                             {"TrailingSpace", "app_opened ", false},
                             {"Prefix", "feature", false},
                             {"Empty", "", false},
                             {"Heartbeat", "heartbeat_tick", false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryOptOut, OnlyTheValueOneSwitchesItOff)
{
    const struct {
        const char* name;
        std::optional<std::string_view> value;
        bool enabled;
    } cases[] = {
        {"one", "1", false},
        {"zero", "0", true},
        {"true", "true", true},
        {"empty", "", true},
        {"spaced one", " 1", true},
        {"null", std::nullopt, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto db = usage::open_usage_in_memory();
        ASSERT_TRUE(db.has_value()) << db.error().text;
        EXPECT_TRUE(telemetry::is_enabled(db->get())); // no row yet
        ASSERT_TRUE(set_optout(db->get(), item.value));
        EXPECT_EQ(telemetry::is_enabled(db->get()), item.enabled);

        ASSERT_TRUE(telemetry::enqueue_event(db->get(), "feature_used", Json{{"feature", "search"}}));
        EXPECT_EQ(outbox_count(db->get()), item.enabled ? 1 : 0);
        // Switched off, even an unknown type is dropped without an error.
        EXPECT_EQ(telemetry::enqueue_event(db->get(), "not_in_catalogue", Json::object()).has_value(), !item.enabled);
    }
}

TEST(TelemetryOptOut, UnreadableSettingLeavesTelemetryOn)
{
    TempFolder folder;
    auto db = open_bare(folder.path() / "empty.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(telemetry::is_enabled(db->get()));
    // With no outbox either, the insert's failure comes back.
    const auto queued = telemetry::enqueue_event(db->get(), "app_opened", Json::object());
    ASSERT_FALSE(queued.has_value());
    EXPECT_NE(queued.error().text.find("telemetry_outbox"), std::string::npos) << queued.error().text;
}

TEST(TelemetryEnqueue, StoresCompactPayloadWithSortedKeysAndTheTime)
{
    const struct {
        const char* name;
        Json payload;
        const char* stored;
    } cases[] = {
        {"flat", Json{{"version", "4.5.0"}, {"os", "windows"}}, R"({"os":"windows","version":"4.5.0"})"},
        {"nested",
         Json{{"z", Json{{"b", 1}, {"a", Json::array({Json{{"d", 1}, {"c", 2}}, 3})}}}, {"a", nullptr}},
         R"({"a":null,"z":{"a":[{"c":2,"d":1},3],"b":1}})"},
        // Byte order: upper case before '_' before lower case before multi-byte UTF-8.
        {"bytes", Json{{"\xC3\xA9t\xC3\xA9", 4}, {"a", 3}, {"_", 2}, {"B", 1}}, "{\"B\":1,\"_\":2,\"a\":3,\"\xC3\xA9t\xC3\xA9\":4}"},
        {"empty", Json::object(), "{}"},
        // Text that is not UTF-8 cannot be written as JSON as it stands: its bad bytes become U+FFFD.
        {"invalidUtf8", Json{{"name", "a\xFFz"}}, "{\"name\":\"a\xEF\xBF\xBDz\"}"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto db = usage::open_usage_in_memory();
        ASSERT_TRUE(db.has_value()) << db.error().text;
        const auto before = now_ms();
        ASSERT_TRUE(telemetry::enqueue_event(db->get(), "app_opened", item.payload));
        const auto after = now_ms();

        const auto batch = telemetry::unsent_batch(db->get(), 10).value();
        ASSERT_EQ(batch.size(), 1U);
        EXPECT_EQ(batch[0].event_type, "app_opened");
        EXPECT_EQ(batch[0].payload, item.stored);
        EXPECT_GE(batch[0].ts, before);
        EXPECT_LE(batch[0].ts, after);
        const auto sent = query_text(db->get(), "SELECT IFNULL(sent_at, 'NULL') FROM telemetry_outbox");
        ASSERT_TRUE(sent.has_value()) << sent.error().text;
        EXPECT_EQ(*sent, "NULL");
    }
}

TEST(TelemetryOutbox, BatchesOldestFirstUntilMarkedSent)
{
    auto db = usage::open_usage_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    sqlite3* raw = db->get();
    const std::vector<std::string> types{"app_opened", "session_started", "campaign_created"};
    for (std::size_t index = 0; index < types.size(); ++index)
        ASSERT_TRUE(telemetry::enqueue_event(raw, types[index], Json{{"n", index}}));

    const auto first = telemetry::unsent_batch(raw, 2).value();
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].event_type, "app_opened");
    EXPECT_EQ(first[0].payload, R"({"n":0})");
    EXPECT_EQ(first[1].event_type, "session_started");
    EXPECT_LT(first[0].id, first[1].id);

    ASSERT_TRUE(telemetry::mark_sent(raw, {first[0].id, first[1].id}, 424242));
    const auto stamps = query_column(raw, "SELECT IFNULL(sent_at, 'NULL') FROM telemetry_outbox ORDER BY id");
    ASSERT_TRUE(stamps.has_value()) << stamps.error().text;
    EXPECT_EQ(*stamps, (std::vector<std::string>{"424242", "424242", "NULL"}));

    const auto rest = telemetry::unsent_batch(raw, 200).value();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].event_type, "campaign_created");
    EXPECT_EQ(rest[0].payload, R"({"n":2})");

    // Nothing to mark and ids that no longer exist are fine.
    EXPECT_TRUE(telemetry::mark_sent(raw, {}, 1));
    EXPECT_TRUE(telemetry::mark_sent(raw, {rest[0].id + 100}, 1));
    ASSERT_TRUE(telemetry::mark_sent(raw, {rest[0].id}, 500));
    EXPECT_TRUE(telemetry::unsent_batch(raw, 200).value().empty());
    EXPECT_EQ(telemetry::pending_count(raw), 0);
    EXPECT_EQ(outbox_count(raw), 3); // sent rows stay until purged
}

TEST(TelemetryOutbox, MissingTableFailsTheBatchAndTheMark)
{
    TempFolder folder;
    auto db = open_bare(folder.path() / "empty.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    // An upload must say it could not read the outbox, not report that nothing waits.
    const auto batch = telemetry::unsent_batch(db->get(), 200);
    ASSERT_FALSE(batch.has_value());
    EXPECT_NE(batch.error().text.find("telemetry_outbox"), std::string::npos) << batch.error().text;
    EXPECT_EQ(telemetry::pending_count(db->get()), 0);
    const auto marked = telemetry::mark_sent(db->get(), {1}, 1);
    ASSERT_FALSE(marked.has_value());
    EXPECT_NE(marked.error().text.find("telemetry_outbox"), std::string::npos) << marked.error().text;
}

TEST(TelemetryOutbox, PurgeDeletesSentAndUnsentEvents)
{
    auto db = usage::open_usage_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    sqlite3* raw = db->get();
    for (int index = 0; index < 5; ++index) ASSERT_TRUE(telemetry::enqueue_event(raw, "feature_used", Json{{"n", index}}));
    const auto batch = telemetry::unsent_batch(raw, 3).value();
    ASSERT_TRUE(telemetry::mark_sent(raw, {batch[0].id, batch[1].id, batch[2].id}, 7));
    EXPECT_EQ(telemetry::pending_count(raw), 2);

    EXPECT_EQ(telemetry::purge(raw), 5);
    EXPECT_EQ(telemetry::pending_count(raw), 0);
    EXPECT_EQ(outbox_count(raw), 0);
    EXPECT_EQ(telemetry::purge(raw), 0);
}

TEST(TelemetryInstallId, IsMadeOnceAsARandomVersion4Uuid)
{
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto first_db = usage::open_usage_in_memory().value();
    EXPECT_FALSE(usage::meta_get(first_db.get(), "install_id").has_value());
    const auto first = telemetry::install_id(first_db.get());
    EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
    EXPECT_EQ(usage::meta_get(first_db.get(), "install_id"), first);
    EXPECT_EQ(telemetry::install_id(first_db.get()), first);

    // Another database, another installation: never the same id, even at the same moment.
    auto second_db = usage::open_usage_in_memory().value();
    const auto second = telemetry::install_id(second_db.get());
    EXPECT_TRUE(std::regex_match(second, uuid_v4)) << second;
    EXPECT_NE(second, first);

    // A stored id is kept as it stands; an empty one is replaced.
    ASSERT_TRUE(usage::meta_set(second_db.get(), "install_id", "kept-as-is"));
    EXPECT_EQ(telemetry::install_id(second_db.get()), "kept-as-is");
    ASSERT_TRUE(usage::meta_set(second_db.get(), "install_id", ""));
    const auto replaced = telemetry::install_id(second_db.get());
    EXPECT_TRUE(std::regex_match(replaced, uuid_v4)) << replaced;
    EXPECT_EQ(usage::meta_get(second_db.get(), "install_id"), replaced);
}

TEST(TelemetryShortHash, IsTheFirstSixBytesOfTheSha256InLowerHex)
{
    const struct {
        const char* text;
        const char* hash;
    } cases[] = {
        {"", "e3b0c44298fc"},
        {"abc", "ba7816bf8f01"},
        {"C:\\Users\\ana\\projet", "77695a3002d7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(telemetry::short_hash(c.text), c.hash);
        EXPECT_EQ(telemetry::short_hash(c.text), telemetry::short_hash(std::string(c.text)));
    }
    EXPECT_NE(telemetry::short_hash("/home/ana/app"), telemetry::short_hash("/home/ana/app2"));
}

TEST(TelemetryUploadBody, ListsTheEventsInOrderWithTheirParsedPayloads)
{
    const std::vector<telemetry::OutboxRow> rows{
        {.id = 4, .event_type = "app_opened", .payload = R"({"os":"linux","version":"4.5.0"})", .ts = 1000},
        // A stored payload that is not JSON goes as an empty object.
        {.id = 9, .event_type = "feature_used", .payload = "{not json", .ts = 2000},
        {.id = 12, .event_type = "session_started", .payload = R"({"providers":["codex"]})", .ts = 3000},
    };
    EXPECT_EQ(to_compact_json(telemetry::upload_body(rows, "1d2c3b4a-0000-4000-8000-000000000000")),
              R"({"events":[{"eventType":"app_opened","payload":{"os":"linux","version":"4.5.0"},"ts":1000},)"
              R"({"eventType":"feature_used","payload":{},"ts":2000},)"
              R"({"eventType":"session_started","payload":{"providers":["codex"]},"ts":3000}],)"
              R"("installId":"1d2c3b4a-0000-4000-8000-000000000000"})");
    EXPECT_EQ(to_compact_json(telemetry::upload_body({}, "x")), R"({"events":[],"installId":"x"})");
}

TEST(TelemetryAutoFlushRule, FlushesAtOnceThenEveryFifteenMinutesUnlessTwentyWait)
{
    constexpr std::int64_t minute = 60'000;
    const std::int64_t start = 1'700'000'000'000;
    telemetry::AutoFlushRule rule;
    struct Check {
        std::int64_t at;
        std::int64_t pending;
        bool in_flight;
        bool flushes;
    };
    const Check checks[] = {
        {start, 0, false, false},                  // nothing waits
        {start + 200, 1, false, true},             // the first check that sees an event
        {start + 400, 19, false, false},           // 19 wait: not before 15 minutes
        {start + 200 + 15 * minute - 1, 19, false, false},
        {start + 200 + 15 * minute, 19, false, true},
        {start + 200 + 15 * minute + 200, 20, false, true}, // 20 wait: at every check
        {start + 200 + 15 * minute + 400, 20, false, true},
        {start + 200 + 15 * minute + 600, 250, true, false}, // never while one is in flight
        {start + 200 + 15 * minute + 800, 250, false, true},
    };
    for (const auto& check : checks) {
        SCOPED_TRACE(check.at - start);
        EXPECT_EQ(rule.take(check.pending, check.at, check.in_flight), check.flushes);
    }
}

TEST(TelemetryAutoFlushRule, PausesAfterFailedUploadsLongerEachTime)
{
    constexpr std::int64_t second = 1000;
    std::int64_t now = 5'000'000;
    telemetry::AutoFlushRule rule;
    ASSERT_TRUE(rule.take(30, now, false));
    // Each failure in a row doubles the pause, from 30 s up to 15 minutes.
    for (const std::int64_t pause : {30 * second, 60 * second, 120 * second, 240 * second, 480 * second, 900 * second,
                                      900 * second}) {
        SCOPED_TRACE(pause);
        rule.note_outcome(false, now);
        EXPECT_FALSE(rule.take(30, now + 200, false));
        EXPECT_FALSE(rule.take(30, now + pause - 1, false));
        now += pause;
        EXPECT_TRUE(rule.take(30, now, false));
    }
    // A success ends the pause at once.
    rule.note_outcome(false, now);
    rule.note_outcome(true, now + 100);
    EXPECT_TRUE(rule.take(30, now + 200, false));
}
