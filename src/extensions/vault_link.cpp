#include "extensions/vault_link.hpp"

#include "core/http_client.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <utility>

namespace tbk::mcp_wiring {

namespace {

std::string lowered_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& character : lowered)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return lowered;
}

std::uint16_t clamped_port(std::int64_t stored)
{
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(stored, 0, 65535));
}

Result<ObsidianSettingsRow> read_settings_row(sqlite3* db, platform::SecretStore& secrets, const std::string& project_id)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT obsidian_enabled, obsidian_scheme, obsidian_host, obsidian_port, obsidian_token "
            "FROM project_settings WHERE project_id = ?1"));
    statement.bind(1, project_id);
    if (!TRY(statement.step())) return fail("Query returned no rows");
    ObsidianSettingsRow row;
    row.enabled = statement.column_int(0) != 0;
    row.scheme = statement.column_text(1).value_or("");
    row.host = statement.column_text(2).value_or("");
    row.port = clamped_port(statement.column_int(3));
    if (const auto stored = statement.column_text(4)) row.token = TRY(secrets.unprotect(*stored));
    row.hasToken = row.token && !trim_white_space(*row.token).empty();
    return row;
}

/// Runs `action` (sqlite3* to a Result) on the open registry under its lock. A lock that an
/// earlier holder left by an exception, or a registry that start-up did not open, is "verrou
/// projects.db indisponible", and `action` does not run.
template <class Action>
auto on_registry(Guarded<sqlite::Database>& registry, Action&& action) -> decltype(action(std::declval<sqlite3*>()))
{
    using Answer = decltype(action(std::declval<sqlite3*>()));
    constexpr auto unavailable = "verrou projects.db indisponible";
    auto answer = registry.try_with([&](sqlite::Database& db) -> Answer {
        if (!db) return fail(unavailable);
        return action(db.get());
    });
    if (!answer) return fail(unavailable);
    return std::move(*answer);
}

} // namespace

Result<std::string> check_loopback_host(std::string_view host)
{
    auto trimmed = trim_white_space(host);
    while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
    auto normalised = lowered_ascii(trimmed);
    if (normalised == "localhost" || normalised == "127.0.0.1" || normalised == "::1") return normalised;
    return fail("hôte refusé : seule la boucle locale est autorisée");
}

Result<std::string> check_scheme(std::string_view scheme)
{
    auto normalised = lowered_ascii(trim_white_space(scheme));
    if (normalised == "http" || normalised == "https") return normalised;
    return fail("schéma invalide : http ou https");
}

Result<std::uint16_t> check_port(std::uint16_t port)
{
    if (port == 0) return fail("port invalide");
    return port;
}

bool vault_detected(const ProjectRef& project)
{
    if (!std::holds_alternative<LocalTarget>(project.target)) return false;
    std::error_code ignored;
    return std::filesystem::is_directory(std::filesystem::path(project.path) / ".obsidian", ignored);
}

std::string mask_token(std::string text, std::string_view key)
{
    if (key.empty()) return text;
    replace_all(text, key, "***");
    return text;
}

Result<ObsidianSettingsRow> load_obsidian_settings(Guarded<sqlite::Database>& registry,
                                                   platform::SecretStore& secrets, const std::string& project_id)
{
    return on_registry(registry, [&](sqlite3* db) { return read_settings_row(db, secrets, project_id); });
}

Result<void> decode(const Json& value, ObsidianSettingsInput& out)
{
    auto reader = TRY(FieldReader::of(value, "struct ObsidianSettingsInput"));
    TRY_VOID(reader.required("enabled", out.enabled));
    TRY_VOID(reader.field("scheme", out.scheme));
    TRY_VOID(reader.field("host", out.host));
    TRY_VOID(reader.field("port", out.port));
    TRY_VOID(reader.field("token", out.token));
    return reader.finish();
}

Json settings_view(const ObsidianSettingsRow& row, bool vault_detected)
{
    Json view = Json::object();
    view["enabled"] = row.enabled;
    view["scheme"] = row.scheme;
    view["host"] = row.host;
    view["port"] = row.port;
    view["hasToken"] = row.hasToken;
    view["vaultDetected"] = vault_detected;
    return view;
}

Result<void> save_obsidian_settings(Guarded<sqlite::Database>& registry, platform::SecretStore& secrets,
                                    const std::string& project_id, const ObsidianSettingsRow& current,
                                    const ObsidianSettingsInput& input, std::int64_t now)
{
    const auto scheme = TRY(check_scheme(input.scheme.value_or(current.scheme)));
    const auto host = TRY(check_loopback_host(input.host.value_or(current.host)));
    const auto port = TRY(check_port(input.port.value_or(current.port)));
    std::optional<std::string> protected_key;
    if (input.token) {
        if (const auto key = trim_white_space(*input.token); !key.empty()) protected_key = TRY(secrets.protect(key));
    }
    return on_registry(registry, [&](sqlite3* db) -> Result<void> {
        auto update = TRY(sqlite::Statement::prepare(
            db, protected_key
                    ? "UPDATE project_settings SET obsidian_enabled = ?1, obsidian_scheme = ?2, obsidian_host = ?3, "
                      "obsidian_port = ?4, updated_at = ?5, obsidian_token = ?7 WHERE project_id = ?6"
                    : "UPDATE project_settings SET obsidian_enabled = ?1, obsidian_scheme = ?2, obsidian_host = ?3, "
                      "obsidian_port = ?4, updated_at = ?5 WHERE project_id = ?6"));
        update.bind(1, std::int64_t{input.enabled ? 1 : 0}).bind(2, scheme).bind(3, host);
        update.bind(4, std::int64_t{port}).bind(5, now).bind(6, project_id);
        if (protected_key) update.bind(7, *protected_key);
        return update.run();
    });
}

Result<void> clear_obsidian_token(Guarded<sqlite::Database>& registry, const std::string& project_id, std::int64_t now)
{
    return on_registry(registry, [&](sqlite3* db) -> Result<void> {
        auto update = TRY(sqlite::Statement::prepare(
            db, "UPDATE project_settings SET obsidian_token = NULL, obsidian_enabled = 0, updated_at = ?1 "
                "WHERE project_id = ?2"));
        update.bind(1, now).bind(2, project_id);
        return update.run();
    });
}

std::string vault_address(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view path)
{
    if (host == "::1") return fmt::format("{}://[{}]:{}{}", scheme, host, port, path);
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

std::optional<ObsidianConnection> obsidian_connection(Guarded<sqlite::Database>& registry,
                                                      platform::SecretStore& secrets, const std::string& project_id)
{
    const auto row = load_obsidian_settings(registry, secrets, project_id);
    if (!row || !row->enabled || !row->hasToken) return std::nullopt;
    auto scheme = check_scheme(row->scheme);
    auto host = check_loopback_host(row->host);
    const auto port = check_port(row->port);
    if (!scheme || !host || !port) return std::nullopt;
    return ObsidianConnection{std::move(*scheme), std::move(*host), *port, *row->token};
}

Json encode(const ObsidianProbeResult& result)
{
    Json object = Json::object();
    object["configured"] = result.configured;
    object["reachable"] = result.reachable;
    object["authenticated"] = result.authenticated;
    object["error"] = tbk::encode(result.error);
    return object;
}

Result<ObsidianProbeResult> probe_vault(const ObsidianSettingsRow& row, std::chrono::milliseconds limit)
{
    if (!row.hasToken) return ObsidianProbeResult{};
    const auto scheme = TRY(check_scheme(row.scheme));
    const auto host = TRY(check_loopback_host(row.host));
    const auto port = TRY(check_port(row.port));
    const auto& key = *row.token;

    http::Request request;
    request.url = vault_address(scheme, host, port, "/");
    request.headers = {{"Authorization", "Bearer " + key}};
    request.limit = limit;
    const auto response = http::send(request);
    ObsidianProbeResult result;
    result.configured = true;
    if (!response) {
        result.error = mask_token(response.error().text, key);
        return result;
    }
    result.reachable = true;
    const auto status_text = fmt::format("réponse {} {}", response->status, http::reason_phrase(response->status));
    if (response->status < 200 || response->status > 299) {
        result.error = status_text;
        return result;
    }
    const auto body = parse_json(response->body);
    if (body && body->is_object()) {
        const auto found = body->find("authenticated");
        if (found != body->end() && found->is_boolean() && !found->get<bool>()) {
            result.error = status_text;
            return result;
        }
    }
    result.authenticated = true;
    return result;
}

} // namespace tbk::mcp_wiring
