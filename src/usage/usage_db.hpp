// usage.db: usage samples of the coding agents, rate-limit windows, orchestration events and
// their daily rollups, the telemetry outbox and a small key/value table. This module opens the
// database and creates its schema. Depends on core/sqlite and core/files.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace tbk::usage {

/// Creates every missing table and index of usage.db; changes nothing on a current database.
/// The error is SQLite's text.
Result<void> apply_usage_schema(sqlite3* db);

/// Opens or creates data_root/"usage.db" (creating the data root when missing) with the WAL
/// journal and a 5000 ms busy timeout, and applies the schema. The error is the OS text (folder
/// creation) or SQLite's text; no connection is kept on failure.
/// Thread: any. The connection has no SQLite mutex: its owner serialises its use.
[[nodiscard]] Result<sqlite::Database> open_usage_db(const std::filesystem::path& data_root);

/// A private, empty usage database that lives as long as its connection; the stand-in when
/// usage.db cannot be opened. The error is SQLite's text.
[[nodiscard]] Result<sqlite::Database> open_usage_in_memory();

/// The value of `key` in the meta table; nothing when there is no row, the value is NULL or the
/// read fails.
std::optional<std::string> meta_get(sqlite3* db, std::string_view key);

/// Stores `value` under `key` in the meta table, replacing the old value. The error is SQLite's text.
Result<void> meta_set(sqlite3* db, std::string_view key, std::string_view value);

} // namespace tbk::usage
