// The page's mission-control commands over the supervision state of the application: the
// agents, the decision queue and its resolution, the policy list, keys typed by hand into an
// agent, the auto level and the kill switch.
#pragma once

namespace tbk::commands {

class Dispatcher;

/// Adds the mission-control commands (all synchronous).
void register_mc_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
