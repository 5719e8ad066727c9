// The agent tabs each project remembers: one small JSON file per project in the data root's
// `sessions` folder, named by the project path's slug, holding the list of tabs as the page last
// saved it. The back end stores and returns the entries without interpreting them. The record of
// one tab, SessionInfo, is also the element of the past-conversation list, and the slug also names
// Claude Code's project folders. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::session {

/// One agent tab, or one past conversation.
struct SessionInfo {
    std::string uuid;                      ///< Conversation id; required.
    std::string provider;                  ///< Provider id, not validated; required.
    std::string name;                      ///< Display label; required.
    std::optional<std::uint64_t> modified; ///< Last change in whole seconds since 1970; null when unknown.

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

/// Reads an object (keys in any order, unknown keys ignored, `modified` absent, null or a
/// non-negative integer) or an array of three or four values in field order. The error names
/// the missing or mistyped key, or the expected length.
Result<void> decode(const Json& value, SessionInfo& out);

/// {"uuid", "provider", "name", "modified"} in that order; an absent `modified` is null.
Json encode(const SessionInfo& value);

using tbk::path_slug;

/// The saved-tabs file of the project `cwd`: <data root>/sessions/<slug>.json. No file access.
std::filesystem::path sessions_file(const std::filesystem::path& data_root, std::string_view cwd);

/// Writes the project's whole list of tabs, creating the `sessions` folder when missing. The
/// error is the operating system's text; nothing is written when the folder cannot be created.
Result<void> save_sessions(const std::filesystem::path& data_root, std::string_view cwd,
                           const std::vector<SessionInfo>& sessions);

/// The project's saved tabs in file order. A missing file gives an empty list; so does a file
/// that cannot be used in full (unreadable, not strict JSON, one bad entry), after a copy of it
/// is kept aside. Never fails.
std::vector<SessionInfo> list_sessions(const std::filesystem::path& data_root, std::string_view cwd);

} // namespace tbk::session
