#include "extensions/mcp_servers.hpp"

#include "core/http_client.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "extensions/vault_link.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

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

// The entries the program itself hands to agents: the two memory servers and the vault bridge.
constexpr std::array<std::string_view, 3> reserved_server_names{"lorecask", "tbk_project_memory", "obsidian"};

std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& character : lowered)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return lowered;
}

bool is_name_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '-' || character == '_';
}

/// The checks of an http or sse address; the address as it will be stored.
Result<std::string> check_server_url(std::string_view given)
{
    const auto url = trim_white_space(given);
    const auto lowered = lower_ascii(url);
    bool plain = false;
    std::size_t prefix = 0;
    if (lowered.starts_with("https://")) prefix = 8;
    else if (lowered.starts_with("http://")) prefix = 7, plain = true;
    else return fail("URL invalide : http:// ou https:// attendu");
    const auto rest = url.substr(prefix);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return fail("URL invalide : hôte manquant");
    if (plain) {
        constexpr auto plain_refused = "HTTP en clair : seule la boucle locale est autorisée (sinon HTTPS)";
        // User information ("user@host") puts the real host after the "@": whatever stands before
        // it must not pass for the host, or a token would travel in clear to a remote machine.
        if (authority.find('@') != std::string_view::npos) return fail(plain_refused);
        std::string_view host = authority.substr(0, authority.find(':'));
        if (authority.front() == '[') {
            if (const auto closing = authority.find(']'); closing != std::string_view::npos)
                host = authority.substr(1, closing - 1);
        }
        if (!mcp_wiring::check_loopback_host(host)) return fail(plain_refused);
    }
    return std::string(url);
}

std::vector<std::string> args_of(const std::optional<std::string>& column)
{
    if (!column) return {};
    auto parsed = parse_json(*column);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> args;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        args.push_back(item.get<std::string>());
    }
    return args;
}

std::map<std::string, std::string> env_of(const std::optional<std::string>& column)
{
    if (!column) return {};
    auto parsed = parse_json(*column);
    if (!parsed || !parsed->is_object()) return {};
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : parsed->items()) {
        if (!value.is_string()) return {};
        env[name] = value.get<std::string>();
    }
    return env;
}

/// Binds the scope of a row: NULL for a global server, else the project.
void bind_scope(sqlite::Statement& statement, int index, bool global, const std::string& project_id)
{
    if (global) statement.bind_null(index);
    else statement.bind(index, project_id);
}

} // namespace

Result<void> create_table(sqlite3* db)
{
    return sqlite::exec(db, table_sql);
}

Result<void> decode(const Json& value, ServerInput& out)
{
    auto reader = TRY(FieldReader::of(value, "struct McpServerInput"));
    TRY_VOID(reader.field("id", out.id));
    TRY_VOID(reader.field("global", out.global));
    TRY_VOID(reader.required("name", out.name));
    TRY_VOID(reader.required("transport", out.transport));
    TRY_VOID(reader.field("command", out.command));
    TRY_VOID(reader.field("args", out.args));
    TRY_VOID(reader.field("env", out.env));
    TRY_VOID(reader.field("url", out.url));
    TRY_VOID(reader.field("token", out.token));
    TRY_VOID(reader.field("enabled", out.enabled));
    return reader.finish();
}

Json encode(const ServerView& view)
{
    Json object = Json::object();
    object["id"] = view.id;
    object["global"] = view.global;
    object["name"] = view.name;
    object["transport"] = view.transport;
    object["command"] = view.command;
    object["args"] = tbk::encode(view.args);
    object["env"] = tbk::encode(view.env);
    object["url"] = view.url;
    object["hasToken"] = view.hasToken;
    object["enabled"] = view.enabled;
    return object;
}

Result<CheckedServer> check_server(const ServerInput& input)
{
    CheckedServer server;
    server.name = std::string(trim_white_space(input.name));
    if (server.name.empty() || server.name.size() > 64) return fail("nom invalide : 1 à 64 caractères");
    if (!std::ranges::all_of(server.name, is_name_character))
        return fail("nom invalide : lettres, chiffres, tiret et souligné uniquement");
    if (std::ranges::find(reserved_server_names, lower_ascii(server.name)) != reserved_server_names.end())
        return fail(fmt::format("« {} » est réservé à un serveur d'TBK", server.name));
    server.transport = lower_ascii(trim_white_space(input.transport));
    if (server.transport != "stdio" && server.transport != "http" && server.transport != "sse")
        return fail("transport invalide : stdio, http ou sse");
    if (server.transport == "stdio") {
        server.command = std::string(trim_white_space(input.command));
        if (server.command.empty()) return fail("commande manquante");
    } else {
        server.url = TRY(check_server_url(input.url));
    }
    server.args_json = to_compact_json(tbk::encode(input.args));
    server.env_json = to_compact_json(tbk::encode(input.env));
    return server;
}

Result<TokenChange> token_change(const std::optional<std::string>& given, platform::SecretStore& secrets)
{
    if (!given) return TokenChange{};
    const auto token = trim_white_space(*given);
    if (token.empty()) return TokenChange{true, std::nullopt};
    return TokenChange{true, TRY(secrets.protect(token))};
}

Result<void> write_server(sqlite3* db, const std::string& project_id, std::optional<std::int64_t> id, bool global,
                          const CheckedServer& server, bool enabled, const TokenChange& token, std::int64_t now)
{
    const auto written = [&]() -> Result<void> {
        if (!id) {
            auto insert = TRY(sqlite::Statement::prepare(
                db, "INSERT INTO mcp_servers(project_id, name, transport, command, args_json, env_json, url, token, "
                    "enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)"));
            bind_scope(insert, 1, global, project_id);
            insert.bind(2, server.name).bind(3, server.transport).bind(4, server.command);
            insert.bind(5, server.args_json).bind(6, server.env_json).bind(7, server.url);
            if (token.replace && token.stored) insert.bind(8, *token.stored);
            else insert.bind_null(8);
            insert.bind(9, std::int64_t{enabled ? 1 : 0}).bind(10, now);
            return insert.run();
        }
        // The row must already be in the caller's reach (global or the calling project's): a call
        // made for one project never changes, nor moves, another project's server.
        auto update = TRY(sqlite::Statement::prepare(
            db, token.replace
                    ? "UPDATE mcp_servers SET project_id = ?1, name = ?2, transport = ?3, command = ?4, args_json = ?5, "
                      "env_json = ?6, url = ?7, enabled = ?8, updated_at = ?9, token = ?12 "
                      "WHERE id = ?10 AND (project_id IS NULL OR project_id = ?11)"
                    : "UPDATE mcp_servers SET project_id = ?1, name = ?2, transport = ?3, command = ?4, args_json = ?5, "
                      "env_json = ?6, url = ?7, enabled = ?8, updated_at = ?9 "
                      "WHERE id = ?10 AND (project_id IS NULL OR project_id = ?11)"));
        bind_scope(update, 1, global, project_id);
        update.bind(2, server.name).bind(3, server.transport).bind(4, server.command);
        update.bind(5, server.args_json).bind(6, server.env_json).bind(7, server.url);
        update.bind(8, std::int64_t{enabled ? 1 : 0}).bind(9, now).bind(10, *id).bind(11, project_id);
        if (token.replace) {
            if (token.stored) update.bind(12, *token.stored);
            else update.bind_null(12);
        }
        return update.run();
    }();
    if (!written && written.error().text.find("UNIQUE") != std::string::npos)
        return fail(fmt::format("un serveur « {} » existe déjà dans cette portée", server.name));
    return written;
}

Result<void> delete_server(sqlite3* db, const std::string& project_id, std::int64_t id)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "DELETE FROM mcp_servers WHERE id = ?1 AND (project_id IS NULL OR project_id = ?2)"));
    statement.bind(1, id).bind(2, project_id);
    return statement.run();
}

Result<void> set_enabled(sqlite3* db, const std::string& project_id, std::int64_t id, bool enabled, std::int64_t now)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "UPDATE mcp_servers SET enabled = ?1, updated_at = ?2 WHERE id = ?3 AND (project_id IS NULL OR project_id = ?4)"));
    statement.bind(1, std::int64_t{enabled ? 1 : 0}).bind(2, now).bind(3, id).bind(4, project_id);
    return statement.run();
}

Result<std::vector<ServerView>> list_servers(sqlite3* db, const std::string& project_id)
{
    // ORDER BY on a TEXT column compares bytes (the BINARY collation): upper-case names first.
    auto statement = TRY(sqlite::prepare_cached(
        db, "SELECT id, project_id IS NULL, name, transport, command, args_json, env_json, url, "
            "token IS NOT NULL AND TRIM(token, ' ' || char(9, 10, 11, 12, 13)) <> '', enabled "
            "FROM mcp_servers WHERE project_id IS NULL OR project_id = ?1 "
            "ORDER BY project_id IS NULL DESC, name"));
    statement->bind(1, project_id);
    std::vector<ServerView> views;
    while (TRY(statement->step())) {
        ServerView view;
        view.id = statement->column_int(0);
        view.global = statement->column_int(1) != 0;
        view.name = statement->column_text(2).value_or("");
        view.transport = statement->column_text(3).value_or("");
        view.command = statement->column_text(4).value_or("");
        view.args = args_of(statement->column_text(5));
        view.env = env_of(statement->column_text(6));
        view.url = statement->column_text(7).value_or("");
        view.hasToken = statement->column_int(8) != 0;
        view.enabled = statement->column_int(9) != 0;
        views.push_back(std::move(view));
    }
    return views;
}

Result<ProbeTarget> read_probe_target(sqlite3* db, const std::string& project_id, std::int64_t id)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT transport, command, url, token FROM mcp_servers WHERE id = ?1 AND (project_id IS NULL OR project_id = ?2)"));
    statement.bind(1, id).bind(2, project_id);
    if (!TRY(statement.step())) return fail("Query returned no rows");
    return ProbeTarget{statement.column_text(0).value_or(""), statement.column_text(1).value_or(""),
                       statement.column_text(2).value_or(""), statement.column_text(3)};
}

bool find_on_path(std::string_view command)
{
    const auto name = trim_white_space(command);
    if (name.empty()) return false;
    std::error_code ignored;
    if (name.find('/') != std::string_view::npos) return std::filesystem::exists(std::filesystem::path(name), ignored);
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        const auto separator = rest.find(':');
        const auto folder = rest.substr(0, separator);
        // An empty entry would mean the current folder, which says nothing about the agents'.
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / name, ignored)) return true;
        if (separator == std::string_view::npos) return false;
        rest.remove_prefix(separator + 1);
    }
}

std::string mask_token(std::string text, const std::optional<std::string>& token)
{
    if (!token || token->empty()) return text;
    replace_all(text, *token, "***");
    return text;
}

Json encode(const ProbeResult& result)
{
    Json object = Json::object();
    object["reachable"] = result.reachable;
    object["error"] = tbk::encode(result.error);
    return object;
}

std::string initialize_body()
{
    Json client_info = Json::object();
    client_info["name"] = "tallow-brook";
    client_info["version"] = "1";
    Json params = Json::object();
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client_info);
    params["protocolVersion"] = "2025-06-18";
    Json body = Json::object();
    body["id"] = 1;
    body["jsonrpc"] = "2.0";
    body["method"] = "initialize";
    body["params"] = std::move(params);
    return to_compact_json(body);
}

ProbeResult probe(const ProbeTarget& target, const std::optional<std::string>& token, std::chrono::milliseconds limit)
{
    if (target.transport == "stdio") {
        if (find_on_path(target.command)) return {true, std::nullopt};
        return {false, "commande introuvable dans le PATH"};
    }
    http::Request request;
    request.method = "POST";
    request.url = target.url;
    request.headers = {{"Accept", "application/json, text/event-stream"}};
    if (token && !trim_white_space(*token).empty()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.body = initialize_body();
    request.content_type = "application/json";
    request.limit = limit;
    const auto response = http::send(request);
    if (!response) return {false, mask_token(response.error().text, token)};
    if (response->status >= 200 && response->status <= 299) return {true, std::nullopt};
    return {false, fmt::format("réponse {} {}", response->status, http::reason_phrase(response->status))};
}

} // namespace tbk::mcp_servers
