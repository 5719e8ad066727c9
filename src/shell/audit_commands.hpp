// The audit query of the mission-control panel: `mc_list_audit`.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_audit_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
