#include "memory/project_store.hpp"

#include "core/files.hpp"
#include "core/workspace.hpp"
#include "memory/inject.hpp"
#include "memory/mcp_entries.hpp"
#include "memory/project_block.hpp"
#include "platform/host_paths.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace tbk::project_memory {

namespace {

// Every statement is IF NOT EXISTS or OR REPLACE: the script runs on every open, on new and
// old stores alike. foreign_keys is a connection setting and belongs to every open.
constexpr const char* store_schema_script = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS schema_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS facts (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    kind              TEXT NOT NULL,
    content           TEXT NOT NULL,
    status            TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','approved','rejected','stale')),
    source_agent      TEXT,
    source_session_id TEXT,
    source_ref        TEXT,
    source_digest     TEXT,
    confidence        REAL,
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL,
    deleted_at        INTEGER
);
CREATE INDEX IF NOT EXISTS idx_facts_status ON facts(status, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_facts_digest ON facts(source_digest) WHERE source_digest IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS facts_fts USING fts5(content, content='facts', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS facts_ai AFTER INSERT ON facts BEGIN
    INSERT INTO facts_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS facts_ad AFTER DELETE ON facts BEGIN
    INSERT INTO facts_fts(facts_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS facts_au AFTER UPDATE OF content ON facts BEGIN
    INSERT INTO facts_fts(facts_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO facts_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE IF NOT EXISTS fact_links (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    from_fact_id INTEGER NOT NULL REFERENCES facts(id) ON DELETE CASCADE,
    to_fact_id   INTEGER NOT NULL REFERENCES facts(id) ON DELETE CASCADE,
    relation     TEXT NOT NULL CHECK(relation IN ('references','supersedes','contradicts')),
    status       TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','approved','rejected','stale')),
    reason       TEXT,
    source_agent TEXT,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL,
    UNIQUE(from_fact_id,to_fact_id,relation)
);
CREATE INDEX IF NOT EXISTS idx_fact_links_from ON fact_links(from_fact_id, status);
CREATE INDEX IF NOT EXISTS idx_fact_links_to ON fact_links(to_fact_id, status);
CREATE TABLE IF NOT EXISTS fact_evidence (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    fact_id     INTEGER NOT NULL REFERENCES facts(id) ON DELETE CASCADE,
    source_type TEXT NOT NULL,
    source_ref  TEXT NOT NULL,
    excerpt     TEXT,
    observed_at INTEGER,
    created_at  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kb_chunks (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    source_ref     TEXT NOT NULL,
    session_id     TEXT,
    kind           TEXT NOT NULL,
    content        TEXT NOT NULL,
    content_digest TEXT,
    created_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kb_chunks_source ON kb_chunks(source_ref);
CREATE UNIQUE INDEX IF NOT EXISTS idx_kb_chunks_source_unique ON kb_chunks(source_ref);
CREATE VIRTUAL TABLE IF NOT EXISTS kb_fts USING fts5(content, content='kb_chunks', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS kb_chunks_ai AFTER INSERT ON kb_chunks BEGIN
    INSERT INTO kb_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS kb_chunks_ad AFTER DELETE ON kb_chunks BEGIN
    INSERT INTO kb_fts(kb_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS kb_chunks_au AFTER UPDATE OF content ON kb_chunks BEGIN
    INSERT INTO kb_fts(kb_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO kb_fts(rowid, content) VALUES (new.id, new.content);
END;
INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('schema', 'project-memory-v1');
)sql";

Result<void> apply_store_schema(sqlite3* db)
{
    TRY_VOID(sqlite::exec(db, store_schema_script));
    // Stores made before file excerpts had digests lack the column; on the others this fails,
    // which is expected. The rebuilds make the indexes match their tables even after a writer
    // that bypassed the triggers.
    (void)sqlite::exec(db, "ALTER TABLE kb_chunks ADD COLUMN content_digest TEXT");
    (void)sqlite::exec(db, "INSERT INTO facts_fts(facts_fts) VALUES('rebuild')");
    (void)sqlite::exec(db, "INSERT INTO kb_fts(kb_fts) VALUES('rebuild')");
    return {};
}

bool is_hex_digit(char character)
{
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

} // namespace

bool is_store_key(std::string_view key)
{
    return key.size() == 64 && std::ranges::all_of(key, is_hex_digit);
}

std::filesystem::path store_db_path(const std::filesystem::path& data_root, std::string_view key)
{
    return data_root / "project-memory" / std::string(key) / "memory.db";
}

std::filesystem::path store_path_for_project(const std::filesystem::path& data_root, const ProjectRef& project)
{
    return store_db_path(data_root, store_key(project));
}

Result<sqlite::Database> open_store(const std::filesystem::path& data_root, std::string_view key)
{
    // Checked first: the key becomes a folder name, and nothing may be created for a bad one.
    if (!is_store_key(key)) return fail("clé de store projet invalide");
    const auto file = store_db_path(data_root, key);
    TRY_VOID(create_folder(file.parent_path()));
    return sqlite::open_database(file.string(), apply_store_schema, sqlite::Journal::Wal);
}

Result<OpenStore> open_store_for_project(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                         const ProjectRef& project)
{
    auto record = TRY(ensure_project(registry, project));
    auto db = TRY(open_store(data_root, record.storeKey));
    return OpenStore{std::move(record), std::move(db)};
}

Result<ProjectRecord> ensure_store(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                   const ProjectRef& project)
{
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    return std::move(opened.project);
}

Result<std::vector<ProjectFact>> facts_for_injection(const std::filesystem::path& data_root,
                                                     Guarded<sqlite::Database>& registry, const ProjectRef& project,
                                                     std::uint64_t top_k)
{
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    return search_facts(opened.db.get(), "", top_k);
}

Result<std::filesystem::path> project_instruction_file(const ProjectRef& project, std::string_view provider)
{
    const auto file = memory::inject::instruction_file_path(provider, std::filesystem::path(project.path));
    return platform::native_path(workspace::host_path(project.target, file.string()));
}

Result<void> inject_project_block(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                  const ProjectRef& project, std::string_view provider, std::uint64_t top_k,
                                  bool obsidian)
{
    const auto facts = TRY(facts_for_injection(data_root, registry, project, top_k));
    std::vector<BlockFact> listed;
    listed.reserve(facts.size());
    for (const auto& fact : facts) listed.push_back({fact.kind, fact.content});
    const auto file = TRY(project_instruction_file(project, provider));
    return inject_block(file, provider, listed, obsidian);
}

Result<void> remove_project_block(const ProjectRef& project, std::string_view provider)
{
    const auto file = TRY(project_instruction_file(project, provider));
    return remove_injected_block(file);
}

std::optional<std::string> mcp_server_entry(const std::filesystem::path& data_root,
                                            const std::optional<std::filesystem::path>& resource_folder,
                                            const ProjectRef& project,
                                            const std::optional<std::filesystem::path>& program_folder)
{
    const auto key = store_key(project);
    // The store exists before any agent can ask the server for it.
    if (!open_store(data_root, key)) return std::nullopt;
    const auto database = store_db_path(data_root, key);
    std::optional<std::filesystem::path> executable;
    const std::string name(memory::mcp::server_program_name);
    if (resource_folder && memory::mcp::is_executable_file(*resource_folder / name)) executable = *resource_folder / name;
    else if (program_folder && memory::mcp::is_executable_file(*program_folder / name)) executable = *program_folder / name;
    if (!executable) return std::nullopt;
    const auto file = data_root / fmt::format("project-memory-{}.json", key);
    if (!create_folder(data_root)) return std::nullopt;
    const auto text = memory::mcp::server_config_text("tbk_project_memory", "project-mcp", database, *executable);
    if (!write_file_atomically(file, text)) return std::nullopt;
    return file.string();
}

} // namespace tbk::project_memory
