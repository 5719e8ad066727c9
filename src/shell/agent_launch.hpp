// The agent launch: starts one coding agent in a pseudo terminal and makes it a supervised
// session, after the launch's bookkeeping in a fixed order (routing decision, quota count,
// option overrides, MCP wiring, the instruction file's generated blocks). Optional steps that
// fail never stop the launch; they print one line on standard error. Depends on the shell's
// state and the services of routing, memory and extensions.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tbk {
struct AppState;
}

namespace tbk::pty {

/// What one agent launch asks for.
struct AgentLaunch {
    std::string id;
    std::string project; ///< The project path, as the page gave it.
    std::string provider;
    std::optional<std::string> session_uuid; ///< The agent's conversation id, when known.
    bool resume = false;
    std::optional<std::string> initial_prompt;
    std::optional<Target> target; ///< Absent means local.
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    std::optional<Json> overrides; ///< Option values that win over the stored and routed ones.
};

/// The PATH a local agent starts with and is looked up on: this program's own, completed with
/// the folders of the user's login shell (a desktop session's PATH often lacks them).
std::string refreshed_path();

/// Starts the agent. The provider started is always `launch.provider`: a routing decision that
/// moves the work to another provider for quota is recorded, but its model and effort are laid
/// over the options only when it names the launched provider. An id already in use succeeds at
/// once and does nothing; an unknown provider fails with "provider inconnu : <provider>" before
/// anything is changed. Any later failure (the pseudo-terminal layer's text) removes the
/// session's screen model and the launch's own MCP configuration files again; the quota count,
/// the stored decision and the other files written stay. The launch's own files also go when the
/// session ends. Thread: the caller's (the command thread for `pty_start`).
[[nodiscard]] Result<void> spawn_agent_session(AppState& state, const AgentLaunch& launch);

} // namespace tbk::pty
