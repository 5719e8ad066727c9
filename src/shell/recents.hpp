// The projects the user opened recently and the project tabs that were open at the last close.
// Recent projects live in memory (a store of the application state) and in recents.json, newest
// first and at most `max_recents`; open tabs live only in open_projects.json, which the page saves
// whole and reads back at boot. The list rules are plain functions; the files are read and
// written here. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::workspace {

/// The longest the recent list gets; adding to a full list drops its last entry.
inline constexpr std::size_t max_recents = 50;

/// One recent project. Identity: `path` byte for byte together with `target`.
struct RecentWorkspace {
    std::string path;             ///< The folder as the page gave it; required.
    std::string name;             ///< Display name of the path; required.
    std::int64_t last_opened = 0; ///< Unix epoch milliseconds of the last add; 0 when absent.
    Target target;                ///< Local when absent.

    friend bool operator==(const RecentWorkspace&, const RecentWorkspace&) = default;
};

Result<void> decode(const Json& value, RecentWorkspace& out);
Json encode(const RecentWorkspace& value);

/// One open project tab.
struct OpenProject {
    std::string path; ///< Required.
    Target target;    ///< Local when absent.

    friend bool operator==(const OpenProject&, const OpenProject&) = default;
};

Result<void> decode(const Json& value, OpenProject& out);
Json encode(const OpenProject& value);

/// The open tabs in order and the index of the active one (not checked against the tabs).
struct OpenProjects {
    std::vector<OpenProject> items; ///< Empty when absent.
    std::uint64_t active = 0;       ///< 0 when absent.

    friend bool operator==(const OpenProjects&, const OpenProjects&) = default;
};

Result<void> decode(const Json& value, OpenProjects& out);
Json encode(const OpenProjects& value);

/// Puts `entry` at the front of `list`, after removing every entry with its path and target, and
/// drops what lies beyond `max_recents`. Pure.
void add_recent(std::vector<RecentWorkspace>& list, RecentWorkspace entry);

/// Removes every entry of `list` with this path and target (there may be none). Pure.
void remove_recent(std::vector<RecentWorkspace>& list, std::string_view path, const Target& target);

/// recents.json in `data_root`, which is created when missing.
std::filesystem::path recents_file(const std::filesystem::path& data_root);

/// Reads recents.json as stored (neither sorted nor cut). A missing file is an empty list; so is
/// one that is not an array of valid entries, after a copy of it is kept aside.
std::vector<RecentWorkspace> load_recents(const std::filesystem::path& data_root);

/// Writes the whole list to recents.json. The error is the operating system's text.
Result<void> save_recents(const std::filesystem::path& data_root, const std::vector<RecentWorkspace>& list);

/// The open tabs of open_projects.json; no tabs when the file is missing or cannot be used.
OpenProjects load_open_projects(const std::filesystem::path& data_root);

/// Writes open_projects.json whole. The error is the operating system's text.
Result<void> save_open_projects(const std::filesystem::path& data_root, const OpenProjects& open);

} // namespace tbk::workspace
