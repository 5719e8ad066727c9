// The commands of the telemetry outbox (its state, the opt-in, the notice, the purge and an
// upload now) and the backend's tier verdict of the router view. Depends on shell/commands,
// usage and routing.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_telemetry_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
