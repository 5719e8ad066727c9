// The telemetry commands and the backend's tier verdict through the dispatcher, as the page
// calls them, against a stand-in service on 127.0.0.1; and the engine tick's auto-flush.
#include "shell/commands.hpp"

#include "core/fake_backend.hpp"
#include "shell/engine_host.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;

namespace {

class TelemetryCommandsTest : public ::testing::Test {
protected:
    TelemetryCommandsTest()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        state.usage_db.replace(usage::open_usage_in_memory().value());
        register_commands(dispatcher);
    }

    Result<Json> call(const char* name, const Json& args = Json::object())
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    void queue(std::string_view type, int count = 1)
    {
        state.usage_db.with([&](sqlite::Database& db) {
            for (int index = 0; index < count; ++index)
                ASSERT_TRUE(usage::telemetry::enqueue_event(db.get(), type, Json{{"n", index}}));
        });
    }

    void set_llm_layer(bool on)
    {
        state.settings.with([on](settings::AppSettings& settings) { settings.routing.layers.llm = on; });
    }

    FakeBackend service;
    ScopedVariable address{auth::backend_url_variable, service.base_url()};
    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(TelemetryCommandsTest, OptOutHoldsQueuedEventsUntilPurgedOrBackOn)
{
    EXPECT_EQ(to_compact_json(call("usage_telemetry_state").value()), R"({"enabled":true,"pending":0,"noticeShown":false})");
    queue("feature_used", 2);

    EXPECT_EQ(call("usage_telemetry_set_optin", Json{{"on", false}}).value(), Json(nullptr));
    EXPECT_EQ(to_compact_json(call("usage_telemetry_state").value()), R"({"enabled":false,"pending":2,"noticeShown":false})");
    // Opted out: the flush sends nothing, and new events are not queued.
    EXPECT_EQ(call("usage_telemetry_flush").value(), 0);
    queue("feature_used");
    EXPECT_EQ(call("usage_telemetry_state").value()["pending"], 2);
    EXPECT_EQ(service.request_count(), 0U);

    // Back on, the held events go.
    EXPECT_EQ(call("usage_telemetry_set_optin", Json{{"on", true}}).value(), Json(nullptr));
    EXPECT_EQ(call("usage_telemetry_flush").value(), 2);
    EXPECT_EQ(service.request_count(), 1U);
    EXPECT_EQ(call("usage_telemetry_state").value()["pending"], 0);

    // The purge takes sent and unsent alike.
    queue("app_opened", 3);
    EXPECT_EQ(call("usage_telemetry_purge").value(), 5);
    EXPECT_EQ(call("usage_telemetry_state").value()["pending"], 0);
}

TEST_F(TelemetryCommandsTest, TheNoticeAcknowledgementIsKept)
{
    EXPECT_EQ(call("usage_telemetry_notice_ack").value(), Json(nullptr));
    EXPECT_EQ(to_compact_json(call("usage_telemetry_state").value()), R"({"enabled":true,"pending":0,"noticeShown":true})");
    state.usage_db.with([](sqlite::Database& db) {
        EXPECT_EQ(usage::meta_get(db.get(), "telemetry_notice_shown"), "1");
        // Only "1" counts as acknowledged.
        ASSERT_TRUE(usage::meta_set(db.get(), "telemetry_notice_shown", "true"));
    });
    EXPECT_EQ(call("usage_telemetry_state").value()["noticeShown"], false);
}

TEST_F(TelemetryCommandsTest, FlushReportsTheServicesError)
{
    queue("feature_used", 2);
    service.answer_with({500, "", "text/plain"});
    const auto flushed = call("usage_telemetry_flush");
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().text, "HTTP 500 Internal Server Error");
    EXPECT_EQ(call("usage_telemetry_state").value()["pending"], 2);
}

TEST_F(TelemetryCommandsTest, ArgumentsAndAMissingDatabaseAreErrors)
{
    const auto missing = call("usage_telemetry_set_optin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text.starts_with("invalid args `on` for command `usage_telemetry_set_optin`"))
        << missing.error().text;
    EXPECT_FALSE(call("usage_telemetry_set_optin", Json{{"on", "yes"}}).has_value());

    state.usage_db.replace(sqlite::Database{});
    for (const char* name : {"usage_telemetry_state", "usage_telemetry_purge", "usage_telemetry_flush"}) {
        SCOPED_TRACE(name);
        const auto result = call(name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "usage.db indisponible");
    }
}

TEST_F(TelemetryCommandsTest, TierVerdictAsksOnlyWithTheLayerOnAndABrief)
{
    service.answer_with({200, R"({"ok":true,"output":{"tier":"Standard","requires":["web",3,"image_in"]}})"});
    const struct {
        const char* name;
        bool layer;
        const char* brief;
        bool asks;
    } cases[] = {
        {"LayerOff", false, "refactor the parser", false},
        {"Blank", true, " \t\n\u3000", false},
        {"Empty", true, "", false},
        {"Asked", true, "  refactor the parser  ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_llm_layer(c.layer);
        const auto before = service.request_count();
        const auto verdict = call("routing_llm_tier", Json{{"brief", c.brief}});
        ASSERT_TRUE(verdict.has_value()) << verdict.error().text;
        if (!c.asks) {
            EXPECT_EQ(*verdict, Json(nullptr));
            EXPECT_EQ(service.request_count(), before);
            continue;
        }
        EXPECT_EQ(to_compact_json(*verdict), R"({"tier":"std","requires":["web","image_in"]})");
        ASSERT_EQ(service.request_count(), before + 1);
        const auto body = parse_json(service.requests().back().body).value();
        EXPECT_EQ(body.at("brief"), c.brief); // sent as the page gave it
        const auto install_id = state.usage_db.with([](sqlite::Database& db) { return usage::meta_get(db.get(), "install_id"); });
        EXPECT_EQ(body.at("installId"), install_id.value());
    }
}

TEST_F(TelemetryCommandsTest, TierVerdictFailuresAreNullWithOneLine)
{
    const struct {
        const char* name;
        FakeBackend::Answer answer;
        std::string line;
    } cases[] = {
        {"Refused", {200, R"({"ok":false,"reason":"quota"})"}, "routing couche C refusée: quota\n"},
        {"Maintenance", {503, R"({"message":"maintenance"})"}, "routing couche C indisponible: maintenance\n"},
        {"NoTier", {200, R"({"ok":true,"output":{"tier":"medium"}})"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer_with(c.answer);
        ::testing::internal::CaptureStderr();
        const auto verdict = call("routing_llm_tier", Json{{"brief", "do it"}});
        const auto printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(verdict.has_value()) << verdict.error().text;
        EXPECT_EQ(*verdict, Json(nullptr));
        EXPECT_EQ(printed, c.line);
    }
    // Missing brief: the dispatcher's argument error, the one error this command gives.
    EXPECT_FALSE(call("routing_llm_tier").has_value());
}

TEST_F(TelemetryCommandsTest, TheEngineTickStartsTheAutoFlush)
{
    queue("session_started", 3);
    ManualClock clock(1'700'000'000'000);
    mission::SchedulerTimer timer;
    engine_tick(state, timer, clock);
    ASSERT_TRUE(service.wait_for_requests(1));
    ASSERT_TRUE(tbk::testing::eventually([&] { return !state.telemetry_uploads.in_flight(); }));
    EXPECT_EQ(parse_json(service.requests()[0].body).value().at("events").size(), 3U);
    EXPECT_EQ(call("usage_telemetry_state").value()["pending"], 0);

    // Fewer than 20 new events wait: the next ticks within 15 minutes leave them queued.
    queue("session_started", 2);
    for (int tick = 0; tick < 5; ++tick) {
        clock.advance(200);
        engine_tick(state, timer, clock);
    }
    EXPECT_FALSE(state.telemetry_uploads.in_flight());
    EXPECT_EQ(service.request_count(), 1U);
}
