// The skills that catalog installs put into projects: where a skill goes (.claude/skills/<skill>
// or .agents/skills/<skill>), whether an installed copy still matches its recorded files, its
// status, and its uninstall into the project's catalog trash. The installation rows live in
// projects.db (catalog_installations and catalog_installation_files); the caller holds its lock
// only around the calls that take a connection, never across the hashing of a whole folder.
// Depends on core and extensions.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "extensions/agent_catalog.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::agent_catalog {

/// The folder of a skill relative to the project root: ".claude/skills/<skill>" for "claude",
/// ".agents/skills/<skill>" for "codex". "err:catalog_slug" for a skill name that breaks the slug
/// rule (checked first), "err:catalog_provider" for any other provider. Pure.
Result<std::string> skill_destination(std::string_view provider, std::string_view skill_name);

/// Whether `provider` is an installation flavour ("claude" or "codex").
bool is_install_provider(std::string_view provider);

/// The id of one install, which names its staging, backup and failed folders: "catalog-" and 32
/// lower-case hexadecimal digits from the system's secure random source; "err:catalog_random"
/// when that source cannot be used. Thread: any.
Result<std::string> new_operation_id();

/// The "/"-separated paths, relative to `root`, of the regular files under `folder`; empty
/// folders do not count. A symbolic link anywhere, an entry that cannot be read or a folder that
/// cannot be listed is "err:catalog_installation_modified". Thread: any.
Result<std::set<std::string>> walk_files(const std::filesystem::path& root, const std::filesystem::path& folder);

/// One file of an installation as recorded.
struct RecordedFile {
    std::string relative_path;
    std::string sha256;
};

/// The recorded files of an installation; the error is SQLite's text.
Result<std::vector<RecordedFile>> read_installation_files(sqlite3* db, std::string_view installation_id);

/// Whether `folder` holds exactly the recorded files with their recorded digests: true when it
/// does, false when a file differs, is missing from the listing or was added. A recorded path
/// that breaks the path rule gives its error; a recorded file that cannot be read, a link or a
/// folder that cannot be listed gives "err:catalog_installation_modified". Thread: any; reads and
/// hashes every file.
Result<bool> check_unmodified(const std::vector<RecordedFile>& files, const std::filesystem::path& folder);

/// An installation as its row records it.
struct InstallationRow {
    std::string id;
    std::string version;
    std::string relative_path;
};

/// The installation of (project id, provider, skill name), or nothing; the error is SQLite's text.
Result<std::optional<InstallationRow>> find_installation(sqlite3* db, std::string_view project_id,
                                                         std::string_view provider, std::string_view skill_name);

/// `relative` joined to `root` when the result, with its existing parents resolved (links
/// followed), still lies inside `root` (itself canonical); "err:catalog_path" otherwise. A link
/// anywhere in the project (.claude, .agents, .tbk...) cannot lead a write or a move elsewhere.
Result<std::filesystem::path> inside_project(const std::filesystem::path& root, const std::filesystem::path& relative);

} // namespace tbk::agent_catalog
