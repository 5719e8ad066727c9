// The page's commands on the settings: get_settings and save_settings, and app_version.
#pragma once

namespace tbk::commands {
class Dispatcher;

void register_settings_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
