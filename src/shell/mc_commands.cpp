#include "shell/mc_commands.hpp"

#include "mission/audit.hpp"
#include "mission/prompts.hpp"
#include "shell/commands.hpp"
#include "shell/engine_host.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

/// Changes one member of the mission-control settings and writes the whole settings file, both
/// under the settings lock, so that the file matches a state of the store. A failed write keeps
/// the change in memory and is the error.
template <class Change>
Result<void> change_mc_settings(AppState& state, Change&& change)
{
    return state.settings.with([&](settings::AppSettings& settings) {
        change(settings.mc);
        return settings::write_settings_file(state.data_root, settings);
    });
}

/// Every published agent snapshot, in the registry's order.
Result<Json> mc_list_agents(AppState& state, const Args&)
{
    Json agents = Json::array();
    for (const auto& snapshot : state.agents->snapshots()) agents.push_back(mission::encode(snapshot));
    return agents;
}

Result<Json> mc_list_queue(AppState& state, const Args&)
{
    return queue::queue_state(*state.decisions, AppMissionHost(state).kill_switch());
}

Result<Json> mc_list_policies(AppState& state, const Args&)
{
    // Encoded outside the lock: the copy shares the rules, and a long list must not keep the
    // engine's decisions waiting.
    return policy::encode(state.policies->copy());
}

/// Changes the policy list under its lock and hands policies.json to the saver before letting
/// go of it, so that the file follows the changes in their order; nobody waits for the disk.
template <class Change>
void change_policies(AppState& state, Change&& change)
{
    state.policies->with([&](policy::RuleSet& rules) {
        change(rules);
        policy::save_policies_later(state.saves, state.data_root, rules);
    });
}

Result<Json> mc_upsert_policy(AppState& state, const Args& args)
{
    auto policy = TRY(args.required<policy::Policy>("policy"));
    change_policies(state, [&](policy::RuleSet& rules) { rules.upsert(std::move(policy)); });
    return Json(nullptr);
}

Result<Json> mc_delete_policy(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    change_policies(state, [&](policy::RuleSet& rules) { rules.remove(id); });
    return Json(nullptr);
}

Result<Json> mc_inject(AppState& state, const Args& args)
{
    const auto agent_id = TRY(args.required<std::string>("agentId"));
    const auto keys = TRY(args.required<std::string>("keys"));
    TRY_VOID(state.terminals.write_session(agent_id, keys));
    const auto screen = state.screens->read(agent_id);
    const mc::AuditEntry entry{.ts = now_ms(),
                               .agent_id = agent_id,
                               .project = screen ? screen->project : "?",
                               .provider = screen ? screen->provider : "?",
                               .action_summary = "(injection manuelle)",
                               .decision = "ask",
                               .source = "manual-inject",
                               .keystroke_sent = keys,
                               .signature_id = ""};
    AppMissionHost(state).record_audit(entry);
    return Json(nullptr);
}

Result<Json> mc_set_auto_level(AppState& state, const Args& args)
{
    auto level = TRY(args.required<std::string>("level"));
    const auto project = TRY(args.optional<std::string>("project"));
    TRY_VOID(change_mc_settings(state, [&](settings::McSettings& mc) {
        if (!project) mc.auto_level = std::move(level);
        else if (level.empty()) mc.project_overrides.erase(*project);
        else mc.project_overrides[*project] = std::move(level);
    }));
    return Json(nullptr);
}

Result<Json> mc_set_kill_switch(AppState& state, const Args& args)
{
    const auto on = TRY(args.required<bool>("on"));
    TRY_VOID(change_mc_settings(state, [&](settings::McSettings& mc) { mc.kill_switch = on; }));
    AppMissionHost(state).emit("mc:queue", queue::queue_state(*state.decisions, on));
    return Json(nullptr);
}

Result<Json> mc_resolve(AppState& state, const Args& args)
{
    const auto item_id = TRY(args.required<std::string>("itemId"));
    const auto action = TRY(args.required<mission::ResolveAction>("action"));
    AppMissionHost host(state);
    const auto outcome = TRY(mission::resolve(host, *state.agents, *state.decisions, system_clock(), item_id, action));
    // The remember forms say whether a rule came of them, so the page can tell the user when none did.
    if (!outcome.learned) return Json(nullptr);
    return Json{{"learned", policy::learn_outcome_name(*outcome.learned)}};
}

} // namespace

void register_mc_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"mc_list_agents", Kind::Sync, mc_list_agents});
    dispatcher.add({"mc_list_queue", Kind::Sync, mc_list_queue});
    dispatcher.add({"mc_list_policies", Kind::Sync, mc_list_policies});
    dispatcher.add({"mc_upsert_policy", Kind::Sync, mc_upsert_policy});
    dispatcher.add({"mc_delete_policy", Kind::Sync, mc_delete_policy});
    dispatcher.add({"mc_inject", Kind::Sync, mc_inject});
    dispatcher.add({"mc_set_auto_level", Kind::Sync, mc_set_auto_level});
    dispatcher.add({"mc_set_kill_switch", Kind::Sync, mc_set_kill_switch});
    dispatcher.add({"mc_resolve", Kind::Sync, mc_resolve});
}

} // namespace tbk::commands
