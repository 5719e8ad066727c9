// Project stores: where they lie, which keys may name them, their schema on every open and the
// approved facts that reach the project block; the memory servers' entry files.
#include "memory/project_store.hpp"

#include "memory/mcp_entries.hpp"
#include "memory/sqlite_test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

const std::string sixty_four_digits(64, 'a');

/// Inserts a fact row with the given status and update time.
void insert_store_fact(sqlite3* db, std::string_view kind, std::string_view content, std::string_view status,
                       std::int64_t updated_at)
{
    auto statement = sqlite::Statement::prepare(
                         db, "INSERT INTO facts(kind, content, status, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4)")
                         .value();
    statement.bind(1, kind).bind(2, content).bind(3, status).bind(4, updated_at);
    ASSERT_TRUE(statement.run().has_value());
}

/// Writes an executable (or, with `mode` 0644, a plain) file.
void place_program_file(const std::filesystem::path& file, mode_t mode = 0755)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), mode);
}

} // namespace

TEST(ProjectStoreOpen, RefusesKeysThatCannotNameAStoreAndCreatesNothing)
{
    struct Case {
        std::string key;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {"../" + std::string(61, 'a'), false},
        {"", false},
        {std::string(64, 'A'), true},
        {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TempFolder root;
        const auto opened = project_memory::open_store(root.path(), c.key);
        EXPECT_EQ(opened.has_value(), c.accepted);
        if (c.accepted) {
            // The folder bears the key unchanged.
            EXPECT_TRUE(std::filesystem::exists(root.path() / "project-memory" / c.key / "memory.db"));
        } else {
            EXPECT_EQ(opened.error().text, "clé de store projet invalide");
            EXPECT_FALSE(std::filesystem::exists(root.path() / "project-memory"));
        }
    }
}

TEST(ProjectStoreOpen, AppliesTheWholeSchemaOnEveryOpenAndRebuildsTheIndexes)
{
    TempFolder root;
    {
        auto db = project_memory::open_store(root.path(), sixty_four_digits).value();
        EXPECT_EQ(object_names(db.get(), "table").value(),
                  (std::vector<std::string>{"fact_evidence", "fact_links", "facts", "facts_fts", "facts_fts_config",
                                            "facts_fts_data", "facts_fts_docsize", "facts_fts_idx", "kb_chunks", "kb_fts",
                                            "kb_fts_config", "kb_fts_data", "kb_fts_docsize", "kb_fts_idx", "schema_meta",
                                            "sqlite_sequence"}));
        EXPECT_EQ(object_names(db.get(), "trigger").value(),
                  (std::vector<std::string>{"facts_ad", "facts_ai", "facts_au", "kb_chunks_ad", "kb_chunks_ai", "kb_chunks_au"}));
        EXPECT_EQ(query_int(db.get(), "PRAGMA foreign_keys").value(), 1);
        insert_store_fact(db.get(), "decision", "use sqlite", "approved", 5);
        // A writer that bypasses the triggers leaves the index behind...
        ASSERT_TRUE(sqlite::exec(db.get(), "DROP TRIGGER facts_au; UPDATE facts SET content='use postgres'").has_value());
    }
    // ...until the next open rebuilds it; the schema is the same and schema_meta has one row.
    auto db = project_memory::open_store(root.path(), sixty_four_digits).value();
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM facts_fts WHERE facts_fts MATCH 'postgres'").value(), 1);
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM facts_fts WHERE facts_fts MATCH 'sqlite'").value(), 0);
    EXPECT_EQ(query_column(db.get(), "SELECT key || '=' || value FROM schema_meta").value(),
              std::vector<std::string>{"schema=project-memory-v1"});
    EXPECT_EQ(column_names(db.get(), "kb_chunks").value(),
              (std::vector<std::string>{"id", "source_ref", "session_id", "kind", "content", "content_digest", "created_at"}));
    // Digests are unique when present; any number of facts may have none.
    ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO facts(kind, content, source_digest, created_at, updated_at) VALUES "
                                       "('k', 'a', NULL, 1, 1), ('k', 'b', NULL, 1, 1), ('k', 'c', 'd1', 1, 1)")
                    .has_value());
    EXPECT_FALSE(sqlite::exec(db.get(), "INSERT INTO facts(kind, content, source_digest, created_at, updated_at) "
                                        "VALUES ('k', 'e', 'd1', 1, 1)")
                     .has_value());
}

TEST(ProjectStoreOpen, AStoreFromBeforeFileDigestsGainsTheColumn)
{
    TempFolder root;
    const auto file = project_memory::store_db_path(root.path(), sixty_four_digits);
    std::filesystem::create_directories(file.parent_path());
    {
        auto old = sqlite::open_database(file.string(), [](sqlite3* db) {
            return sqlite::exec(db, "CREATE TABLE kb_chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, source_ref TEXT NOT NULL, "
                                    "session_id TEXT, kind TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
                                    "INSERT INTO kb_chunks(source_ref, kind, content, created_at) VALUES ('README.md', 'file', 'hello', 1);");
        });
        ASSERT_TRUE(old.has_value());
    }
    auto db = project_memory::open_store(root.path(), sixty_four_digits);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_EQ(query_text(db->get(), "SELECT content_digest FROM kb_chunks").value(), std::nullopt);
    EXPECT_EQ(query_int(db->get(), "SELECT count(*) FROM kb_fts WHERE kb_fts MATCH 'hello'").value(), 1);
}

TEST(ProjectStoreOpen, AProjectsStoreLiesWhereItsPathSaysBeforeAndAfterRegistration)
{
    TempFolder root;
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    const ProjectRef project{"C:\\Work\\App", LocalTarget{}};
    const auto expected = project_memory::store_path_for_project(root.path(), project);
    EXPECT_FALSE(std::filesystem::exists(expected));
    const auto record = project_memory::ensure_store(root.path(), registry, project);
    ASSERT_TRUE(record.has_value()) << record.error().text;
    EXPECT_EQ(expected, root.path() / "project-memory" / record->storeKey / "memory.db");
    EXPECT_TRUE(std::filesystem::exists(expected));
    EXPECT_EQ(project_memory::ensure_store(root.path(), registry, {"  ", LocalTarget{}}).error().text,
              "chemin de projet vide");
}

TEST(ProjectFactsForInjection, ListsApprovedLiveFactsNewestFirstWithinTheirLimit)
{
    TempFolder root;
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    const ProjectRef project{"/srv/app", LocalTarget{}};
    {
        auto opened = project_memory::open_store_for_project(root.path(), registry, project).value();
        for (int index = 0; index < 120; ++index)
            insert_store_fact(opened.db.get(), "fact", fmt::format("approved {}", index), "approved", 1000 + index);
        insert_store_fact(opened.db.get(), "fact", "pending", "pending", 5000);
        insert_store_fact(opened.db.get(), "fact", "rejected", "rejected", 5001);
        insert_store_fact(opened.db.get(), "fact", "deleted", "approved", 5002);
        ASSERT_TRUE(sqlite::exec(opened.db.get(), "UPDATE facts SET deleted_at=1 WHERE content='deleted'").has_value());
    }
    struct Case {
        std::uint64_t top_k;
        std::size_t count;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {8, 8}, {100, 100}, {500, 100}, {UINT64_MAX, 100}}) {
        SCOPED_TRACE(c.top_k);
        const auto facts = project_memory::facts_for_injection(root.path(), registry, project, c.top_k);
        ASSERT_TRUE(facts.has_value()) << facts.error().text;
        ASSERT_EQ(facts->size(), c.count);
        EXPECT_EQ(facts->front().content, "approved 119");
        EXPECT_EQ(facts->back().content, fmt::format("approved {}", 120 - c.count));
    }
    const auto one = project_memory::facts_for_injection(root.path(), registry, project, 1).value().front();
    EXPECT_EQ(encode(one), (Json{{"id", one.id}, {"kind", "fact"}, {"content", "approved 119"}, {"status", "approved"},
                                 {"sourceAgent", nullptr}, {"sourceSessionId", nullptr}, {"sourceRef", nullptr},
                                 {"sourceDigest", nullptr}, {"confidence", nullptr}, {"createdAt", 1}, {"updatedAt", 1119}}));
}

TEST(MemoryServerEntries, FindTheServerProgramOnlyAsARegularExecutableFile)
{
    TempFolder root;
    const auto program = root.path() / "program";
    const auto resources = root.path() / "resources";
    const std::string name(memory::mcp::server_program_name);
    std::filesystem::create_directories(program);
    EXPECT_EQ(memory::mcp::server_executable(program, resources), std::nullopt);
    EXPECT_EQ(memory::mcp::server_executable(std::nullopt, std::nullopt), std::nullopt);

    // A folder of that name and a file that may not run do not count.
    std::filesystem::create_directories(program / name);
    place_program_file(program / "binaries" / name, 0644);
    EXPECT_EQ(memory::mcp::server_executable(program, std::nullopt), std::nullopt);

    // Under the program's "resources": found for the global entry, not for the project entry.
    place_program_file(program / "resources" / name);
    EXPECT_EQ(memory::mcp::server_executable(program, std::nullopt), program / "resources" / name);
    const ProjectRef project{"/srv/app", LocalTarget{}};
    EXPECT_EQ(project_memory::mcp_server_entry(root.path() / "data", std::nullopt, project, program), std::nullopt);

    // The resource folder's own program wins for the project entry; the program folder's for the global one.
    place_program_file(resources / name);
    place_program_file(program / "real" / name);
    EXPECT_EQ(memory::mcp::server_executable(program / "real", resources), program / "real" / name);
    EXPECT_EQ(memory::mcp::server_executable(std::nullopt, resources), resources / name);
}

TEST(MemoryServerEntries, WriteBothFilesByteForByte)
{
    TempFolder root;
    const auto data = root.path() / "data";
    const auto program = root.path() / "bin";
    const auto executable = program / std::string(memory::mcp::server_program_name);
    place_program_file(executable);
    std::filesystem::create_directories(data);

    const auto global = memory::mcp::write_server_config(data, std::nullopt, program);
    ASSERT_EQ(global, (data / "lorecask-mcp.json").string());
    EXPECT_EQ(read_text(data / "lorecask-mcp.json"),
              "{\n  \"mcpServers\": {\n    \"lorecask\": {\n      \"args\": [\n        \"mcp\",\n        \"--db\",\n        \"" +
                  (data / "memory.db").string() + "\"\n      ],\n      \"command\": \"" + executable.string() + "\"\n    }\n  }\n}");

    // Two ways of writing one local folder: one store key, one file, rewritten.
    const ProjectRef project{"/srv/App/", LocalTarget{}};
    const auto key = project_memory::store_key(project);
    const auto entry = project_memory::mcp_server_entry(data / "fresh", std::nullopt, project, program);
    const auto file = data / "fresh" / ("project-memory-" + key + ".json");
    ASSERT_EQ(entry, file.string());
    EXPECT_EQ(project_memory::mcp_server_entry(data / "fresh", std::nullopt, {"/SRV/app", LocalTarget{}}, program), entry);
    EXPECT_EQ(read_text(file),
              "{\n  \"mcpServers\": {\n    \"tbk_project_memory\": {\n      \"args\": [\n        \"project-mcp\",\n"
              "        \"--db\",\n        \"" +
                  project_memory::store_db_path(data / "fresh", key).string() + "\"\n      ],\n      \"command\": \"" +
                  executable.string() + "\"\n    }\n  }\n}");
    // The store exists before any agent can ask for it.
    EXPECT_TRUE(std::filesystem::exists(project_memory::store_db_path(data / "fresh", key)));

    // Without the program nothing is written.
    TempFolder other;
    EXPECT_EQ(memory::mcp::write_server_config(other.path(), std::nullopt, other.path()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(other.path() / "lorecask-mcp.json"));
}

TEST(MemoryServerEntries, PathTextIsEscapedAndInvalidUtf8Replaced)
{
    const auto text = memory::mcp::server_config_text("lorecask", "mcp", "/data/a\"b\\c/memory.db", "/bin/\xff/lorecask_mcp");
    EXPECT_NE(text.find(R"("/data/a\"b\\c/memory.db")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"/bin/\xEF\xBF\xBD/lorecask_mcp\""), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with('\n'));
}
