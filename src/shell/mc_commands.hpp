// The page's mission-control commands over the supervision state of the application:
// mc_list_agents.
#pragma once

namespace tbk::commands {

class Dispatcher;

/// Adds the mission-control commands (all synchronous).
void register_mc_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
