// The mission-control commands through the dispatcher, as the panel calls them: listings, rule
// edits and their file, keys typed by hand, the auto level and the kill switch in settings.json,
// and mc_resolve's argument forms and errors over a real terminal session.
#include "shell/commands.hpp"

#include "core/files.hpp"
#include "mission/audit.hpp"
#include "shell/settings.hpp"
#include "shell/state.hpp"
#include "support/files.hpp"
#include "support/held_saver.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace tbk;
using namespace tbk::commands;
using namespace std::chrono_literals;

namespace {

class McCommandsTest : public ::testing::Test {
protected:
    McCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        register_commands(dispatcher);
        subscription = state.events.subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(name, payload);
        });
    }
    ~McCommandsTest() override
    {
        state.terminals.kill_all();
        state.events.unsubscribe(subscription);
    }

    Result<Json> run(const char* command, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(command, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    std::vector<Json> sent(const std::string& name)
    {
        std::lock_guard lock(events_mutex);
        std::vector<Json> out;
        for (const auto& [event, payload] : events)
            if (event == name) out.push_back(payload);
        return out;
    }

    static Json stored_json(const std::filesystem::path& file) { return Json::parse(read_file_text(file).value()); }

    Json settings_file() { return stored_json(settings::settings_path(state.data_root)); }

    /// policies.json once the writes handed over so far have run.
    Json saved_policies()
    {
        state.saves.flush();
        return stored_json(policy::policies_path(state.data_root));
    }

    /// A policy as the panel sends it.
    static Json rule(const std::string& id, const std::string& prefix)
    {
        return Json::parse(R"({"id":")" + id + R"(","scope":{"kind":"global"},"provider":null,"matcher":{"type":"action_prefix","value":")"
                           + prefix + R"("},"effect":"allow","created_at":1,"origin":"user","enabled":true})");
    }

    /// An agent session whose program writes what it reads into `input`.
    void start_recording_agent(const std::string& id, const std::filesystem::path& input)
    {
        terminals::AgentSessionSpec spec;
        spec.id = id;
        spec.provider = "claude";
        spec.project = "/work/app";
        spec.command.argv = {"/bin/sh", "-c", "exec cat > '" + input.string() + "'"};
        spec.size = {30, 100};
        ASSERT_TRUE(state.terminals.start_agent(spec));
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> events;
    std::uint64_t subscription = 0;
};

} // namespace

TEST_F(McCommandsTest, ListingsStartEmpty)
{
    EXPECT_EQ(run("mc_list_agents", Json::object()).value(), Json::array());
    EXPECT_EQ(run("mc_list_policies", Json::object()).value(), Json::array());
    EXPECT_EQ(run("mc_list_queue", Json::object()).value(), (Json{{"items", Json::array()}, {"kill_switch", false}}));
}

TEST_F(McCommandsTest, UpsertReplacesInPlaceOrAppendsAndDeleteRemovesEveryCopy)
{
    ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("a", "npm ")}}));
    ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("b", "git ")}}));
    ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("a", "cargo ")}}));
    auto listed = run("mc_list_policies", Json::object()).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], rule("a", "cargo "));
    EXPECT_EQ(listed[1], rule("b", "git "));
    EXPECT_EQ(saved_policies(), listed);

    // Two rules with one id (a hand-edited file): delete removes both.
    state.policies->with([](policy::RuleSet& list) { list.append(list[0]); });
    ASSERT_TRUE(run("mc_delete_policy", {{"id", "a"}}));
    listed = run("mc_list_policies", Json::object()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "b");
    // An unknown id changes nothing, and the file is written all the same.
    state.saves.flush();
    std::filesystem::remove(policy::policies_path(state.data_root));
    ASSERT_TRUE(run("mc_delete_policy", {{"id", "zzz"}}));
    EXPECT_EQ(saved_policies(), listed);
}

TEST_F(McCommandsTest, RuleChangesNeitherWaitForTheFileNorHoldTheListWhileItIsWritten)
{
    ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("a", "npm ")}}));
    const auto before = saved_policies();
    {
        // The saver is busy with another file: the commands answer all the same.
        tbk::testing::HeldSaver busy(state.saves);
        ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("b", "git ")}}));
        ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule("a", "cargo ")}}));
        ASSERT_TRUE(run("mc_delete_policy", {{"id", "b"}}));
        EXPECT_EQ(stored_json(policy::policies_path(state.data_root)), before);
        // The engine's decisions read the list at once.
        EXPECT_TRUE(state.policies->with_if_free([](const policy::RuleSet& rules) { EXPECT_EQ(rules.size(), 1u); }));
        EXPECT_EQ(run("mc_list_policies", Json::object()).value(), Json::array({rule("a", "cargo ")}));
    }
    // The file ends with the last change.
    EXPECT_EQ(saved_policies(), Json::array({rule("a", "cargo ")}));
}

TEST_F(McCommandsTest, RuleChangesFromTwoThreadsLeaveTheFileAsTheList)
{
    const auto add_rules = [this](const std::string& prefix) {
        for (int index = 0; index < 40; ++index) {
            const auto id = prefix + std::to_string(index);
            ASSERT_TRUE(run("mc_upsert_policy", {{"policy", rule(id, id + " ")}}));
            if (index % 3 == 0) {
                ASSERT_TRUE(run("mc_delete_policy", {{"id", id}}));
            }
        }
    };
    std::thread other([&] { add_rules("other"); });
    add_rules("main");
    other.join();
    const auto listed = run("mc_list_policies", Json::object()).value();
    EXPECT_EQ(listed.size(), 2u * 26u);
    EXPECT_EQ(saved_policies(), listed);
}

TEST_F(McCommandsTest, MalformedPoliciesAreRefused)
{
    auto no_matcher = rule("a", "x");
    no_matcher.erase("matcher");
    auto bad_effect = rule("a", "x");
    bad_effect["effect"] = "maybe";
    auto bad_scope = rule("a", "x");
    bad_scope["scope"] = {{"kind", "team"}};
    auto bad_matcher = rule("a", "x");
    bad_matcher["matcher"] = {{"type", "action_suffix"}, {"value", "x"}};
    auto no_id = rule("a", "x");
    no_id.erase("id");
    for (const auto& policy : {no_matcher, bad_effect, bad_scope, bad_matcher, no_id, Json("allow"), Json(nullptr)}) {
        SCOPED_TRACE(policy.dump());
        const auto result = run("mc_upsert_policy", {{"policy", policy}});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text.starts_with("invalid args `policy` for command `mc_upsert_policy`")) << result.error().text;
    }
    EXPECT_EQ(run("mc_list_policies", Json::object()).value(), Json::array());
    state.saves.flush();
    EXPECT_FALSE(std::filesystem::exists(policy::policies_path(state.data_root)));
}

TEST_F(McCommandsTest, AutoLevelSettersChangeOnlyTheirMember)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.locale = "fr";
        settings.mc.quiescence_ms = 1234;
    });
    ASSERT_TRUE(run("mc_set_auto_level", {{"level", "broad"}, {"project", "/work/app"}}));
    auto file = settings_file();
    EXPECT_EQ(file["mc"]["project_overrides"], (Json{{"/work/app", "broad"}}));
    EXPECT_EQ(file["mc"]["auto_level"], "allowlist");
    EXPECT_EQ(file["locale"], "fr");
    EXPECT_EQ(file["mc"]["quiescence_ms"], 1234);

    // An unknown word is stored as given; the global level has project null.
    ASSERT_TRUE(run("mc_set_auto_level", {{"level", "sometimes"}, {"project", nullptr}}));
    ASSERT_TRUE(run("mc_set_auto_level", {{"level", ""}, {"project", "/work/app"}}));
    file = settings_file();
    EXPECT_EQ(file["mc"]["auto_level"], "sometimes");
    EXPECT_EQ(file["mc"]["project_overrides"], Json::object());
    EXPECT_EQ(settings::auto_level_for_project(state.settings.copy().mc, "/work/app"), "sometimes");
    EXPECT_EQ(policy::parse_auto_level("sometimes"), policy::AutoLevel::Allowlist);
    EXPECT_FALSE(run("mc_set_auto_level", {{"project", "/work/app"}}));
}

TEST_F(McCommandsTest, KillSwitchIsSavedAndAnnounced)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.locale = "fr";
        settings.mc.auto_level = "broad";
        settings.mc.project_overrides["/work/app"] = "human";
    });
    ASSERT_TRUE(run("mc_set_kill_switch", {{"on", true}}));
    const auto file = settings_file();
    EXPECT_EQ(file["mc"]["kill_switch"], true);
    // Nothing else changes.
    EXPECT_EQ(file["locale"], "fr");
    EXPECT_EQ(file["mc"]["auto_level"], "broad");
    EXPECT_EQ(file["mc"]["project_overrides"], (Json{{"/work/app", "human"}}));
    const auto announced = sent("mc:queue");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], (Json{{"items", Json::array()}, {"kill_switch", true}}));
    EXPECT_EQ(run("mc_list_queue", Json::object()).value()["kill_switch"], true);
    EXPECT_FALSE(run("mc_set_kill_switch", {{"on", "yes"}}));
}

TEST_F(McCommandsTest, ASettingsWriteFailureIsReportedAndTheChangeStays)
{
    // The settings file's folder is a file: nothing can be written there.
    std::ofstream(root.path() / "data") << "not a folder";
    const auto result = run("mc_set_kill_switch", {{"on", true}});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().text.empty());
    EXPECT_TRUE(sent("mc:queue").empty());
    EXPECT_TRUE(state.settings.copy().mc.kill_switch);
    EXPECT_FALSE(run("mc_set_auto_level", {{"level", "human"}, {"project", nullptr}}));
    EXPECT_EQ(state.settings.copy().mc.auto_level, "human");
}

TEST_F(McCommandsTest, InjectTypesTheKeysAndAuditsThem)
{
    const auto input = root.path() / "typed";
    start_recording_agent("agent-1", input);
    ASSERT_TRUE(run("mc_inject", {{"agentId", "agent-1"}, {"keys", "abc\n"}}));
    EXPECT_TRUE(tbk::testing::eventually([&] { return tbk::testing::read_text(input) == "abc\n"; }))
        << tbk::testing::read_text(input);
    const auto entries = mc::list_audit(state.data_root, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].agent_id, "agent-1");
    EXPECT_EQ(entries[0].project, "/work/app");
    EXPECT_EQ(entries[0].provider, "claude");
    EXPECT_EQ(entries[0].action_summary, "(injection manuelle)");
    EXPECT_EQ(entries[0].decision, "ask");
    EXPECT_EQ(entries[0].source, "manual-inject");
    EXPECT_EQ(entries[0].keystroke_sent, "abc\n");
    EXPECT_EQ(entries[0].signature_id, "");
    ASSERT_EQ(sent("mc:audit").size(), 1u);

    // A shell session has no screen mirror: "?" for both labels.
    platform::PtyCommand shell;
    shell.argv = {"/bin/sh", "-c", "exec cat > /dev/null"};
    ASSERT_TRUE(state.terminals.start_shell("shell-1", shell, {24, 80}));
    ASSERT_TRUE(run("mc_inject", {{"agentId", "shell-1"}, {"keys", "ls"}}));
    const auto latest = mc::list_audit(state.data_root, {}).front();
    EXPECT_EQ(latest.project, "?");
    EXPECT_EQ(latest.provider, "?");
}

TEST_F(McCommandsTest, InjectIntoAnUnknownOrEndedSessionFails)
{
    auto result = run("mc_inject", {{"agentId", "nobody"}, {"keys", "1"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "session PTY inconnue");
    start_recording_agent("agent-2", root.path() / "typed2");
    state.terminals.kill_session("agent-2");
    result = run("mc_inject", {{"agentId", "agent-2"}, {"keys", "1"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "session PTY inconnue");
    EXPECT_TRUE(mc::list_audit(state.data_root, {}).empty());
    EXPECT_TRUE(sent("mc:audit").empty());
}

TEST_F(McCommandsTest, ResolveRefusesUnknownItemsAndMalformedActions)
{
    auto result = run("mc_resolve", {{"itemId", "q999999"}, {"action", {{"kind", "approve"}}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "item de file inconnu");

    mission::Confirmation confirmation{.prompt_excerpt = "Do you want to proceed?", .action_summary = "make",
                                       .choices = {{"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}}};
    auto item = queue::new_item("gone", "/work/app", "claude", confirmation, false, mission::prompt_key(confirmation));
    const auto id = item.item_id;
    state.decisions->push(std::move(item));
    for (const Json& action : {Json{{"kind", "approve_everything"}}, Json::object(), Json{{"kind", 3}},
                               Json{{"kind", "reject_remember"}, {"opts", {{"provider_scoped", "no"}}}}}) {
        SCOPED_TRACE(action.dump());
        result = run("mc_resolve", {{"itemId", id}, {"action", action}});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text.starts_with("invalid args `action` for command `mc_resolve`")) << result.error().text;
    }
    EXPECT_EQ(state.decisions->snapshot().size(), 1u) << "a refused action changes nothing";

    // The agent has no screen any more: nothing typed, the decision audited, the item gone.
    ASSERT_TRUE(run("mc_resolve", {{"itemId", id}, {"action", {{"kind", "reject"}}}}));
    EXPECT_TRUE(state.decisions->snapshot().empty());
    const auto entries = mc::list_audit(state.data_root, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].decision, "deny");
    EXPECT_EQ(entries[0].source, "human");
    EXPECT_FALSE(entries[0].keystroke_sent.has_value());
    EXPECT_EQ(sent("mc:queue").size(), 1u);
    result = run("mc_resolve", {{"itemId", id}, {"action", {{"kind", "reject"}}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "item de file inconnu");
}
