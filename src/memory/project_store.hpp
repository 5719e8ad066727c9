// The project store: one SQLite database per registered project, under
// project-memory/<store key>/memory.db in the data root, holding the project's reviewed facts,
// their links and evidence, and excerpts of its files. A store is never kept open: each
// operation registers the project, opens its own connection (which re-applies the schema and
// rebuilds both full-text indexes) and drops it when it returns. Also what reaches the agents
// from a store: the approved facts of the project block and the memory server's entry file.
// Depends on core and memory/project_memory.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"
#include "memory/project_facts.hpp"
#include "memory/project_memory.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tbk::project_memory {

/// Whether `key` can name a store: exactly 64 ASCII hexadecimal digits, either case. Pure.
bool is_store_key(std::string_view key);

/// data_root/"project-memory"/`key`/"memory.db"; the key is not checked. Pure.
std::filesystem::path store_db_path(const std::filesystem::path& data_root, std::string_view key);

/// The store file of `project` (by the store key of its canonical key), registered or not. Pure.
std::filesystem::path store_path_for_project(const std::filesystem::path& data_root, const ProjectRef& project);

/// Opens the store of `key`, creating its folder and file when missing, and applies the schema,
/// the column added since the first stores, and a rebuild of both full-text indexes (those two
/// steps never fail the open). A key that is not 64 hexadecimal digits is
/// "clé de store projet invalide" and creates nothing; otherwise the error is the OS text or
/// SQLite's. The caller owns the connection. Thread: any.
[[nodiscard]] Result<sqlite::Database> open_store(const std::filesystem::path& data_root, std::string_view key);

/// A registered project with a fresh connection to its store.
struct OpenStore {
    ProjectRecord project;
    sqlite::Database db;
};

/// Registers or refreshes `project` (ensure_project), releases the registry, then opens its
/// store. Either step's error text is returned as it is. Thread: any.
[[nodiscard]] Result<OpenStore> open_store_for_project(const std::filesystem::path& data_root,
                                                       Guarded<sqlite::Database>& registry,
                                                       const ProjectRef& project);

/// open_store_for_project, then the connection is closed; the project's record.
[[nodiscard]] Result<ProjectRecord> ensure_store(const std::filesystem::path& data_root,
                                                 Guarded<sqlite::Database>& registry, const ProjectRef& project);

/// The project's approved facts that are not deleted, newest change first, at most `top_k`
/// (0 counts as 1, more than 100 as 100): the approved-fact search without words. Opens the project's store (registering the project);
/// the error is the opener's or SQLite's text.
[[nodiscard]] Result<std::vector<ProjectFact>> facts_for_injection(const std::filesystem::path& data_root,
                                                                   Guarded<sqlite::Database>& registry,
                                                                   const ProjectRef& project, std::uint64_t top_k);

/// The project's instruction file for `provider` (CLAUDE.md for claude, AGENTS.md otherwise) as
/// a path of this machine: a WSL project's goes through the distribution's share, which fails
/// where no such share exists. The error is the platform layer's text.
[[nodiscard]] Result<std::filesystem::path> project_instruction_file(const ProjectRef& project, std::string_view provider);

/// Refreshes the project block of the project's instruction file from its approved facts (and
/// the vault line when `obsidian`), as inject_block of the file does. The error is the store's,
/// the database's or the system's text.
[[nodiscard]] Result<void> inject_project_block(const std::filesystem::path& data_root,
                                                Guarded<sqlite::Database>& registry, const ProjectRef& project,
                                                std::string_view provider, std::uint64_t top_k, bool obsidian);

/// Removes the project block from the project's instruction file for `provider`.
[[nodiscard]] Result<void> remove_project_block(const ProjectRef& project, std::string_view provider);

/// Writes data_root/"project-memory-<store key>.json": the memory server's entry that serves the
/// project's store in mode project-mcp, creating the store first. Returns the file's path as
/// text, or nothing when the store, the server program, the folder or the file fails (the agent
/// then goes without that server). `program_folder` is the running program's folder (none when
/// unknown); the program is looked for in `resource_folder`, then in `program_folder`, and must
/// be a regular executable file.
std::optional<std::string> mcp_server_entry(const std::filesystem::path& data_root,
                                            const std::optional<std::filesystem::path>& resource_folder,
                                            const ProjectRef& project,
                                            const std::optional<std::filesystem::path>& program_folder);

} // namespace tbk::project_memory
