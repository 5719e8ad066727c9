// The link of a project to the user's notes vault: the vault's Local REST API plugin listens on
// this machine, and its MCP endpoint ("/mcp/") is what the agents receive as the Obsidian bridge.
// The link's settings live in the project's project_settings row of projects.db; its API key is
// stored protected (platform/secret_store) and never leaves through a view. Also the loopback-host
// rule shared with the MCP server registry. Depends on core and platform/secret_store.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"
#include "platform/secret_store.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tbk::mcp_wiring {

/// Trims, strips "[" and "]" from both ends and lower-cases the ASCII letters; "localhost",
/// "127.0.0.1" and "::1" pass, anything else is "hôte refusé : seule la boucle locale est
/// autorisée". Pure.
Result<std::string> check_loopback_host(std::string_view host);

/// Trimmed and lower-cased: "http" or "https", else "schéma invalide : http ou https". Pure.
Result<std::string> check_scheme(std::string_view scheme);

/// The port, unless it is 0 ("port invalide"). Pure.
Result<std::uint16_t> check_port(std::uint16_t port);

/// Whether the project is a local folder holding a ".obsidian" folder (a WSL project: false,
/// without looking).
bool vault_detected(const ProjectRef& project);

/// `text` with every occurrence of `key` replaced by "***"; unchanged for an empty key. Pure.
std::string mask_token(std::string text, std::string_view key);

/// The link's columns of a project_settings row.
struct ObsidianSettingsRow {
    bool enabled = false;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;           ///< Stored values below 1 read as 0, above 65535 as 65535.
    std::optional<std::string> token; ///< Unprotected.
    bool hasToken = false;            ///< The token is present and not blank.
};

/// Reads the link of `project_id` under the registry's lock. A poisoned lock or a registry that
/// start-up did not open is "verrou projects.db indisponible" (for the two writes below too); a
/// missing row is "Query returned no rows"; a stored key that cannot be opened is the secret
/// store's text; otherwise SQLite's text.
Result<ObsidianSettingsRow> load_obsidian_settings(Guarded<sqlite::Database>& registry,
                                                   platform::SecretStore& secrets, const std::string& project_id);

/// The `input` of obsidian_set_settings: `enabled` is required; absent (or null) members keep
/// the stored values.
struct ObsidianSettingsInput {
    bool enabled = false;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
};
Result<void> decode(const Json& value, ObsidianSettingsInput& out);

/// The view of a link: its settings, `hasToken` in place of the key, and `vaultDetected`.
Json settings_view(const ObsidianSettingsRow& row, bool vault_detected);

/// Checks `input` over the stored `current` row (scheme, then host, then port) and writes the
/// link: enabled, scheme, host and port normalised, `updated_at` = `now`, and the key (trimmed,
/// protected) only when one is given and not blank. A refused value writes nothing and is its
/// check's text; otherwise the error is the secret store's or SQLite's text.
Result<void> save_obsidian_settings(Guarded<sqlite::Database>& registry, platform::SecretStore& secrets,
                                    const std::string& project_id, const ObsidianSettingsRow& current,
                                    const ObsidianSettingsInput& input, std::int64_t now);

/// Forgets the key and turns the link off; scheme, host and port stay.
Result<void> clear_obsidian_token(Guarded<sqlite::Database>& registry, const std::string& project_id, std::int64_t now);

/// A usable link.
struct ObsidianConnection {
    std::string scheme;  ///< "http" or "https".
    std::string host;    ///< "localhost", "127.0.0.1" or "::1".
    std::uint16_t port = 0;
    std::string token;   ///< Unprotected, not blank.
};

/// "{scheme}://{host}:{port}" followed by `path`, the host "::1" in square brackets. Pure.
std::string vault_address(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view path);

/// The link of `project_id` when it is on, has a key and passes the checks; nothing otherwise
/// (any failure included, silently). Thread: any; takes the registry's lock to read.
std::optional<ObsidianConnection> obsidian_connection(Guarded<sqlite::Database>& registry,
                                                      platform::SecretStore& secrets, const std::string& project_id);

/// The outcome of a vault probe.
struct ObsidianProbeResult {
    bool configured = false;
    bool reachable = false;
    bool authenticated = false;
    std::optional<std::string> error;
};
Json encode(const ObsidianProbeResult& result);

/// The time limit of the vault probe.
inline constexpr std::chrono::milliseconds vault_probe_limit{3000};

/// Probes the link of `row`: nothing is sent without a key; otherwise the scheme, host and port
/// must pass their checks (a refusal is the error) and one GET of "/" with the key as a bearer is
/// judged (any answer: reachable; 2xx whose body does not say "authenticated": false:
/// authenticated). No error text holds the key. Thread: any; blocks for the request.
Result<ObsidianProbeResult> probe_vault(const ObsidianSettingsRow& row,
                                        std::chrono::milliseconds limit = vault_probe_limit);

} // namespace tbk::mcp_wiring
