// The usage commands the page's way, through the loopback transport: a refresh over the
// recorded Claude Code and Codex sessions priced from a price list served by a stand-in on
// 127.0.0.1, a second refresh that adds nothing, the built-in snapshot when the list cannot be
// had; the pricing settings and the feature record.
#include "shell/usage_commands.hpp"

#include "core/fake_backend.hpp"
#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "ui_host/loopback.hpp"
#include "usage/pricing.hpp"
#include "usage/usage_db.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace tbk;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;

namespace {

/// The main loop on its own thread, stopped and joined however the test ends.
struct UsageMainLoop {
    SerialLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~UsageMainLoop()
    {
        loop.stop();
        thread.join();
    }
};

/// A price list in the public schema that prices the recorded Claude model at round figures.
constexpr std::string_view served_price_list =
    R"({"claude-sonnet-4-5":{"input_cost_per_token":1e-06,"output_cost_per_token":1e-05,)"
    R"("cache_read_input_token_cost":1e-07,"cache_creation_input_token_cost":2e-06},)"
    R"("sample_spec":{"input_cost_per_token":"doc","output_cost_per_token":0}})";

class UsageCommandsTest : public ::testing::Test {
protected:
    UsageCommandsTest()
    {
        std::filesystem::copy(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts" / "home",
                              home.path(), std::filesystem::copy_options::recursive);
        state->data_root = data.path() / "data";
        state->usage_db.replace(usage::open_usage_db(state->data_root).value());
        commands::register_commands(dispatcher);
        server = ui_host::LoopbackServer::start(dispatcher, state->events, running.loop).value();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(60);
    }
    ~UsageCommandsTest() override { server->stop(); }

    /// The call's answer: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
    Json invoke(const std::string& command, const Json& args = Json::object())
    {
        const auto answer = client->Post("/invoke", {{"X-Tbk-Token", server->token()}},
                                         Json{{"cmd", command}, {"args", args}}.dump(), "application/json");
        if (!answer) return Json{{"ok", false}, {"error", "no answer"}};
        return Json::parse(answer->body);
    }

    /// The pricing settings with the catalogue at `source`.
    void use_catalog(const std::string& source)
    {
        auto config = usage::pricing::default_config();
        config.catalog_source = source;
        ASSERT_EQ(invoke("usage_pricing_set", {{"cfg", usage::pricing::encode(config)}})["ok"], true);
    }

    Json claude_row(const Json& report)
    {
        for (const auto& row : report["subscriptions"])
            if (row["provider"] == "claude") return row;
        return nullptr;
    }

    Json economy_of(const Json& report, std::string_view provider)
    {
        for (const auto& row : report["economy"]["byProvider"])
            if (row["provider"] == provider) return row;
        return nullptr;
    }

    tbk::testing::TempFolder home;
    tbk::testing::TempFolder data;
    ScopedVariable home_variable{"HOME", home.path().string()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    ThreadPool pool{"test-usage", 2};
    commands::Dispatcher dispatcher{*state, pool, pool};
    UsageMainLoop running;
    std::unique_ptr<ui_host::LoopbackServer> server;
    std::unique_ptr<httplib::Client> client;
    static constexpr const char* project = "/tmp/rec/proj";
};

} // namespace

TEST_F(UsageCommandsTest, ARefreshCollectsAndPricesFromTheDownloadedList)
{
    FakeBackend prices;
    prices.answer_with({200, std::string(served_price_list), "application/json"});
    const std::string source = "http://127.0.0.1:" + std::to_string(prices.port()) + "/prices.json";
    use_catalog(source);

    const Json first = invoke("usage_refresh", {{"cwd", project}});
    ASSERT_EQ(first["ok"], true) << first;
    const Json& report = first["value"];
    ASSERT_EQ(prices.request_count(), 1U);
    EXPECT_EQ(prices.requests()[0].path, "/prices.json");
    EXPECT_EQ(report["economy"]["catalogSource"], source);
    EXPECT_TRUE(report["economy"]["catalogFetchedAt"].is_number_integer());

    const Json claude = claude_row(report);
    EXPECT_EQ(to_compact_json(claude),
              R"({"provider":"claude","model":"claude-sonnet-4-5","messages":7,"tokensIn":8400,"tokensOut":399,)"
              R"("cacheRead":28000,"cacheWrite":2100,"tokensExact":true,"resumeAt":null,"capacityPct":null})");
    // 8,400 × $1 + 399 × $10 + 28,000 × $0.10 + 2,100 × $2 per million.
    const double claude_cost = (8400 * 1.0 + 399 * 10.0 + 28000 * 0.1 + 2100 * 2.0) / 1e6;
    EXPECT_NEAR(economy_of(report, "claude")["apiCostUsd"].get<double>(), claude_cost, 1e-9);
    EXPECT_EQ(economy_of(report, "claude")["planCostUsd"].get<double>(), 100.0);
    // Codex's estimate has no model: the provider fallback of $2.5 / $10 per million.
    EXPECT_NEAR(economy_of(report, "codex")["apiCostUsd"].get<double>(), (4615 * 2.5 + 4615 * 10.0) / 1e6, 1e-9);

    // Nothing new: the same totals, and no second download while the list is fresh.
    const Json second = invoke("usage_refresh", {{"cwd", project}});
    ASSERT_EQ(second["ok"], true) << second;
    EXPECT_EQ(second["value"]["subscriptions"], report["subscriptions"]);
    EXPECT_EQ(second["value"]["economy"], report["economy"]);
    EXPECT_EQ(prices.request_count(), 1U);

    // The summary answers the same from the database alone.
    const Json summary = invoke("usage_summary");
    EXPECT_EQ(summary["value"]["subscriptions"], report["subscriptions"]);
}

TEST_F(UsageCommandsTest, WithoutThePriceListTheSnapshotPrices)
{
    // A port nobody listens on any more; then a list that answers 404; then one that is no price list.
    std::string closed_source;
    {
        FakeBackend gone;
        closed_source = "http://127.0.0.1:" + std::to_string(gone.port()) + "/prices.json";
    }
    use_catalog(closed_source);
    const Json offline = invoke("usage_refresh", {{"cwd", project}});
    ASSERT_EQ(offline["ok"], true) << offline;
    EXPECT_TRUE(offline["value"]["economy"]["catalogSource"].is_null());
    // claude-sonnet-4-5 is not in the snapshot: the claude fallback prices it ($3/$15/$0.3/$3.75).
    const double fallback_cost = (8400 * 3.0 + 399 * 15.0 + 28000 * 0.3 + 2100 * 3.75) / 1e6;
    EXPECT_NEAR(economy_of(offline["value"], "claude")["apiCostUsd"].get<double>(), fallback_cost, 1e-9);

    FakeBackend prices;
    const std::string source = "http://127.0.0.1:" + std::to_string(prices.port()) + "/p";
    use_catalog(source);
    // A usable list past the size bound is not read.
    const std::string oversized = R"({"claude-sonnet-4-5":{"input_cost_per_token":1e-06,"output_cost_per_token":1e-05},"pad":")"
                                  + std::string(commands::catalog_max_bytes, 'x') + "\"}";
    for (const auto& answer : {FakeBackend::Answer{404, "missing", "text/plain"}, FakeBackend::Answer{200, "[1,2]", "application/json"},
                               FakeBackend::Answer{200, oversized, "application/json"}}) {
        prices.answer_with(answer);
        const std::size_t asked = prices.request_count();
        const Json refreshed = invoke("usage_refresh", Json{{"cwd", nullptr}});
        ASSERT_EQ(refreshed["ok"], true) << refreshed;
        EXPECT_EQ(prices.request_count(), asked + 1); // still stale: asked again each refresh
        EXPECT_TRUE(refreshed["value"]["economy"]["catalogSource"].is_null());
        EXPECT_NEAR(economy_of(refreshed["value"], "claude")["apiCostUsd"].get<double>(), fallback_cost, 1e-9);
    }
}

TEST_F(UsageCommandsTest, OnlyWebAddressesAreDownloaded)
{
    tbk::testing::write_text(data.path() / "prices.json", served_price_list);
    use_catalog("file://" + (data.path() / "prices.json").string());
    const Json refreshed = invoke("usage_refresh", Json{{"cwd", nullptr}});
    ASSERT_EQ(refreshed["ok"], true) << refreshed;
    EXPECT_TRUE(refreshed["value"]["economy"]["catalogSource"].is_null());
    EXPECT_TRUE(refreshed["value"]["subscriptions"].empty()); // no cwd: nothing collected
}

TEST_F(UsageCommandsTest, PricingSettingsReadDefaultsAndRefuseIncompleteRecords)
{
    const Json defaults = invoke("usage_pricing_get");
    ASSERT_EQ(defaults["ok"], true);
    EXPECT_EQ(defaults["value"], usage::pricing::encode(usage::pricing::default_config()));
    EXPECT_FALSE(std::filesystem::exists(state->data_root / "usage_pricing.json"));

    Json config = defaults["value"];
    config["overrides"]["m"] = Json{{"inPerMTok", 1}, {"outPerMTok", 2}};
    ASSERT_EQ(invoke("usage_pricing_set", {{"cfg", config}})["ok"], true);
    const std::string saved = tbk::testing::read_text(state->data_root / "usage_pricing.json");
    const Json read_back = invoke("usage_pricing_get")["value"];
    EXPECT_TRUE(read_back["overrides"]["m"]["cacheReadPerMTok"].is_null());
    EXPECT_EQ(read_back["overrides"]["m"]["outPerMTok"], 2.0);

    // Refused before anything is written.
    Json incomplete = config;
    incomplete.erase("charsPerToken");
    Json fractional = config;
    fractional["catalogRefreshDays"] = 1.5;
    for (const auto& bad : {incomplete, fractional}) {
        const Json refused = invoke("usage_pricing_set", {{"cfg", bad}});
        EXPECT_EQ(refused["ok"], false) << refused;
    }
    // A key given twice in the page's call.
    const auto twice = client->Post("/invoke", {{"X-Tbk-Token", server->token()}},
                                    R"({"cmd":"usage_pricing_set","args":{"cfg":{"charsPerToken":4,"charsPerToken":5}}})",
                                    "application/json");
    ASSERT_TRUE(twice);
    EXPECT_EQ(Json::parse(twice->body)["ok"], false) << twice->body;
    EXPECT_EQ(tbk::testing::read_text(state->data_root / "usage_pricing.json"), saved);
}

TEST_F(UsageCommandsTest, UsageTrackQueuesOnlyKnownFeatures)
{
    const auto queued = [&] {
        return state->usage_db.with([](sqlite::Database& db) {
            std::vector<std::string> rows;
            auto select = sqlite::Statement::prepare(db.get(), "SELECT event_type, payload FROM telemetry_outbox ORDER BY id").value();
            while (select.step().value()) rows.push_back(*select.column_text(0) + " " + *select.column_text(1));
            return rows;
        });
    };
    EXPECT_EQ(invoke("usage_track", {{"feature", "usage_view"}, {"action", nullptr}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("usage_track", {{"feature", "Memory"}, {"action", "open"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("usage_track", {{"feature", "wall"}, {"action", ""}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(queued(), (std::vector<std::string>{R"(feature_used {"feature":"usage_view"})",
                                                  R"(feature_used {"action":"","feature":"wall"})"}));
}
