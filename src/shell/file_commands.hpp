// The page's commands on the files of the shown project: read_dir, read_file,
// read_file_data_url, write_file, create_file, create_dir, rename_path, trash_path,
// reveal_in_explorer, open_external, the file search search_files, and the workspace watch
// (watch_workspace, unwatch_workspace, event "fs:changed").
#pragma once

namespace tbk::commands {
class Dispatcher;

void register_file_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
