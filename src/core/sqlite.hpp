// The one SQLite opener and a thin statement wrapper. Every database of both programs opens
// here: read-write, created when missing, URI names, WAL journal, busy timeout 5000 ms, and its
// schema applied on every open. sqlite-vec is put on SQLite's automatic-extension list before
// the first connection opens. Each connection keeps a small cache of prepared statements for
// the queries that run again and again (searches, lists). Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tbk::sqlite {

/// Finalizes the connection's cached statements, then closes it.
struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

/// Sets up the schema of a freshly opened connection; the error is SQLite's text.
using SchemaFn = std::function<Result<void>(sqlite3*)>;

enum class Journal {
    Wal,      ///< Files: WAL journal.
    Default,  ///< In-memory databases keep SQLite's own journal.
};

enum class VectorExtension {
    Register, ///< Put sqlite-vec on the automatic-extension list first (once per process).
    AsIs,     ///< Leave the list as it is: the connection has vec0 only if an earlier open registered it.
};

/// Opens `file` (or ":memory:"), sets the journal mode and a 5000 ms busy timeout, and runs
/// `schema`. Failures of the journal mode or the timeout are ignored; a failure to open or of
/// the schema is returned as SQLite's text (the connection is closed).
/// Thread: any. The connection has no SQLite mutex: its owner serialises its use.
[[nodiscard]] Result<Database> open_database(const std::string& file, const SchemaFn& schema,
                                             Journal journal = Journal::Wal,
                                             VectorExtension vector = VectorExtension::Register);

/// Opens an existing database file of another program for reading only: never created, no
/// journal change, no schema, the path taken as it is (not as a URI), busy timeout 5000 ms. The
/// error is SQLite's text. Thread: any; the connection has no SQLite mutex.
[[nodiscard]] Result<Database> open_read_only(const std::filesystem::path& file);

/// Whether the main database of `db` can only be read (a read-only file or folder, a read-only URI).
bool is_read_only(sqlite3* db);

/// Runs one or more statements without results. The error is SQLite's text.
Result<void> exec(sqlite3* db, std::string_view sql);

/// The text of the connection's last error.
std::string last_error(sqlite3* db);

/// Whether sqlite-vec was loaded and registered for every connection of this process.
bool vector_extension_loaded();

/// The row id of the connection's last successful INSERT.
std::int64_t last_insert_id(sqlite3* db);

/// The number of rows the connection's last INSERT, UPDATE or DELETE changed.
std::int64_t changes(sqlite3* db);

/// A prepared statement. Bind indexes start at 1.
class Statement {
public:
    [[nodiscard]] static Result<Statement> prepare(sqlite3* db, std::string_view sql);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, double value);
    Statement& bind_null(int index);
    /// Binds a 64-bit float (named apart so that integer arguments never become ambiguous).
    Statement& bind_double(int index, double value);
    /// Binds `bytes` as a BLOB (a vector of the vector index, for one).
    Statement& bind_blob(int index, std::string_view bytes);

    /// Steps once: true when a row is ready, false when done; the error is SQLite's text.
    Result<bool> step();
    /// Steps to the end, for statements without rows.
    Result<void> run();
    /// Makes the statement ready to run again; bindings are kept until bound anew.
    void reset();

    std::int64_t column_int(int index) const;
    double column_double(int index) const;
    std::optional<std::string> column_text(int index) const;
    bool column_is_null(int index) const;
    /// The storage class of the column's value in the current row.
    bool column_is_text(int index) const;
    bool column_is_integer(int index) const;

    /// Sets every parameter back to NULL.
    void clear_bindings();

    /// How many parameters the statement takes (the largest ?N).
    int parameter_count() const;
    /// The column's name in the result, as SQLite gives it.
    std::string column_name(int index) const;
    /// The storage class of the column's value in the current row: "Null", "Integer", "Real",
    /// "Text" or "Blob".
    std::string_view column_type_name(int index) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
    sqlite3* m_db;
    sqlite3_stmt* m_statement;
};

/// The text of a query that has no row; the error of query_first_column then carries
/// ErrorKind::NoRows, so that callers can tell "nothing stored" from a failure.
inline constexpr std::string_view no_rows_text = "Query returned no rows";

/// Binds `parameters` as texts in order (a count other than the statement's is an error), runs
/// the statement and gives the first column of its first row as text. No row is no_rows_text
/// with ErrorKind::NoRows; a value that is not text is a column-type error (ErrorKind::NullValue
/// for NULL);
/// otherwise the error is SQLite's text. The statement is left reset.
[[nodiscard]] Result<std::string> query_first_column(Statement& statement, const std::vector<std::string>& parameters);

/// Binds `parameters` as query_first_column does; the first column of the first row as an
/// integer. No row is no_rows_text; a value that is not an integer is a column-type error.
[[nodiscard]] Result<std::int64_t> query_first_integer(Statement& statement, const std::vector<std::string>& parameters);

/// How many prepared statements one connection keeps for reuse; the least recently used one is
/// finalized when another would pass this number.
inline constexpr std::size_t statement_cache_capacity = 16;

class StatementCache;

/// A statement lent by its connection's cache. Leaving scope hands it back, reset and with its
/// bindings cleared; a statement whose connection is gone by then is finalized instead.
/// Thread: the connection's owner, like the connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *m_statement; }
    Statement* operator->() { return &*m_statement; }

private:
    friend Result<CachedStatement> prepare_cached(sqlite3* db, std::string_view sql);
    CachedStatement(std::weak_ptr<StatementCache> cache, std::string sql, Statement statement);

    std::weak_ptr<StatementCache> m_cache;
    std::string m_sql;
    std::optional<Statement> m_statement; ///< Empty once moved from.
};

/// The statement of `sql` from the connection's cache, or a freshly prepared one (also while the
/// cached one of the same text is lent out). The error is SQLite's text.
[[nodiscard]] Result<CachedStatement> prepare_cached(sqlite3* db, std::string_view sql);

/// How many statements the connection's cache holds now (lent ones not counted).
std::size_t cached_statement_count(sqlite3* db);

/// How many prepared statements of the connection are not finalized (cached, lent and plain ones).
std::size_t open_statement_count(sqlite3* db);

} // namespace tbk::sqlite
