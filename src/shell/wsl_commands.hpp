// The page's WSL commands: wsl_list_distros, wsl_to_linux and wsl_to_unc, over the wsl.exe
// operations of platform/wsl. Each runs on the blocking pool: a call may take up to ten seconds.
#pragma once

namespace tbk::commands {

class Dispatcher;

/// Adds the WSL commands (all blocking).
void register_wsl_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
