// memory.db: the long-term memory of the agents and the knowledge base they search. This module
// opens the database and keeps its schema current; reading and writing memories live elsewhere.
// Depends on core/sqlite and core/files.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"

#include <filesystem>

struct sqlite3;

namespace tbk::memory {

/// Opens or creates the memory database at `file` (creating its missing parent folders), with
/// the WAL journal and a 5000 ms busy timeout, and applies the schema. sqlite-vec is registered
/// once per process, after the folder exists and before the connection opens. The error is the
/// OS text (folder creation) or SQLite's text (a file that can only be read included); no
/// connection is kept on failure.
/// Thread: any. The connection has no SQLite mutex: its owner serialises its use.
[[nodiscard]] Result<sqlite::Database> open(const std::filesystem::path& file);

/// open(data_root / "memory.db").
[[nodiscard]] Result<sqlite::Database> open_default(const std::filesystem::path& data_root);

/// A private, empty memory database that lives as long as its connection; the stand-in when
/// memory.db cannot be opened. It does not register sqlite-vec itself, so it has the vector
/// index only after an earlier open() in the process. The error is SQLite's text.
[[nodiscard]] Result<sqlite::Database> open_in_memory();

/// Creates what is missing of the schema: the memories and knowledge-base tables with their
/// full-text indexes and triggers, the `status` column of databases made before it existed,
/// then the vector index. A failing vector index is not an error: it only turns
/// vector_index_available() off. Any other failure returns SQLite's text.
Result<void> apply_schema(sqlite3* db);

/// Whether the last apply_schema could create the vector index (vec_kb). Thread: any.
bool vector_index_available();

} // namespace tbk::memory
