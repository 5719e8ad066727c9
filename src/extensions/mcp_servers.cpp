#include "extensions/mcp_servers.hpp"

#include "core/sqlite.hpp"

namespace tbk::mcp_servers {

namespace {

// A NULL project_id is a global server. The index compares IFNULL(project_id, ''), because a
// UNIQUE constraint treats NULLs as distinct and would let two global servers share a name.
constexpr const char* table_sql = R"sql(
CREATE TABLE IF NOT EXISTS mcp_servers (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    transport  TEXT NOT NULL CHECK(transport IN ('stdio','http','sse')),
    command    TEXT NOT NULL DEFAULT '',
    args_json  TEXT NOT NULL DEFAULT '[]',
    env_json   TEXT NOT NULL DEFAULT '{}',
    url        TEXT NOT NULL DEFAULT '',
    token      TEXT,
    enabled    INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS mcp_servers_scope_name ON mcp_servers(IFNULL(project_id,''), name);
)sql";

} // namespace

Result<void> create_table(sqlite3* db)
{
    return sqlite::exec(db, table_sql);
}

} // namespace tbk::mcp_servers
