// The page's commands on recent and open projects: add_recent_workspace,
// list_recent_workspaces, remove_recent_workspace, list_open_projects and save_open_projects.
#pragma once

namespace tbk::commands {

class Dispatcher;

/// Adds the five commands (all synchronous).
void register_project_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
