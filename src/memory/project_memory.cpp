#include "memory/project_memory.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "extensions/mcp_servers.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <sodium.h>
#include <string_view>

namespace tbk::project_memory {

namespace {

// foreign_keys is a connection setting, not a file one, so it belongs to every open. There are
// no indexes besides those the keys and UNIQUE constraints imply. catalog_operations.project_id
// deliberately has no foreign key, and its provider no CHECK. The schema_meta row is rewritten
// on every open.
constexpr const char* schema_script = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS schema_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
    id             TEXT PRIMARY KEY,
    canonical_key  TEXT NOT NULL UNIQUE,
    path           TEXT NOT NULL,
    target_json    TEXT NOT NULL,
    display_name   TEXT NOT NULL,
    store_key      TEXT NOT NULL UNIQUE,
    created_at     INTEGER NOT NULL,
    last_opened_at INTEGER NOT NULL,
    archived_at    INTEGER
);
CREATE TABLE IF NOT EXISTS project_settings (
    project_id       TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    inject_enabled   INTEGER NOT NULL DEFAULT 1,
    inject_top_k     INTEGER NOT NULL DEFAULT 8,
    wire_mcp_enabled INTEGER NOT NULL DEFAULT 1,
    auto_distill     INTEGER NOT NULL DEFAULT 0,
    obsidian_enabled INTEGER NOT NULL DEFAULT 0,
    obsidian_scheme  TEXT NOT NULL DEFAULT 'http',
    obsidian_host    TEXT NOT NULL DEFAULT '127.0.0.1',
    obsidian_port    INTEGER NOT NULL DEFAULT 27123,
    obsidian_token   TEXT,
    updated_at       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_installations (
    id              TEXT PRIMARY KEY,
    project_id      TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    provider        TEXT NOT NULL CHECK(provider IN ('codex','claude')),
    agent_slug      TEXT NOT NULL,
    version         TEXT NOT NULL,
    skill_name      TEXT NOT NULL,
    relative_path   TEXT NOT NULL,
    manifest_sha256 TEXT NOT NULL,
    archive_sha256  TEXT NOT NULL,
    installed_at    INTEGER NOT NULL,
    updated_at      INTEGER NOT NULL,
    UNIQUE(project_id,provider,skill_name)
);
CREATE TABLE IF NOT EXISTS catalog_installation_files (
    installation_id TEXT NOT NULL REFERENCES catalog_installations(id) ON DELETE CASCADE,
    relative_path   TEXT NOT NULL,
    sha256          TEXT NOT NULL,
    executable      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(installation_id,relative_path)
);
CREATE TABLE IF NOT EXISTS catalog_operations (
    id               TEXT PRIMARY KEY,
    project_id       TEXT NOT NULL,
    provider         TEXT NOT NULL,
    state            TEXT NOT NULL,
    staging_path     TEXT,
    backup_path      TEXT,
    destination_path TEXT,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL
);
INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('schema', 'project-memory-v1');
)sql";

struct AddedColumn {
    std::string_view name;
    std::string_view declaration;
};

// The Obsidian bridge settings came after the first registries; order matters, it fixes the
// column order of migrated files.
constexpr std::array<AddedColumn, 5> obsidian_columns{{
    {"obsidian_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"obsidian_scheme", "TEXT NOT NULL DEFAULT 'http'"},
    {"obsidian_host", "TEXT NOT NULL DEFAULT '127.0.0.1'"},
    {"obsidian_port", "INTEGER NOT NULL DEFAULT 27123"},
    {"obsidian_token", "TEXT"},
}};

Result<bool> has_settings_column(sqlite3* db, std::string_view name)
{
    auto statement =
        TRY(sqlite::Statement::prepare(db, "SELECT 1 FROM pragma_table_info('project_settings') WHERE name=?1"));
    statement.bind(1, name);
    return statement.step();
}

Result<void> apply_schema(sqlite3* db)
{
    TRY_VOID(sqlite::exec(db, schema_script));
    TRY_VOID(migrate_registry(db));
    return mcp_servers::create_table(db);
}

} // namespace

Result<void> migrate_registry(sqlite3* db)
{
    for (const auto& column : obsidian_columns) {
        const bool present = TRY(has_settings_column(db, column.name));
        if (present) continue;
        TRY_VOID(sqlite::exec(
            db, fmt::format("ALTER TABLE project_settings ADD COLUMN {} {};", column.name, column.declaration)));
    }
    bool has_destination = false;
    {
        auto detection = TRY(sqlite::Statement::prepare(
            db, "SELECT 1 FROM pragma_table_info('catalog_operations') WHERE name='destination_path'"));
        has_destination = TRY(detection.step());
    }
    if (!has_destination)
        TRY_VOID(sqlite::exec(db, "ALTER TABLE catalog_operations ADD COLUMN destination_path TEXT;"));
    return {};
}

Result<sqlite::Database> open_registry(const std::filesystem::path& data_root)
{
    TRY_VOID(create_folder(data_root));
    return sqlite::open_database((data_root / "projects.db").string(), apply_schema, sqlite::Journal::Wal);
}

Result<sqlite::Database> open_registry_in_memory()
{
    return sqlite::open_database(":memory:", apply_schema, sqlite::Journal::Default);
}

std::string canonical_key(const ProjectRef& project)
{
    std::string path(trim_white_space(project.path));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (const auto* wsl = std::get_if<WslTarget>(&project.target)) {
        const auto first = path.find_first_not_of('/');
        const auto last = path.find_last_not_of('/');
        const auto inner = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
        return "wsl://" + std::string(trim_white_space(wsl->distro)) + "/" + inner;
    }
    for (auto& character : path)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    while (!path.empty() && path.back() == '/') path.pop_back();
    return "local://" + path;
}

std::string project_id_for_key(std::string_view key)
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string out = "project_";
    for (const auto byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

std::string project_id(const ProjectRef& project)
{
    return project_id_for_key(canonical_key(project));
}

} // namespace tbk::project_memory
