// The routing commands as the page calls them: argument errors through the dispatcher, a
// project's fallback providers and outcomes, the pick across providers with the learned
// preferences first, the preview of one provider, quota gauges, limit notes and reset, the
// decisions of launched sessions, and poisoned stores. Then, through the loopback transport, a
// refuge set and listed, and a routed pick that moves to codex once claude's window is spent by
// a real launch.
#include "core/clock.hpp"
#include "shell/commands.hpp"
#include "shell/engine_host.hpp"
#include "shell/heartbeat_host.hpp"
#include "shell/state.hpp"
#include "support/fake_program.hpp"
#include "support/files.hpp"
#include "support/held_saver.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"
#include "ui_host/loopback.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdexcept>
#include <thread>

using namespace tbk;
using namespace tbk::commands;

namespace {

std::uint64_t routing_test_now_seconds()
{
    return static_cast<std::uint64_t>(tbk::now_seconds());
}

class RoutingCommandsTest : public ::testing::Test {
protected:
    RoutingCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path();
        register_commands(dispatcher);
    }

    Result<Json> call(const std::string& name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    Json value_of(const std::string& name, const Json& args)
    {
        auto result = call(name, args);
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error().text;
        return result ? std::move(*result) : Json();
    }

    void set_window(const std::string& provider, std::uint32_t launches, bool limit_hit = false)
    {
        state.quota.with([&](routing::QuotaStore& quota) {
            quota.providers[provider] = routing::ProviderQuota{routing_test_now_seconds() - 60, launches, limit_hit};
        });
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(RoutingCommandsTest, RefusesBadArgumentsAndStoresNothing)
{
    struct BadCall {
        const char* command;
        const char* args;
        const char* error;
    };
    for (const auto& c : std::vector<BadCall>{
             {"routing_refuges", "{}", "invalid args `project` for command `routing_refuges`: command routing_refuges missing required key project"},
             {"routing_refuges", R"({"project":7})", "invalid args `project` for command `routing_refuges`: "},
             {"routing_set_refuge", R"({"project":"/p","provider":"codex"})",
              "invalid args `excluded` for command `routing_set_refuge`: command routing_set_refuge missing required key excluded"},
             {"routing_set_refuge", R"({"project":"/p","provider":"codex","excluded":null})", "invalid args `excluded` for command `routing_set_refuge`: "},
             {"routing_set_refuge", R"({"project":"/p","provider":"codex","excluded":"true"})", "invalid args `excluded` for command `routing_set_refuge`: "},
             {"routing_set_refuge", R"({"project":"/p","excluded":true})", "invalid args `provider` for command `routing_set_refuge`: "},
             {"routing_note_outcome", R"({"project":"/p","provider":"codex"})", "invalid args `kind` for command `routing_note_outcome`: "},
             {"routing_note_outcome", R"({"project":"/p","kind":"forced"})", "invalid args `provider` for command `routing_note_outcome`: "},
             {"routing_note_outcome", R"({"project":"/p","kind":"forced","provider":"codex","tier":3})", "invalid args `tier` for command `routing_note_outcome`: "},
             {"routing_outcome_summary", R"({"project":null})", "invalid args `project` for command `routing_outcome_summary`: "},
             {"routing_forget_outcome", "{}", "invalid args `project` for command `routing_forget_outcome`: "},
             {"routing_pick", R"({"brief":["#deep"]})", "invalid args `brief` for command `routing_pick`: "},
             {"routing_preview", R"({"brief":"#deep"})", "invalid args `provider` for command `routing_preview`: "},
             {"routing_preview", R"({"provider":"claude","deferrable":"yes"})", "invalid args `deferrable` for command `routing_preview`: "},
             {"routing_note_limit_hit", "{}", "invalid args `provider` for command `routing_note_limit_hit`: "},
             {"routing_decision", R"({"session_id":"a"})", "invalid args `sessionId` for command `routing_decision`: "},
         }) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto result = call(c.command, Json::parse(c.args));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    EXPECT_EQ(state.provider_usage->copy(), routing::ProviderUsage{});
    EXPECT_EQ(state.routing_outcomes.copy(), routing::RoutingOutcomes{});
    EXPECT_EQ(state.quota.copy(), routing::QuotaStore{});
}

TEST_F(RoutingCommandsTest, RefugesAndOutcomesOfAProject)
{
    routing::touch_provider_usage(*state.provider_usage, state.saves, root.path(), "C:\\Work\\App", "codex", 5'000);
    EXPECT_EQ(value_of("routing_set_refuge", {{"project", "c:/work/app/"}, {"provider", "kimi"}, {"excluded", true}}),
              Json::parse(R"([{"provider":"codex","lastUsedMs":5000,"excluded":false},{"provider":"kimi","lastUsedMs":0,"excluded":true}])"));
    EXPECT_EQ(value_of("routing_refuges", {{"project", "C:/WORK/APP"}}).size(), 2u);
    EXPECT_EQ(value_of("routing_refuges", {{"project", "/elsewhere"}}), Json::array());
    state.saves.flush();
    EXPECT_EQ(routing::load_provider_usage(root.path()), state.provider_usage->copy());

    for (const char* kind : {"forced", "forced", "Forced", "second_opinion", "anything"})
        EXPECT_EQ(value_of("routing_note_outcome", {{"project", "c:/work/app"}, {"kind", kind}, {"provider", "codex"},
                                                    {"proposed", "claude"}, {"tier", nullptr}}),
                  Json(nullptr));
    EXPECT_EQ(value_of("routing_outcome_summary", {{"project", "C:\\Work\\App\\"}}),
              Json::parse(R"({"observed":5,"preferred":["codex"],"disagreements":3})"));
    const auto stored = routing::load_outcomes(root.path()).projects.at("c:/work/app");
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[2].kind, routing::OutcomeKind::Accepted);
    EXPECT_EQ(stored[2].proposed, "claude");
    EXPECT_EQ(stored[2].tier, std::nullopt);

    EXPECT_EQ(value_of("routing_forget_outcome", {{"project", "c:/work/app"}}), Json(nullptr));
    EXPECT_EQ(value_of("routing_outcome_summary", {{"project", "c:/work/app"}}),
              Json::parse(R"({"observed":0,"preferred":[],"disagreements":0})"));
    EXPECT_TRUE(routing::load_outcomes(root.path()).projects.empty());
}

TEST_F(RoutingCommandsTest, PickTriesTheProjectsPreferencesThenItsFallbacks)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.quota.alternates = {"vibe"};
        for (const char* provider : {"kimi", "vibe", "opencode"})
            settings.routing.map["deep"][provider] = routing::TierMapping{.model = "m", .effort = std::nullopt, .enabled = std::nullopt};
        settings.providers["opencode"] = Json{{"modelPinned", true}};
    });
    routing::touch_provider_usage(*state.provider_usage, state.saves, root.path(), "/p", "kimi", 5'000);
    routing::touch_provider_usage(*state.provider_usage, state.saves, root.path(), "/p", "opencode", 6'000);
    routing::touch_provider_usage(*state.provider_usage, state.saves, root.path(), "/p", "codex", 7'000);
    for (int count = 0; count < 2; ++count)
        value_of("routing_note_outcome", {{"project", "/p"}, {"kind", "forced"}, {"provider", "codex"}, {"proposed", "claude"}});

    // Preferences (codex), then the fallbacks not yet listed (opencode, kimi), then the alternates.
    auto picked = value_of("routing_pick", {{"project", "/p"}, {"brief", "#deep"}, {"tier", "not a tier"}});
    EXPECT_EQ(picked["decision"]["provider"], "codex");
    EXPECT_EQ(picked["decision"]["reason"], "pick codex tier deep (tag)");
    EXPECT_EQ(picked["candidates"], (Json{"codex", "opencode", "kimi", "vibe", "claude"}));
    // The pinned opencode is never picked, the exhausted codex gives way.
    set_window("codex", 170);
    picked = value_of("routing_pick", {{"project", "/p"}, {"brief", "#deep"}});
    EXPECT_EQ(picked["decision"]["provider"], "kimi");
    EXPECT_EQ(picked["argv"], (Json{"kimi", "--model", "m"}));
    // Without a project nothing is preferred; a tier given outright wins over the brief.
    picked = value_of("routing_pick", {{"brief", "#deep"}, {"tier", " FAST "}});
    EXPECT_EQ(picked["decision"]["provider"], "claude");
    EXPECT_EQ(picked["decision"]["tier"], "fast");
    EXPECT_EQ(value_of("routing_pick", {{"project", "/p"}}), Json(nullptr));
    // Nothing was counted or saved by the questions.
    EXPECT_EQ(state.quota.copy().providers.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(root.path() / routing::quota_file_name));
}

TEST_F(RoutingCommandsTest, PreviewShowsOneProvidersLaunch)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.quota.alternates = {"codex"};
        settings.providers["claude"] = Json{{"verbose", true}};
    });
    set_window("claude", 200);
    auto preview = value_of("routing_preview", {{"provider", "claude"}, {"tier", "deep"}});
    EXPECT_EQ(preview["decision"]["provider"], "codex");
    EXPECT_EQ(preview["argv"][0], "codex");
    EXPECT_EQ(preview["argvBaseline"], (Json{"claude", "--verbose"}));
    EXPECT_EQ(preview["candidates"], Json::array());

    state.settings.with([](settings::AppSettings& settings) { settings.routing.quota.alternates.clear(); });
    preview = value_of("routing_preview", {{"provider", "claude"}, {"tier", "deep"}, {"deferrable", true}});
    EXPECT_EQ(preview["decision"]["deferred"], "quota_reserved");

    preview = value_of("routing_preview", {{"provider", "gemini"}, {"brief", "#fast"}});
    EXPECT_EQ(preview["argvError"], "provider inconnu : gemini");
    EXPECT_FALSE(preview.contains("argv"));
    EXPECT_FALSE(preview.contains("argvBaseline"));
}

TEST_F(RoutingCommandsTest, GaugesLimitNotesAndReset)
{
    set_window("kimi", 10);
    set_window("codex", 120);
    state.quota.with([](routing::QuotaStore& quota) { quota.providers["claude"] = routing::ProviderQuota{5, 190, false}; });
    EXPECT_EQ(value_of("routing_note_limit_hit", {{"provider", "kimi"}}), Json(nullptr));
    const auto gauges = value_of("routing_quota_gauges", Json::object());
    ASSERT_EQ(gauges.size(), 3u);
    // By provider id; a window that ran out shows no consumption but its stored counts.
    EXPECT_EQ(gauges[0], (Json{{"provider", "claude"}, {"status", "ok"}, {"consumptionPct", 0}, {"reservePct", 15},
                               {"launches", 190}, {"windowStart", 5}, {"windowHours", 168}}));
    EXPECT_EQ(gauges[1]["provider"], "codex");
    EXPECT_EQ(gauges[1]["status"], "warm");
    EXPECT_EQ(gauges[1]["consumptionPct"], 60);
    EXPECT_EQ(gauges[2]["provider"], "kimi");
    EXPECT_EQ(gauges[2]["status"], "exhausted");
    EXPECT_TRUE(routing::load_quota_store(root.path()).providers.at("kimi").limitHit);

    EXPECT_EQ(value_of("routing_reset_quota", Json::object()), Json(nullptr));
    EXPECT_EQ(value_of("routing_quota_gauges", Json::object()), Json::array());
    EXPECT_EQ(routing::load_quota_store(root.path()), routing::QuotaStore{});

    // A data root that cannot be written: the page is told why, and the store is empty anyway.
    set_window("codex", 1);
    state.data_root = root.path() / "file-not-folder";
    tbk::testing::write_text(state.data_root, "x");
    const auto failed = call("routing_reset_quota", Json::object());
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().text.empty());
    EXPECT_EQ(state.quota.copy(), routing::QuotaStore{});
}

TEST_F(RoutingCommandsTest, DecisionsOfLaunchedSessions)
{
    EXPECT_EQ(value_of("routing_decisions", Json::object()), Json::object());
    EXPECT_EQ(value_of("routing_decision", {{"sessionId", "a1"}}), Json(nullptr));
    const Json decision = {{"provider", "codex"}, {"requestedProvider", "claude"}, {"source", "tag"}, {"reason", "r"}};
    state.routing_decisions.with([&](auto& decisions) { decisions["a1"] = decision; });
    EXPECT_EQ(value_of("routing_decision", {{"sessionId", "a1"}}), decision);
    EXPECT_EQ(value_of("routing_decisions", Json::object()), (Json{{"a1", decision}}));

    EXPECT_THROW(state.routing_decisions.with([](auto&) { throw std::runtime_error("failed midway"); }), std::runtime_error);
    EXPECT_EQ(value_of("routing_decision", {{"sessionId", "a1"}}), Json(nullptr));
    EXPECT_EQ(value_of("routing_decisions", Json::object()), Json::object());
}

TEST_F(RoutingCommandsTest, PoisonedStoresGiveAClearTextInsteadOfAHalfMadeAnswer)
{
    set_window("claude", 10);
    EXPECT_THROW(state.quota.with([](routing::QuotaStore& quota) {
        quota.providers["claude"].launches = 0;
        throw std::runtime_error("failed midway");
    }),
                 std::runtime_error);
    for (const char* command : {"routing_pick", "routing_preview", "routing_reset_quota"}) {
        SCOPED_TRACE(command);
        const auto result = call(command, {{"provider", "claude"}, {"brief", "#deep"}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "verrou quota");
    }
    EXPECT_EQ(value_of("routing_quota_gauges", Json::object()), Json::array());
    EXPECT_FALSE(std::filesystem::exists(root.path() / routing::quota_file_name));

    EXPECT_THROW(state.settings.with([](settings::AppSettings&) { throw std::runtime_error("failed midway"); }), std::runtime_error);
    for (const char* command : {"routing_pick", "routing_preview"}) {
        SCOPED_TRACE(command);
        const auto result = call(command, {{"provider", "claude"}, {"brief", "#deep"}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "verrou réglages");
    }
}

TEST_F(RoutingCommandsTest, TheEngineAndTheSchedulerUseTheSameStores)
{
    // The engine stamps the providers it sees working; the page excludes one of them.
    AppMissionHost engine(state);
    engine.touch_provider_usage("/work/app", "kimi", 1'000);
    engine.touch_provider_usage("/work/app/", "codex", 2'000);
    value_of("routing_set_refuge", {{"project", "/WORK/app"}, {"provider", "codex"}, {"excluded", true}});
    EXPECT_EQ(value_of("routing_refuges", {{"project", "/work/app"}}),
              Json::parse(R"([{"provider":"codex","lastUsedMs":2000,"excluded":true},{"provider":"kimi","lastUsedMs":1000,"excluded":false}])"));

    // A scheduled run of the exhausted claude moves to the project's one eligible fallback.
    set_window("claude", 170);
    heartbeat_host::AppSchedulerHost scheduler(state);
    spool::Campaign campaign;
    campaign.project = "/work/app";
    campaign.provider = "claude";
    EXPECT_EQ(scheduler.route_launch(campaign, std::nullopt).provider, "kimi");

    // Once the engine sees kimi's usage limit, nothing fit is left and the run stays on claude.
    engine.note_limit_hit("kimi");
    EXPECT_EQ(value_of("routing_quota_gauges", Json::object())[1]["status"], "exhausted");
    EXPECT_EQ(scheduler.route_launch(campaign, std::nullopt).provider, "claude");
}

TEST_F(RoutingCommandsTest, TheEngineStampsProviderUseWithoutWaitingForItsFile)
{
    AppMissionHost engine(state);
    const auto file = root.path() / routing::provider_usage_file_name;
    {
        // The saver is busy with another file: the engine's calls return all the same, with the
        // stamps in the store and the file still to come.
        tbk::testing::HeldSaver busy(state.saves);
        engine.touch_provider_usage("/work/app", "kimi", 1'000);
        engine.touch_provider_usage("/work/other", "codex", 2'000);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(value_of("routing_refuges", {{"project", "/work/other"}}),
                  Json::parse(R"([{"provider":"codex","lastUsedMs":2000,"excluded":false}])"));
    }
    // The file comes once the saver is free, with every stamp.
    state.saves.flush();
    EXPECT_EQ(routing::load_provider_usage(root.path()), state.provider_usage->copy());
    EXPECT_EQ(state.provider_usage->copy().projects.size(), 2u);
}

namespace {

/// The page's side of the loopback transport: one command at a time.
class RoutingPage {
public:
    RoutingPage(std::uint16_t port, std::string token) : m_client("127.0.0.1", port), m_headers{{"X-Tbk-Token", std::move(token)}} {}

    Json invoke(const std::string& command, const Json& args)
    {
        const auto answer = m_client.Post("/invoke", m_headers, Json{{"cmd", command}, {"args", args}}.dump(), "application/json");
        if (!answer) return Json{{"ok", false}, {"error", "no answer"}};
        return Json::parse(answer->body);
    }

    /// The value of a command that must succeed; null after a failed expectation.
    Json value_of(const std::string& command, const Json& args)
    {
        auto answer = invoke(command, args);
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    }

private:
    httplib::Client m_client;
    httplib::Headers m_headers;
};

/// The main loop on a thread of its own, stopped and joined even when an assertion ends the
/// test early.
struct RoutingMainLoop {
    SerialLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~RoutingMainLoop()
    {
        loop.stop();
        thread.join();
    }
};

} // namespace

TEST(RoutingLoopback, RefugesAndAPickThatMovesOnceClaudesWindowIsSpent)
{
    tbk::testing::TempFolder data;
    tbk::testing::TempFolder project;
    tbk::testing::FakePrograms programs;
    programs.install("claude", "");
    tbk::testing::ScopedVariable no_login_shell{"SHELL", ""};
    // A window of this week in which an earlier run counted 134 of claude's 200 launches (67 %:
    // warm, still fit for work).
    tbk::testing::write_text(data.path() / "routing_quota.json",
                             fmt::format(R"({{"providers":{{"claude":{{"windowStart":{},"launches":134}}}}}})",
                                         routing_test_now_seconds() - 3600));

    auto state = std::make_shared<AppState>();
    state->data_root = data.path();
    state->quota.replace(routing::load_quota_store(data.path()));
    state->settings.with([](settings::AppSettings& settings) {
        settings.memory.injectFileEnabled = false;
        settings.memory.wireMcpEnabled = false;
    });
    ThreadPool pool("test-pool", 2);
    Dispatcher dispatcher(*state, pool, pool);
    register_commands(dispatcher);
    RoutingMainLoop running;
    auto server = ui_host::LoopbackServer::start(dispatcher, state->events, running.loop).value();
    RoutingPage page(server->port(), server->token());

    // A fallback excluded and listed.
    routing::touch_provider_usage(*state->provider_usage, state->saves, data.path(), project.path().string(), "codex", 1'000);
    EXPECT_EQ(page.value_of("routing_set_refuge", {{"project", project.path().string() + "/"}, {"provider", "codex"}, {"excluded", true}}),
              Json::parse(R"([{"provider":"codex","lastUsedMs":1000,"excluded":true}])"));
    EXPECT_EQ(page.value_of("routing_refuges", {{"project", project.path().string()}}),
              Json::parse(R"([{"provider":"codex","lastUsedMs":1000,"excluded":true}])"));
    const auto refused = page.invoke("routing_set_refuge", {{"project", "/p"}, {"provider", "codex"}});
    EXPECT_EQ(refused["ok"], false);

    // A deep brief goes to claude's deep model.
    auto picked = page.value_of("routing_pick", {{"project", project.path().string()}, {"brief", "Plan the work.\n#deep"}});
    EXPECT_EQ(picked["decision"]["provider"], "claude");
    EXPECT_EQ(picked["decision"]["tier"], "deep");
    EXPECT_EQ(picked["decision"]["quotaStatus"], "warm");
    EXPECT_EQ(picked["argv"], (Json{"claude", "--model", "opus", "--effort", "high"}));

    // The launches of this run bring claude to 200, its window's whole budget.
    for (int launch = 1; launch <= 66; ++launch) {
        const Json start = {{"id", fmt::format("agent-{}", launch)}, {"cwd", project.path().string()}, {"provider", "claude"},
                            {"resume", false}, {"cols", 100}, {"rows", 30}};
        ASSERT_EQ(page.invoke("pty_start", start), (Json{{"ok", true}, {"value", nullptr}})) << launch;
    }
    const auto gauges = page.value_of("routing_quota_gauges", Json::object());
    ASSERT_EQ(gauges.size(), 1u);
    EXPECT_EQ(gauges[0]["provider"], "claude");
    EXPECT_EQ(gauges[0]["launches"], 200);
    EXPECT_EQ(gauges[0]["consumptionPct"], 100);
    EXPECT_EQ(gauges[0]["status"], "exhausted");
    const auto decision = page.value_of("routing_decision", {{"sessionId", "agent-1"}});
    EXPECT_EQ(decision["provider"], "claude");
    EXPECT_EQ(page.value_of("routing_decisions", Json::object()).size(), 66u);

    picked = page.value_of("routing_pick", {{"project", project.path().string()}, {"brief", "Plan the work.\n#deep"}});
    EXPECT_EQ(picked["decision"]["provider"], "codex");
    EXPECT_EQ(picked["decision"]["tier"], "deep");
    EXPECT_EQ(picked["decision"]["reason"], "pick codex tier deep (tag)");
    EXPECT_EQ(picked["argv"], (Json{"codex", "--model", "gpt-5.6-sol", "--config", "model_reasoning_effort=high"}));

    state->terminals.kill_all();
    server->stop();
}
