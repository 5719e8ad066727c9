// The MCP servers the user registered, globally or for one project, kept in projects.db beside
// the project registry. This module owns the mcp_servers table. Depends on core/sqlite.
#pragma once

#include "core/result.hpp"

struct sqlite3;

namespace tbk::mcp_servers {

/// Creates the mcp_servers table and its unique (scope, name) index when missing. Needs the
/// `projects` table, which its rows reference. The error is SQLite's text.
Result<void> create_table(sqlite3* db);

} // namespace tbk::mcp_servers
