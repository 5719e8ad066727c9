// The page's commands on agent sessions outside the terminals themselves: the saved tabs of a
// project (save_sessions, list_sessions), the agents' past conversations
// (list_past_conversations, claude_session_exists) and the Antigravity sign-in status
// (antigravity_auth_status). The last three run on the blocking pool and never fail for file
// or WSL reasons.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_session_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
