#include "memory/store.hpp"

#include "core/files.hpp"
#include "memory/kb_rank.hpp"

#include <atomic>

namespace tbk::memory {

namespace {

// Every statement is IF NOT EXISTS: the batch runs on every open, on new and old files alike.
// The triggers keep the external-content FTS tables in step with their rows; an update removes
// the old text before indexing the new one, so a soft delete (deleted_at) leaves the row
// searchable and readers filter on deleted_at.
constexpr const char* schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS memories (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    project     TEXT,
    kind        TEXT NOT NULL,
    content     TEXT NOT NULL,
    metadata    TEXT NOT NULL DEFAULT '{}',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL,
    deleted_at  INTEGER
);
CREATE INDEX IF NOT EXISTS idx_mem_project ON memories(project);
CREATE INDEX IF NOT EXISTS idx_mem_alive ON memories(deleted_at);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
    content,
    tokenize='unicode61',
    content='memories',
    content_rowid='id'
);
CREATE TRIGGER IF NOT EXISTS mem_ai AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS mem_ad AFTER DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content) VALUES('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS mem_au AFTER UPDATE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content) VALUES('delete', old.id, old.content);
    INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE IF NOT EXISTS kb_chunks (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    project       TEXT,
    session_id    TEXT,
    segment_kind  TEXT NOT NULL,
    content       TEXT NOT NULL,
    source        TEXT,
    source_start  INTEGER,
    source_end    INTEGER,
    created_at    INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kb_project ON kb_chunks(project);
CREATE INDEX IF NOT EXISTS idx_kb_session ON kb_chunks(session_id);
CREATE VIRTUAL TABLE IF NOT EXISTS kb_fts USING fts5(
    content,
    tokenize='unicode61',
    content='kb_chunks',
    content_rowid='id'
);
CREATE TRIGGER IF NOT EXISTS kb_ai AFTER INSERT ON kb_chunks BEGIN
    INSERT INTO kb_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS kb_ad AFTER DELETE ON kb_chunks BEGIN
    INSERT INTO kb_fts(kb_fts, rowid, content) VALUES('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS kb_au AFTER UPDATE ON kb_chunks BEGIN
    INSERT INTO kb_fts(kb_fts, rowid, content) VALUES('delete', old.id, old.content);
    INSERT INTO kb_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

std::atomic<bool> g_vector_index_available{false};

/// Whether `memories` already has its `status` column. A detection that fails counts as
/// "missing": the ALTER that follows then reports the real problem, if there is one.
bool has_status_column(sqlite3* db)
{
    auto statement = sqlite::Statement::prepare(db, "SELECT 1 FROM pragma_table_info('memories') WHERE name='status'");
    if (!statement) return false;
    const auto row = statement->step();
    return row.has_value() && *row;
}

} // namespace

Result<void> apply_schema(sqlite3* db)
{
    TRY_VOID(sqlite::exec(db, schema_batch));
    // A function of the connection rather than of the file: every connection needs it.
    TRY_VOID(register_bm25_top(db));
    // Databases written before memories could await approval lack `status`; adding it last
    // gives every memory.db the same columns in the same order, old rows counting as approved.
    if (!has_status_column(db))
        TRY_VOID(sqlite::exec(db, "ALTER TABLE memories ADD COLUMN status TEXT NOT NULL DEFAULT 'approved';"));
    // Without sqlite-vec the knowledge base still works on full-text search alone.
    const auto vector_index =
        sqlite::exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS vec_kb USING vec0(embedding float[384]);");
    g_vector_index_available.store(vector_index.has_value());
    return {};
}

bool vector_index_available()
{
    return g_vector_index_available.load();
}

Result<sqlite::Database> open(const std::filesystem::path& file)
{
    if (file.has_parent_path()) TRY_VOID(create_folder(file.parent_path()));
    auto db = TRY(sqlite::open_database(file.string(), apply_schema, sqlite::Journal::Wal));
    // SQLite quietly opens a file it may not write read-only, and a complete schema then needs
    // no write: refuse it here, so that start-up falls back instead of every change failing.
    if (sqlite::is_read_only(db.get())) return fail("attempt to write a readonly database");
    // The nearest-neighbour search reads every stored vector (1.5 KB per chunk) on each query.
    // Read through the page cache, each 4 KB page costs a system call and a copy; mapped, the
    // file is read in place. A failure leaves ordinary reads, which work all the same.
    (void)sqlite::exec(db.get(), "PRAGMA mmap_size=1073741824;");
    return db;
}

Result<sqlite::Database> open_default(const std::filesystem::path& data_root)
{
    return open(data_root / "memory.db");
}

Result<sqlite::Database> open_in_memory()
{
    // The stand-in registers no sqlite-vec of its own: it has the vector index only when an
    // earlier open in this process registered the extension.
    return sqlite::open_database(":memory:", apply_schema, sqlite::Journal::Default, sqlite::VectorExtension::AsIs);
}

} // namespace tbk::memory
