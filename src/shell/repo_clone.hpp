// clone_repo: a new local project from a remote Git repository. The folder name comes from the
// address, an existing folder is never touched, and the user's git does the cloning with no way
// to ask for a password on a terminal (the run has no time limit, so a prompt would hang it).
// Depends on core/process.
#pragma once

#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tbk::commands {

class Dispatcher;

/// The folder name for a clone of `url`: the last "/"-separated piece of the address without
/// surrounding white space, trailing "/" and trailing ".git" suffixes; nothing when that is
/// empty. Pure.
std::optional<std::string> clone_folder_name(std::string_view url);

/// `parent` joined with `name` ("/" inserted unless `parent` already ends with one). Pure.
std::string clone_destination(std::string_view parent, std::string_view name);

/// Clones `url` into a new folder of `dest_parent` with the git found on this program's PATH and
/// returns the new folder's path. Fails with "errors.repoUrlInvalid", "errors.folderExists|"
/// and the path, "errors.gitNotFound|" and why git could not start, or git's own error output.
/// Thread: any; blocks until git ends.
[[nodiscard]] Result<std::string> clone_repo(std::string_view url, std::string_view dest_parent);

/// Adds clone_repo (blocking).
void register_clone_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
