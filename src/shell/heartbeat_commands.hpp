// Commands of the recurring tasks: the schedule editor's template and probes, the schedule
// commands (create, update, pause, delete, cancel the running turn, fire at once), the schedule
// list with the live status of each turn, the heartbeat and orchestrator settings, the worker
// list and the task library. Errors are "err:" texts (code, then "|" and a detail when there is
// one); argument errors are the dispatcher's.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_heartbeat_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
