// MCP wiring of an agent launch: the MCP servers the user registered are handed to the agent
// through its own configuration mechanism (a configuration file passed under "mcpConfig" for
// Claude, configuration overrides under "config" and environment pairs under "env" for Codex).
// Wiring only adds to the launch's option values; it never fails a launch and reports its
// problems on standard error. Depends on core.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::mcp_wiring {

/// One enabled server of the registry as wiring reads it.
struct WiredServer {
    std::string name;
    std::string transport; ///< "stdio", "http" or "sse".
    std::string command;
    std::vector<std::string> args;             ///< Empty when args_json is not a list of texts.
    std::map<std::string, std::string> env;    ///< Empty when env_json is not an object of texts.
    std::string url;
    std::optional<std::string> token;          ///< Absent when NULL or blank; as stored until open_tokens.
};

/// What one wiring step adds to the option values.
struct WireOutcome {
    enum class Kind {
        AddOne,      ///< One text under `key`.
        AddMany,     ///< Several texts under `key`, in order.
        Handled,     ///< Nothing to add; the servers were handed over otherwise.
        Unsupported, ///< Not wired for this provider, or a file could not be written.
    };
    Kind kind = Kind::Unsupported;
    std::string key;
    std::vector<std::string> texts;
};

using EnvPair = std::pair<std::string, std::string>;

/// A TOML basic string: backslashes and double quotes escaped, in double quotes. Pure.
std::string toml_quote(std::string_view text);

/// An environment-name part: ASCII letters upper-cased, digits kept, anything else "_". Pure.
std::string env_ident(std::string_view text);

/// Adds `text` to the list option `key` of `options` (null becomes an object): a text value is
/// read as its trimmed non-empty lines, a list is kept, anything else is empty; a text already
/// there changes nothing (the value keeps its form); otherwise the option becomes the list with
/// `text` appended. Pure.
void push_option(Json& options, const std::string& key, const std::string& text);

/// Applies one outcome: its texts with push_option, then, when there are pairs, merges them into
/// "env" as an object of texts (a text value's KEY=value lines taken over first). Unsupported
/// changes nothing and answers false. Pure.
bool put_env(Json& options, const WireOutcome& outcome, const std::vector<EnvPair>& pairs);

/// The enabled servers that are global or (when `project_id` is given) the project's: global
/// ones first, then each group by name. The error is the database's text.
Result<std::vector<WiredServer>> read_enabled_servers(sqlite3* db, const std::optional<std::string>& project_id);

/// Codex override texts and environment pairs for `servers`, in their order. Pure.
std::pair<std::vector<std::string>, std::vector<EnvPair>> codex_overrides(const std::vector<WiredServer>& servers);

/// The content of custom-mcp.json for Claude: {"mcpServers": {name: entry}}, keys in byte
/// order, a later server replacing an earlier one of the same name. Pure.
Json claude_config(const std::vector<WiredServer>& servers);

/// Opens the stored (protected) tokens of `servers` with `secrets`. A token that cannot be opened
/// is dropped, and its server goes without it, with an "mcp: ..." line that names the server.
void open_tokens(std::vector<WiredServer>& servers, platform::SecretStore& secrets);

/// Wires the registry's enabled servers for a launch of `provider` into `options`, their tokens
/// opened with `secrets`. Returns whether the Obsidian bridge was handed to the agent. Never
/// fails; prints "mcp: ..." lines. Thread: any; takes the registry lock for the query only.
bool wire_agent(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                platform::SecretStore& secrets, std::string_view provider,
                const std::optional<std::string>& project_id, Json& options);

} // namespace tbk::mcp_wiring
