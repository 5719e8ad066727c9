// Commands of the recurring tasks that the schedule editor calls: `hb_default_template`.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_heartbeat_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
