// projects.db: the registry of the projects the user opened, their settings, the agent-catalog
// installations and operations, and (through extensions/mcp_servers) the MCP servers. This
// module opens the database and keeps its schema current. Depends on core/sqlite, core/files
// and extensions/mcp_servers.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"

#include <filesystem>
#include <string>

struct sqlite3;

namespace tbk::project_memory {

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

/// The key that names a project everywhere: the path trimmed, backslashes turned into slashes,
/// then "local://" and the path with ASCII letters lower-cased and trailing slashes removed, or
/// "wsl://", the trimmed distribution name, "/" and the path without leading or trailing
/// slashes, case kept. Pure.
std::string canonical_key(const ProjectRef& project);

/// "project_" and the lower-case hexadecimal SHA-256 of `key`. Pure.
std::string project_id_for_key(std::string_view key);

/// The project id of `project`; it neither reads nor changes the registry. Pure.
std::string project_id(const ProjectRef& project);

} // namespace tbk::project_memory
