// The page's commands on the agent extensions of a project: the MCP server registry (mcp_list,
// mcp_upsert, mcp_delete, mcp_set_enabled), its probe (mcp_probe), and the link to the notes
// vault (obsidian_get_settings, obsidian_set_settings, obsidian_clear_token, obsidian_probe).
// Every command registers the project first; tokens and keys never travel back to the page.
#pragma once

#include "core/target.hpp"

namespace tbk {
struct AppState;
}

namespace tbk::commands {

class Dispatcher;

/// Adds the nine commands: the registry's four and the vault's three settings commands run
/// synchronously, the two probes on the blocking pool (they wait on the network).
void register_extension_commands(Dispatcher& dispatcher);

/// Whether `project` (registered or not; never registered here) has a usable vault link.
/// Thread: any.
bool has_obsidian_connection(AppState& state, const ProjectRef& project);

} // namespace tbk::commands
