// The file tree's search: the files and folders of a project whose name contains a query,
// shallowest first. A local project is walked breadth first; a WSL project is searched inside
// its distribution by one find run, and walked through the distribution's share when that run
// fails. Bounded by a result limit and by the number of folders read. Depends on core and
// platform/wsl (the search inside a distribution) and shell/workspace_files.
#pragma once

#include "platform/wsl.hpp"
#include "shell/workspace_files.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::file_search {

inline constexpr std::size_t default_result_limit = 500;
inline constexpr std::size_t max_result_limit = 2000;
inline constexpr std::size_t max_folders_read = 25'000;

/// Folders whose content no search enters (their own names can still match).
inline constexpr std::string_view excluded_folders[] = {"node_modules", ".git", "target", "dist"};

/// The page's maxResults held to max_result_limit; default_result_limit when not given.
std::size_t result_limit(std::optional<std::uint64_t> max_results);

/// Walks `root` (a host path) breadth first and returns up to `limit` entries whose lower-cased
/// name contains the lower-cased `query` (an empty query matches all), in walk order. Links are
/// neither entered nor reported as folders; at most max_folders_read folders are read; folders
/// that cannot be read are skipped, and a root that cannot be read gives nothing.
/// Thread: any; blocks on the file system.
std::vector<workspace_files::FileEntry> walk(std::string_view root, std::string_view query, std::size_t limit);

/// The matches of a WSL search as entries: the name after the last "/", the shallowest paths
/// first (stable, by the number of "/"), cut to `limit`.
std::vector<workspace_files::FileEntry> entries_from_found(const std::vector<wsl::FindHit>& found, std::size_t limit);

} // namespace tbk::file_search
