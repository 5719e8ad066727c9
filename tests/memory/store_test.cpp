#include "memory/store.hpp"

#include "memory/sqlite_test_support.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

const std::vector<std::string> memories_columns{
    "id", "project", "kind", "content", "metadata", "created_at", "updated_at", "deleted_at", "status",
};

void expect_memory_schema(sqlite3* db)
{
    const auto tables = object_names(db, "table");
    ASSERT_TRUE(tables.has_value()) << tables.error().text;
    for (const auto* name : {"memories", "memories_fts", "kb_chunks", "kb_fts"})
        EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end()) << name;

    const auto indexes = object_names(db, "index");
    ASSERT_TRUE(indexes.has_value()) << indexes.error().text;
    for (const auto* name : {"idx_mem_project", "idx_mem_alive", "idx_kb_project", "idx_kb_session"})
        EXPECT_NE(std::find(indexes->begin(), indexes->end(), name), indexes->end()) << name;

    const auto triggers = object_names(db, "trigger");
    ASSERT_TRUE(triggers.has_value()) << triggers.error().text;
    EXPECT_EQ(*triggers, (std::vector<std::string>{"kb_ad", "kb_ai", "kb_au", "mem_ad", "mem_ai", "mem_au"}));

    const auto memories = column_names(db, "memories");
    ASSERT_TRUE(memories.has_value()) << memories.error().text;
    EXPECT_EQ(*memories, memories_columns);

    const auto chunks = column_names(db, "kb_chunks");
    ASSERT_TRUE(chunks.has_value()) << chunks.error().text;
    EXPECT_EQ(*chunks, (std::vector<std::string>{"id", "project", "session_id", "segment_kind", "content", "source",
                                                 "source_start", "source_end", "created_at"}));
}

/// The bytes sqlite-vec reads for a float32 vector: each value little-endian.
std::string vector_blob(const std::vector<float>& values)
{
    std::string bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return bytes;
}

/// A 384-dimension vector that is zero except for the given leading values.
std::vector<float> embedding(std::initializer_list<float> leading)
{
    std::vector<float> values(384, 0.0F);
    std::copy(leading.begin(), leading.end(), values.begin());
    return values;
}

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The statement wrapper binds integers and text only; vectors go in as blobs.
Result<RawStatement> prepare_raw(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite::last_error(db));
    return RawStatement(raw);
}

Result<void> insert_vector(sqlite3* db, std::string_view table, std::int64_t rowid, const std::vector<float>& values)
{
    auto insert = TRY(prepare_raw(db, fmt::format("INSERT INTO {}(rowid, embedding) VALUES (?1, ?2)", table)));
    const auto blob = vector_blob(values);
    sqlite3_bind_int64(insert.get(), 1, rowid);
    sqlite3_bind_blob(insert.get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return fail(sqlite::last_error(db));
    return {};
}

/// The rowid of the stored vector nearest to `query`.
Result<std::int64_t> nearest(sqlite3* db, std::string_view table, const std::vector<float>& query)
{
    auto search = TRY(prepare_raw(
        db, fmt::format("SELECT rowid FROM {} WHERE embedding MATCH ?1 AND k = 1 ORDER BY distance", table)));
    const auto blob = vector_blob(query);
    sqlite3_bind_blob(search.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(search.get()) != SQLITE_ROW) return fail(fmt::format("no nearest row: {}", sqlite::last_error(db)));
    return sqlite3_column_int64(search.get(), 0);
}

} // namespace

TEST(MemoryStoreOpen, CreatesParentFoldersAndFullSchema)
{
    TempFolder folder;
    const auto file = folder.path() / "nested" / "deeper" / "memory.db";
    auto db = memory::open(file);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    expect_memory_schema(db->get());
    const auto journal = query_text(db->get(), "PRAGMA journal_mode");
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(*journal, "wal");
}

TEST(MemoryStoreOpen, DefaultFileLivesInDataRoot)
{
    TempFolder folder;
    const auto data_root = folder.path() / "root";
    auto db = memory::open_default(data_root);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(std::filesystem::is_regular_file(data_root / "memory.db"));
}

TEST(MemoryStoreOpen, InMemoryHasTheSameSchema)
{
    auto db = memory::open_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    expect_memory_schema(db->get());
}

TEST(MemoryStoreOpen, OpeningAgainKeepsRowsAndChangesNothing)
{
    TempFolder folder;
    const auto file = folder.path() / "memory.db";
    std::string schema_before;
    {
        auto db = memory::open(file);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        ASSERT_TRUE(sqlite::exec(db->get(), "INSERT INTO memories(project, kind, content, created_at, updated_at) "
                                            "VALUES ('p', 'fact', 'kept across opens', 1, 2);"));
        schema_before = schema_text(db->get()).value_or("");
        ASSERT_FALSE(schema_before.empty());
    }
    auto db = memory::open(file);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_EQ(schema_text(db->get()).value_or(""), schema_before);
    const auto count = query_int(db->get(), "SELECT COUNT(*) FROM memories");
    ASSERT_TRUE(count.has_value()) << count.error().text;
    EXPECT_EQ(*count, 1);
    const auto found = query_int(db->get(), "SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'kept'");
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, 1);
}

struct FtsCase {
    const char* table;
    const char* fts;
    const char* insert;
};

TEST(MemoryStoreFullText, TriggersFollowInsertUpdateAndDelete)
{
    const FtsCase cases[] = {
        {"memories", "memories_fts",
         "INSERT INTO memories(kind, content, created_at, updated_at) VALUES ('fact', 'the quick brown fox', 1, 1);"},
        {"kb_chunks", "kb_fts",
         "INSERT INTO kb_chunks(segment_kind, content, created_at) VALUES ('userMsg', 'the quick brown fox', 1);"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.table);
        auto db = memory::open_in_memory();
        ASSERT_TRUE(db.has_value()) << db.error().text;
        sqlite3* raw = db->get();
        const auto matches = [&](std::string_view word) {
            return query_column(raw, fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH '{1}'", item.fts, word))
                .value_or(std::vector<std::string>{"query failed"});
        };
        const std::vector<std::string> none;
        const std::vector<std::string> first{"1"};

        ASSERT_TRUE(sqlite::exec(raw, item.insert));
        EXPECT_EQ(matches("fox"), first);
        EXPECT_EQ(matches("Quick"), first); // unicode61 folds case
        EXPECT_EQ(matches("cat"), none);

        ASSERT_TRUE(sqlite::exec(raw, fmt::format("UPDATE {} SET content = 'a lazy dog' WHERE id = 1;", item.table)));
        EXPECT_EQ(matches("fox"), none);
        EXPECT_EQ(matches("dog"), first);

        ASSERT_TRUE(sqlite::exec(raw, fmt::format("DELETE FROM {} WHERE id = 1;", item.table)));
        EXPECT_EQ(matches("dog"), none);
    }
}

TEST(MemoryStoreMigration, AddsStatusToOldMemoriesAndKeepsRows)
{
    TempFolder folder;
    const auto file = folder.path() / "memory.db";
    {
        auto old = open_bare(file);
        ASSERT_TRUE(old.has_value()) << old.error().text;
        ASSERT_TRUE(sqlite::exec(old->get(), R"sql(
            CREATE TABLE memories (
                id INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT, kind TEXT NOT NULL, content TEXT NOT NULL,
                metadata TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
                deleted_at INTEGER);
            INSERT INTO memories(kind, content, created_at, updated_at) VALUES ('fact', 'written long ago', 5, 6);
        )sql"));
    }
    auto db = memory::open(file);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const auto columns = column_names(db->get(), "memories");
    ASSERT_TRUE(columns.has_value()) << columns.error().text;
    EXPECT_EQ(*columns, memories_columns);

    const auto old_status = query_text(db->get(), "SELECT status FROM memories WHERE content = 'written long ago'");
    ASSERT_TRUE(old_status.has_value()) << old_status.error().text;
    EXPECT_EQ(*old_status, "approved");

    // New rows get the same default and are indexed by the triggers added on this open.
    ASSERT_TRUE(sqlite::exec(db->get(), "INSERT INTO memories(kind, content, created_at, updated_at) "
                                        "VALUES ('fact', 'fresh note', 7, 7);"));
    const auto new_status = query_text(db->get(), "SELECT status FROM memories WHERE content = 'fresh note'");
    ASSERT_TRUE(new_status.has_value()) << new_status.error().text;
    EXPECT_EQ(*new_status, "approved");
    const auto found = query_int(db->get(), "SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'fresh'");
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, 2);

    // A pending memory keeps its status.
    ASSERT_TRUE(sqlite::exec(db->get(), "INSERT INTO memories(kind, content, created_at, updated_at, status) "
                                        "VALUES ('fact', 'awaiting review', 8, 8, 'pending');"));
    const auto pending = query_text(db->get(), "SELECT status FROM memories WHERE id = 3");
    ASSERT_TRUE(pending.has_value()) << pending.error().text;
    EXPECT_EQ(*pending, "pending");
}

TEST(MemoryStoreOpen, RefusesAFileThatIsNotADatabase)
{
    TempFolder folder;
    const auto file = folder.path() / "memory.db";
    const auto garbage = garbage_bytes();
    write_text(file, garbage);
    const auto db = memory::open(file);
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().text.find("not a database"), std::string::npos) << db.error().text;
    // The unreadable file is left as it was, for the user to recover.
    EXPECT_EQ(read_text(file), garbage);
}

TEST(MemoryStoreOpen, ReportsAParentFolderThatCannotBeCreated)
{
    TempFolder folder;
    write_text(folder.path() / "occupied", "a file, not a folder");
    const auto db = memory::open(folder.path() / "occupied" / "memory.db");
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().text.find("(os error "), std::string::npos) << db.error().text;
}

TEST(MemoryStoreVectors, OpenerConnectionsHaveSqliteVec)
{
    TempFolder folder;
    auto db = open_bare(folder.path() / "vectors.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    ASSERT_TRUE(sqlite::exec(db->get(), "CREATE VIRTUAL TABLE v USING vec0(embedding float[384]);"));
    ASSERT_TRUE(insert_vector(db->get(), "v", 1, embedding({1.0F, 0.0F})));
    ASSERT_TRUE(insert_vector(db->get(), "v", 2, embedding({0.0F, 1.0F})));

    const struct {
        std::vector<float> query;
        std::int64_t expected;
    } cases[] = {
        {embedding({0.9F, 0.1F}), 1},
        {embedding({0.2F, 0.7F}), 2},
        {embedding({-0.5F, 3.0F}), 2},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.expected);
        const auto found = nearest(db->get(), "v", item.query);
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_EQ(*found, item.expected);
    }
}

TEST(MemoryStoreVectors, OpenCreatesTheVectorIndex)
{
    TempFolder folder;
    auto db = memory::open(folder.path() / "memory.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(memory::vector_index_available());
    ASSERT_TRUE(insert_vector(db->get(), "vec_kb", 7, embedding({0.0F, 0.0F, 1.0F})));
    ASSERT_TRUE(insert_vector(db->get(), "vec_kb", 8, embedding({1.0F})));
    const auto found = nearest(db->get(), "vec_kb", embedding({0.1F, 0.0F, 0.8F}));
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, 7);
}
