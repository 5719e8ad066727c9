// The page's terminal commands: shell_start, pty_write, pty_resize, pty_kill, pty_kill_all and
// pty_queue_prompt, over the terminal sessions of the application state.
#pragma once

namespace tbk::commands {

class Dispatcher;

/// Adds the terminal commands (all synchronous).
void register_terminal_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
