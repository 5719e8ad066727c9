// Helpers for the database tests: small queries that read a connection's schema and values, and
// files that are not databases. Shared by the memory, usage and extensions tests.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::test_support {

using tbk::testing::TempFolder;

using tbk::testing::read_text;
using tbk::testing::write_text;

/// 4 KiB that no SQLite header starts with.
inline std::string garbage_bytes()
{
    std::string bytes;
    for (int index = 0; index < 4096; ++index) bytes.push_back(static_cast<char>((index * 37 + 11) % 251));
    return bytes;
}

/// The first column of the first row of `sql`, as an integer; an error when there is no row.
inline Result<std::int64_t> query_int(sqlite3* db, std::string_view sql)
{
    auto statement = TRY(sqlite::Statement::prepare(db, sql));
    if (!TRY(statement.step())) return fail(fmt::format("no row for: {}", sql));
    return statement.column_int(0);
}

/// The first column of the first row of `sql` as text (nothing for NULL); an error without a row.
inline Result<std::optional<std::string>> query_text(sqlite3* db, std::string_view sql)
{
    auto statement = TRY(sqlite::Statement::prepare(db, sql));
    if (!TRY(statement.step())) return fail(fmt::format("no row for: {}", sql));
    return statement.column_text(0);
}

/// Every row's first column as text (NULL as "NULL"), in the query's order.
inline Result<std::vector<std::string>> query_column(sqlite3* db, std::string_view sql)
{
    auto statement = TRY(sqlite::Statement::prepare(db, sql));
    std::vector<std::string> values;
    while (TRY(statement.step())) values.push_back(statement.column_text(0).value_or("NULL"));
    return values;
}

/// The column names of `table`, in declaration order.
inline Result<std::vector<std::string>> column_names(sqlite3* db, std::string_view table)
{
    return query_column(db, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
}

/// The names of the schema objects of one type ("table", "index", "trigger"), sorted.
inline Result<std::vector<std::string>> object_names(sqlite3* db, std::string_view type)
{
    return query_column(db, fmt::format("SELECT name FROM sqlite_master WHERE type='{}' ORDER BY name", type));
}

/// The whole schema as one text, to compare a database before and after a step.
inline Result<std::string> schema_text(sqlite3* db)
{
    const auto rows = TRY(query_column(
        db, "SELECT type || ' ' || name || ': ' || IFNULL(sql, '') FROM sqlite_master ORDER BY type, name"));
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    return text;
}

/// A connection from the opener with no schema of its own, to lay out a database by hand.
inline Result<sqlite::Database> open_bare(const std::filesystem::path& file)
{
    return sqlite::open_database(file.string(), nullptr, sqlite::Journal::Wal);
}

} // namespace tbk::test_support
