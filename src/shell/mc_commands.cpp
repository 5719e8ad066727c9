#include "shell/mc_commands.hpp"

#include "shell/commands.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

/// Every published agent snapshot, in the registry's order.
Result<Json> mc_list_agents(AppState& state, const Args&)
{
    Json agents = Json::array();
    for (const auto& snapshot : state.agents->snapshots()) agents.push_back(mission::encode(snapshot));
    return agents;
}

} // namespace

void register_mc_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"mc_list_agents", Kind::Sync, mc_list_agents});
}

} // namespace tbk::commands
