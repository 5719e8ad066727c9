// MCP wiring of an agent launch: the memory servers, the MCP servers the user registered and the
// bridge to the project's notes vault are handed to the agent through its own configuration
// mechanism (configuration files passed under "mcpConfig" for Claude, configuration overrides
// under "config" and environment pairs under "env" for Codex, a plugin folder in the project for
// Antigravity). Wiring only adds to the launch's option values; it never fails a launch and
// reports its problems on standard error, never with a token in them. The files that carry
// tokens are private to their owner, and those of the data root belong to one launch alone.
// Depends on core, platform/secret_store and extensions/vault_link.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "extensions/vault_link.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>
#include <functional>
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

/// A TOML basic string: backslashes and double quotes escaped, line feed and carriage return as
/// \n and \r, every other control character (DEL included) as \uXXXX, in double quotes; so any
/// text gives one valid value on one line. Pure.
std::string toml_quote(std::string_view text);

/// Whether `name` can stand as one part of a dotted TOML key without quotes (1 or more ASCII
/// letters, digits, "-" and "_"): the only server names that Codex overrides can carry. Pure.
bool is_bare_key(std::string_view name);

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
/// is dropped, and its server goes without it, with an "mcp: ..." line that names the server; a
/// token blank once opened is dropped too.
void open_tokens(std::vector<WiredServer>& servers, platform::SecretStore& secrets);

/// The variable that carries the vault's key to the bridge.
inline constexpr std::string_view obsidian_token_variable = "TBK_OBSIDIAN_TOKEN";

/// The bridge program Antigravity starts with npx to reach the vault: one exact version, so
/// that every start runs the package that was checked, not whatever is newest that day.
inline constexpr std::string_view bridge_package = "mcp-remote@0.15.1";

/// The vault's MCP endpoint: "{scheme}://{host}:{port}/mcp/", "::1" in square brackets. Pure.
std::string bridge_address(const ObsidianConnection& connection);

/// The three Codex overrides of the bridge, named "obsidian": url, token variable, start-up
/// time limit. Pure.
std::vector<std::string> codex_bridge_overrides(std::string_view address);

/// The content of Claude's bridge file: {"mcpServers": {"obsidian": {"headers":
/// {"Authorization": "Bearer <token>"}, "type": "http", "url": address}}}. Pure.
Json claude_bridge_config(std::string_view address, std::string_view token);

/// The bridge entry of the Antigravity plugin: npx runs the pinned bridge package with the
/// address and an Authorization header that names the token variable, which "env" sets. Pure.
Json antigravity_bridge_entry(std::string_view address, std::string_view token);

/// `value` with the members of every object, at every depth, in ascending byte order. Pure.
Json sorted_keys(const Json& value);

/// The object under "mcpServers" of a configuration file's text (leading byte-order marks
/// skipped), or nothing when the text is not JSON or has no such object. Pure.
std::optional<Json> servers_of_config_text(std::string_view text);

/// The plugin folder of a project: <project>/.agents/plugins/tbk. Pure.
std::filesystem::path antigravity_plugin_folder(const std::filesystem::path& project_folder);

/// Writes the Antigravity plugin of the project and returns its mcp_config.json, or nothing (an
/// empty `servers` writes nothing). plugin.json ({"name": "tbk"}) is written only when missing;
/// mcp_config.json keeps the entries of its "mcpServers" object, takes `servers` over them (a
/// name given replaces the old entry) and loses any other top-level key. The file can hold the
/// vault's key: it is written readable by its owner only.
std::optional<std::filesystem::path> write_antigravity_plugin(const std::filesystem::path& project_folder,
                                                              const std::map<std::string, Json>& servers);

/// Takes the bridge entry that wiring wrote out of the plugin's mcp_config.json, so that a key
/// the user turned off or cleared does not stay in the project. An "obsidian" entry that does
/// not carry the token variable is the user's own and stays; a file that does not parse is left
/// alone. Returns whether an entry was removed.
bool forget_antigravity_bridge(const std::filesystem::path& project_folder);

/// The name of a per-launch file of the data root: `stem`, "-", the launch id (every character
/// other than an ASCII letter, digit, "-" or "_" as "_", at most 64 of them), "-", a number that
/// no other launch of any running program shares, ".json". Thread: any.
std::string launch_file_name(std::string_view stem, std::string_view launch_id);

/// Removes what launches left in the data root (a crash does not run the end of a session):
/// the per-launch configuration files, except those of a program that still runs, and the shared
/// ones of earlier versions, which held tokens. Returns how many files went. Run at start-up,
/// before any launch.
std::size_t remove_launch_leftovers(const std::filesystem::path& data_root);

/// What one launch asks of wiring.
struct WireRequest {
    std::filesystem::path data_root;
    std::string provider;
    std::string launch_id;
    /// The project id that selects the registry rows and the vault link.
    std::string project_id;
    /// The project folder as this program reaches it (the plugin goes there); nothing when it
    /// cannot be reached.
    std::optional<std::filesystem::path> project_folder;
    /// The memory wiring setting (`wireMcpEnabled`).
    bool memory_servers = false;
    /// Writes the memory servers' configuration files and returns the paths written, the global
    /// memory's first; called only when the memory servers are wired for this provider.
    std::function<std::vector<std::string>()> write_memory_files;
};

/// What a launch got.
struct WireResult {
    bool obsidian = false; ///< The vault bridge was handed over.
    /// The data-root files written for this launch alone: the launch removes them when its
    /// session ends (or does not start).
    std::vector<std::filesystem::path> launch_files;
};

/// Wires the memory servers, the registry's enabled servers (global, then the project's; their
/// tokens opened with `secrets`) and the vault bridge for one launch into `options`. Never
/// fails; prints "mcp: ..." and "obsidian: ..." lines. Thread: any; takes the registry lock for
/// its reads only and holds no lock while it writes files.
WireResult wire_agent(const WireRequest& request, Guarded<sqlite::Database>& registry,
                      platform::SecretStore& secrets, Json& options);

} // namespace tbk::mcp_wiring
