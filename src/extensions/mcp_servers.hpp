// The MCP servers the user registered, globally or for one project, kept in projects.db beside
// the project registry. This module owns the mcp_servers table: the checks of a server as the
// page sends it, the writes (each confined to the calling project's scope), the listing the page
// shows (never a token: `hasToken` stands in for it), and the shallow probe of one server. Tokens
// are stored protected (platform/secret_store) and opened only for the probe and the agents.
// Depends on core and platform/secret_store.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_store.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::mcp_servers {

/// Creates the mcp_servers table and its unique (scope, name) index when missing. Needs the
/// `projects` table, which its rows reference. The error is SQLite's text.
Result<void> create_table(sqlite3* db);

/// A server as the page edits it (`input` of mcp_upsert). Unknown keys are ignored; null counts
/// as absent for `id` and `token`.
struct ServerInput {
    std::optional<std::int64_t> id;           ///< Absent: a new server.
    bool global = false;
    std::string name;                         ///< Required.
    std::string transport;                    ///< Required.
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> token;         ///< Absent: keep the stored one.
    bool enabled = true;
};
Result<void> decode(const Json& value, ServerInput& out);

/// One row as every registry command lists it; the token itself never leaves.
struct ServerView {
    std::int64_t id = 0;
    bool global = false;
    std::string name;
    std::string transport;
    std::string command;
    std::vector<std::string> args;          ///< Empty when args_json is not a list of texts.
    std::map<std::string, std::string> env; ///< Empty when env_json is not an object of texts.
    std::string url;
    bool hasToken = false;
    bool enabled = false;
};
Json encode(const ServerView& view);

/// The columns of a checked server, ready to store.
struct CheckedServer {
    std::string name;      ///< Trimmed.
    std::string transport; ///< "stdio", "http" or "sse".
    std::string command;   ///< Trimmed; empty unless stdio.
    std::string args_json;
    std::string env_json;
    std::string url;       ///< Trimmed; empty for stdio.
};

/// The checks of a server before it is written, in order: name (1 to 64 bytes after trimming,
/// ASCII letters, digits, "-" and "_", none of the names the program hands to agents itself),
/// transport, the command of a stdio server, the address of an http or sse one (http or https,
/// a host, plain http to a loopback host only and without user information). The error is the
/// text the page shows. Pure.
Result<CheckedServer> check_server(const ServerInput& input);

/// What a write does with the stored token.
struct TokenChange {
    bool replace = false;              ///< False: keep the stored token (an insert stores none).
    std::optional<std::string> stored; ///< The protected token, or none to clear it.
};

/// The token change of `given` (the input's token): absent keeps the stored one, blank clears
/// it, anything else is trimmed and protected with `secrets`. The error is the store's text.
Result<TokenChange> token_change(const std::optional<std::string>& given, platform::SecretStore& secrets);

/// Inserts (no `id`) or updates the row `id` of the scope of `project_id` (a row that is neither
/// global nor the project's is left alone, as is an id that names no row): the server's columns,
/// `enabled`, the scope (`global`, else the project) and the token as `token` says. A name taken
/// in the destination scope is "un serveur « name » existe déjà dans cette portée"; any other
/// failure is SQLite's text.
Result<void> write_server(sqlite3* db, const std::string& project_id, std::optional<std::int64_t> id, bool global,
                          const CheckedServer& server, bool enabled, const TokenChange& token, std::int64_t now);

/// Deletes the row `id` when it is global or the project's. SQLite's text on failure.
Result<void> delete_server(sqlite3* db, const std::string& project_id, std::int64_t id);

/// Sets `enabled` and `updated_at` of the row `id` when it is global or the project's.
Result<void> set_enabled(sqlite3* db, const std::string& project_id, std::int64_t id, bool enabled, std::int64_t now);

/// The global servers, then the project's, each group by name in byte order. The first row that
/// cannot be read ends the listing with SQLite's text.
Result<std::vector<ServerView>> list_servers(sqlite3* db, const std::string& project_id);

/// What the probe reads of one row.
struct ProbeTarget {
    std::string transport;
    std::string command;
    std::string url;
    std::optional<std::string> token; ///< As stored (protected).
};

/// The row `id` when it is global or the project's; otherwise "Query returned no rows".
Result<ProbeTarget> read_probe_target(sqlite3* db, const std::string& project_id, std::int64_t id);

/// Whether `command` names something that exists: a path (with a "/") is tested as it is; a bare
/// name is looked for in each folder of PATH (split on ":", empty entries skipped). A file or a
/// folder counts. Reads the environment and the file system.
bool find_on_path(std::string_view command);

/// `text` with every occurrence of `token` replaced by "***"; unchanged for no or an empty token.
std::string mask_token(std::string text, const std::optional<std::string>& token);

/// The outcome of a probe.
struct ProbeResult {
    bool reachable = false;
    std::optional<std::string> error; ///< None when reachable.
};
Json encode(const ProbeResult& result);

/// The compact JSON body of the `initialize` request the probe sends. Pure.
std::string initialize_body();

/// The time limit of an HTTP probe.
inline constexpr std::chrono::milliseconds probe_limit{5000};

/// Probes a server: a stdio one by looking its command up (find_on_path), an http or sse one by
/// one POST of `initialize` (`token`, the unprotected token, as a bearer when not blank), judged
/// by the status alone, within `limit`. Failures are results; no error text holds the token.
/// Thread: any; blocks for the request.
ProbeResult probe(const ProbeTarget& target, const std::optional<std::string>& token,
                  std::chrono::milliseconds limit = probe_limit);

} // namespace tbk::mcp_servers
