// What the file tree hears of changes in the shown project: for each notification of the
// directory watcher, the folders whose listing changed, each once, leaving out changes inside
// dependency, build and tool folders below the project's root. Depends on core and
// platform/directory_watch.
#pragma once

#include "platform/directory_watch.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::workspace_watch {

/// Folder names whose changes are not reported (compared with whole path components, ASCII
/// letters without case).
inline constexpr std::string_view ignored_names[] = {".git", "node_modules", "target", "dist", ".tbk", ".next", ".venv", "venv", "__pycache__"};

/// Whether `name` is one of ignored_names.
bool is_ignored_name(std::string_view name);

/// Whether a component of `relative` (a path below the watched root) is an ignored name.
bool has_ignored_component(const std::filesystem::path& relative);

/// The folders to report for `change` in the tree watched at `root` (as the page gave it): the
/// parent of every created, removed or renamed path whose components below `root` are not
/// ignored, in order, each once (ASCII letters compared without case); `root` alone when
/// notifications were lost. Empty when nothing is to be reported.
std::vector<std::string> changed_folders(const std::filesystem::path& root, const platform::DirectoryChange& change);

} // namespace tbk::workspace_watch
