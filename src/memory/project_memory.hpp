// projects.db: the registry of the projects the user opened, their settings, the agent-catalog
// installations and operations, and (through extensions/mcp_servers) the MCP servers. This
// module opens the database, keeps its schema current, registers projects and defines a
// project's identity everywhere: its canonical key, its id ("project_" and the SHA-256 of the
// key) and its store key (the 64 digits alone). Depends on core (sqlite, files, json, target,
// workspace) and extensions (mcp_servers, agent_catalog).
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tbk::project_memory {

/// The error of every registry operation whose lock an earlier holder left by an exception, or
/// whose registry start-up did not open.
inline constexpr std::string_view registry_lock_error = "verrou projects.db indisponible";

/// Runs `action` (sqlite3* to a Result) on the open registry under its lock. A poisoned lock or
/// a registry that start-up did not open is registry_lock_error, and `action` does not run.
template <class Action>
auto with_registry(Guarded<sqlite::Database>& registry, Action&& action) -> decltype(action(std::declval<sqlite3*>()))
{
    using Answer = decltype(action(std::declval<sqlite3*>()));
    auto answer = registry.try_with([&](sqlite::Database& db) -> Answer {
        if (!db) return fail(std::string(registry_lock_error));
        return action(db.get());
    });
    if (!answer) return fail(std::string(registry_lock_error));
    return std::move(*answer);
}

/// Opens or creates data_root/"projects.db" (creating the data root when missing) with the WAL
/// journal and a 5000 ms busy timeout, runs the schema, the column migrations and the MCP
/// servers table. The error is the OS text (folder creation) or SQLite's text; no connection
/// is kept on failure. Thread: any. The connection has no SQLite mutex: its owner serialises it.
[[nodiscard]] Result<sqlite::Database> open_registry(const std::filesystem::path& data_root);

/// A private, empty registry that lives as long as its connection; the stand-in when
/// projects.db cannot be opened. The error is SQLite's text.
[[nodiscard]] Result<sqlite::Database> open_registry_in_memory();

/// Adds the columns that registries made by earlier versions lack (the Obsidian bridge settings
/// of project_settings, catalog_operations.destination_path); existing rows get the defaults.
/// On a current registry it changes nothing. The first failing statement ends it with SQLite's
/// text; columns added before it stay.
Result<void> migrate_registry(sqlite3* db);

/// The key that names one project whatever way its path was written: white space trimmed at both
/// ends and backslashes turned into slashes, then "local://" and the path with its ASCII letters
/// lower-cased and its trailing slashes removed, or "wsl://", the trimmed distribution name, "/"
/// and the path without leading or trailing slashes (case kept). Pure.
std::string canonical_key(const ProjectRef& project);

/// "project_" and the lower-case hexadecimal SHA-256 of `key`. Pure.
std::string project_id_for_key(std::string_view key);

/// project_id_for_key(canonical_key(project)); it neither reads nor changes the registry. Pure.
std::string project_id(const ProjectRef& project);

/// The 64 hexadecimal digits of the project's id: the name of its store folder. Pure.
std::string store_key(const ProjectRef& project);

/// A registered project.
struct ProjectRecord {
    std::string id;
    std::string canonicalKey;
    std::string path;        ///< As given at the last registration.
    Target target;           ///< Of the last registration.
    std::string displayName; ///< Of the last registration.
    std::string storeKey;
    std::int64_t createdAt = 0;
    std::int64_t lastOpenedAt = 0;
};
Json encode(const ProjectRecord& record);

/// The record of a row of the eight columns id, canonical_key, path, target_json, display_name,
/// store_key, created_at, last_opened_at; a stored target that does not read back is local. The
/// error is SQLite's text for a column of another type.
Result<ProjectRecord> project_record_from_row(const sqlite::Statement& row);

/// The record that `statement` (a query of those eight columns by canonical key as ?1) finds
/// for `key`. No row is the error "Query returned no rows".
Result<ProjectRecord> query_project_by_key(sqlite::Statement& statement, std::string_view key);

/// Registers the project, or refreshes the path, target, display name and last opening of the
/// row of its canonical key, and gives it a settings row when it has none. An empty path (white
/// space only) is "chemin de projet vide" before anything is locked; a poisoned lock or a registry
/// that start-up did not open is registry_lock_error; otherwise the error is SQLite's text.
/// Thread: any; holds the registry's lock for its statements only.
[[nodiscard]] Result<ProjectRecord> ensure_project(Guarded<sqlite::Database>& registry, const ProjectRef& project);

/// The registered projects that are not archived, the most recently opened first. A poisoned
/// lock or a registry that start-up did not open is registry_lock_error.
/// Thread: any; holds the registry's lock.
[[nodiscard]] Result<std::vector<ProjectRecord>> list_projects(Guarded<sqlite::Database>& registry);

} // namespace tbk::project_memory
