#include "memory/project_memory.hpp"

#include "core/digest.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/workspace.hpp"
#include "extensions/agent_catalog.hpp"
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
    std::ranges::replace(path, '\\', '/');
    if (const auto* wsl = std::get_if<WslTarget>(&project.target)) {
        const auto first = path.find_first_not_of('/');
        const auto inner = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') + 1 - first);
        return fmt::format("wsl://{}/{}", trim_white_space(wsl->distro), inner);
    }
    for (auto& character : path)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    while (path.ends_with('/')) path.pop_back();
    return "local://" + path;
}

std::string project_id_for_key(std::string_view key)
{
    return "project_" + sha256_hex(key);
}

std::string project_id(const ProjectRef& project)
{
    return project_id_for_key(canonical_key(project));
}

std::string store_key(const ProjectRef& project)
{
    return sha256_hex(canonical_key(project));
}

Json encode(const ProjectRecord& record)
{
    Json json = Json::object();
    json["id"] = record.id;
    json["canonicalKey"] = record.canonicalKey;
    json["path"] = record.path;
    json["target"] = encode(record.target);
    json["displayName"] = record.displayName;
    json["storeKey"] = record.storeKey;
    json["createdAt"] = record.createdAt;
    json["lastOpenedAt"] = record.lastOpenedAt;
    return json;
}

namespace {

constexpr const char* record_columns =
    "SELECT id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at FROM projects";

/// A text column; another storage type (NULL included) is the read's failure.
Result<std::string> text_column(const sqlite::Statement& row, int index, std::string_view name)
{
    if (!row.column_is_text(index)) return fail(fmt::format("Invalid column type at index: {}, name: {}", index, name));
    return row.column_text(index).value_or("");
}

Result<std::int64_t> integer_column(const sqlite::Statement& row, int index, std::string_view name)
{
    if (!row.column_is_integer(index)) return fail(fmt::format("Invalid column type at index: {}, name: {}", index, name));
    return row.column_int(index);
}

Target target_from_stored(std::string_view text)
{
    Target target;
    const auto parsed = parse_json(text);
    if (!parsed || !decode(*parsed, target)) return Target{LocalTarget{}};
    return target;
}

} // namespace

Result<ProjectRecord> project_record_from_row(const sqlite::Statement& row)
{
    ProjectRecord record;
    record.id = TRY(text_column(row, 0, "id"));
    record.canonicalKey = TRY(text_column(row, 1, "canonical_key"));
    record.path = TRY(text_column(row, 2, "path"));
    record.target = target_from_stored(TRY(text_column(row, 3, "target_json")));
    record.displayName = TRY(text_column(row, 4, "display_name"));
    record.storeKey = TRY(text_column(row, 5, "store_key"));
    record.createdAt = TRY(integer_column(row, 6, "created_at"));
    record.lastOpenedAt = TRY(integer_column(row, 7, "last_opened_at"));
    return record;
}

Result<ProjectRecord> query_project_by_key(sqlite::Statement& statement, std::string_view key)
{
    statement.reset();
    statement.bind(1, key);
    if (!TRY(statement.step())) return fail("Query returned no rows");
    return project_record_from_row(statement);
}

Result<ProjectRecord> ensure_project(Guarded<sqlite::Database>& registry, const ProjectRef& project)
{
    if (trim_white_space(project.path).empty()) return fail("chemin de projet vide");
    const auto key = canonical_key(project);
    const auto digest = sha256_hex(key);
    const auto id = "project_" + digest;
    const auto now = now_ms();
    const auto target_json = to_compact_json(encode(project.target));
    const auto display_name = workspace::display_name(project.path);

    return with_registry(registry, [&](sqlite3* db) -> Result<ProjectRecord> {
        auto insert = TRY(sqlite::Statement::prepare(
            db, "INSERT OR IGNORE INTO projects(id, canonical_key, path, target_json, display_name, store_key, "
                "created_at, last_opened_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
        insert.bind(1, id).bind(2, key).bind(3, project.path).bind(4, target_json).bind(5, display_name).bind(6, digest).bind(7, now);
        TRY_VOID(insert.run());
        auto update = TRY(sqlite::Statement::prepare(
            db, "UPDATE projects SET path=?1, target_json=?2, display_name=?3, last_opened_at=?4 WHERE canonical_key=?5"));
        update.bind(1, project.path).bind(2, target_json).bind(3, display_name).bind(4, now).bind(5, key);
        TRY_VOID(update.run());
        auto settings = TRY(sqlite::Statement::prepare(
            db, "INSERT OR IGNORE INTO project_settings(project_id, updated_at) VALUES (?1, ?2)"));
        settings.bind(1, id).bind(2, now);
        TRY_VOID(settings.run());
        auto select = TRY(sqlite::Statement::prepare(db, fmt::format("{} WHERE canonical_key=?1", record_columns)));
        return query_project_by_key(select, key);
    });
}

Result<std::vector<ProjectRecord>> list_projects(Guarded<sqlite::Database>& registry)
{
    return with_registry(registry, [&](sqlite3* db) -> Result<std::vector<ProjectRecord>> {
        auto select = TRY(sqlite::Statement::prepare(
            db, fmt::format("{} WHERE archived_at IS NULL ORDER BY last_opened_at DESC", record_columns)));
        std::vector<ProjectRecord> records;
        while (TRY(select.step())) records.push_back(TRY(project_record_from_row(select)));
        return records;
    });
}

} // namespace tbk::project_memory
