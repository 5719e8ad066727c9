#include "usage/telemetry.hpp"

#include "core/clock.hpp"
#include "memory/sqlite_test_support.hpp"
#include "usage/usage_db.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto db = usage::open_usage_in_memory();
        ASSERT_TRUE(db.has_value()) << db.error().text;
        const auto before = now_ms();
        ASSERT_TRUE(telemetry::enqueue_event(db->get(), "app_opened", item.payload));
        const auto after = now_ms();

        const auto batch = telemetry::unsent_batch(db->get(), 10);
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

    const auto first = telemetry::unsent_batch(raw, 2);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].event_type, "app_opened");
    EXPECT_EQ(first[0].payload, R"({"n":0})");
    EXPECT_EQ(first[1].event_type, "session_started");
    EXPECT_LT(first[0].id, first[1].id);

    ASSERT_TRUE(telemetry::mark_sent(raw, {first[0].id, first[1].id}, 424242));
    const auto stamps = query_column(raw, "SELECT IFNULL(sent_at, 'NULL') FROM telemetry_outbox ORDER BY id");
    ASSERT_TRUE(stamps.has_value()) << stamps.error().text;
    EXPECT_EQ(*stamps, (std::vector<std::string>{"424242", "424242", "NULL"}));

    const auto rest = telemetry::unsent_batch(raw, 200);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].event_type, "campaign_created");
    EXPECT_EQ(rest[0].payload, R"({"n":2})");

    // Nothing to mark and ids that no longer exist are fine.
    EXPECT_TRUE(telemetry::mark_sent(raw, {}, 1));
    EXPECT_TRUE(telemetry::mark_sent(raw, {rest[0].id + 100}, 1));
    ASSERT_TRUE(telemetry::mark_sent(raw, {rest[0].id}, 500));
    EXPECT_TRUE(telemetry::unsent_batch(raw, 200).empty());
    EXPECT_EQ(outbox_count(raw), 3); // sent rows stay until purged
}

TEST(TelemetryOutbox, MissingTableGivesAnEmptyBatchAndAFailedMark)
{
    TempFolder folder;
    auto db = open_bare(folder.path() / "empty.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(telemetry::unsent_batch(db->get(), 200).empty());
    const auto marked = telemetry::mark_sent(db->get(), {1}, 1);
    ASSERT_FALSE(marked.has_value());
    EXPECT_NE(marked.error().text.find("telemetry_outbox"), std::string::npos) << marked.error().text;
}
