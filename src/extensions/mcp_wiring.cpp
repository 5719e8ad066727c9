#include "extensions/mcp_wiring.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdio>

namespace tbk::mcp_wiring {

std::string toml_quote(std::string_view text)
{
    std::string quoted = "\"";
    for (const char character : text) {
        if (character == '\\' || character == '"') quoted += '\\';
        quoted += character;
    }
    quoted += '"';
    return quoted;
}

std::string env_ident(std::string_view text)
{
    std::string ident;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // One "_" per character, however many bytes it takes.
        std::size_t length = 1;
        if (byte >= 0xF0) length = 4;
        else if (byte >= 0xE0) length = 3;
        else if (byte >= 0xC0) length = 2;
        if (byte >= 'a' && byte <= 'z') ident += static_cast<char>(byte - 'a' + 'A');
        else if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) ident += static_cast<char>(byte);
        else ident += '_';
        at += length;
    }
    return ident;
}

void push_option(Json& options, const std::string& key, const std::string& text)
{
    if (!options.is_object()) options = Json::object();
    Json items = Json::array();
    if (const auto found = options.find(key); found != options.end()) {
        if (found->is_string())
            for (auto& line : trimmed_lines(found->get_ref<const std::string&>())) items.push_back(std::move(line));
        else if (found->is_array()) items = *found;
    }
    if (std::ranges::any_of(items, [&](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == text; }))
        return;
    items.push_back(text);
    options[key] = std::move(items);
}

bool put_env(Json& options, const WireOutcome& outcome, const std::vector<EnvPair>& pairs)
{
    using Kind = WireOutcome::Kind;
    if (outcome.kind == Kind::Unsupported) return false;
    if (outcome.kind == Kind::AddOne || outcome.kind == Kind::AddMany)
        for (const auto& text : outcome.texts) push_option(options, outcome.key, text);
    if (pairs.empty()) return true;
    if (!options.is_object()) options = Json::object();
    Json env = Json::object();
    if (const auto found = options.find("env"); found != options.end()) {
        if (found->is_string()) {
            for (const auto& line : trimmed_lines(found->get_ref<const std::string&>())) {
                const auto equals = line.find('=');
                if (equals == std::string::npos) continue;
                env[std::string(trim_white_space(std::string_view(line).substr(0, equals)))] =
                    std::string(trim_white_space(std::string_view(line).substr(equals + 1)));
            }
        } else if (found->is_object()) {
            env = *found;
        }
    }
    for (const auto& [name, value] : pairs) env[name] = value;
    options["env"] = std::move(env);
    return true;
}

namespace {

std::vector<std::string> texts_of(const std::optional<std::string>& column)
{
    std::vector<std::string> texts;
    if (!column) return texts;
    auto parsed = parse_json(*column);
    if (!parsed || !parsed->is_array()) return texts;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::map<std::string, std::string> text_map_of(const std::optional<std::string>& column)
{
    std::map<std::string, std::string> map;
    if (!column) return map;
    auto parsed = parse_json(*column);
    if (!parsed || !parsed->is_object()) return map;
    for (const auto& [name, value] : parsed->items()) {
        if (!value.is_string()) return {};
        map[name] = value.get<std::string>();
    }
    return map;
}

/// A JSON object whose keys are in ascending byte order, whatever order they were added in.
Json sorted_object(const std::map<std::string, Json>& members)
{
    Json object = Json::object();
    for (const auto& [name, value] : members) object[name] = value;
    return object;
}

} // namespace

Result<std::vector<WiredServer>> read_enabled_servers(sqlite3* db, const std::optional<std::string>& project_id)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT name, transport, command, args_json, env_json, url, token FROM mcp_servers "
            "WHERE enabled = 1 AND (project_id IS NULL OR project_id = ?1) ORDER BY project_id IS NULL DESC, name"));
    if (project_id) statement.bind(1, *project_id);
    else statement.bind_null(1);
    std::vector<WiredServer> servers;
    while (TRY(statement.step())) {
        WiredServer server;
        server.name = statement.column_text(0).value_or("");
        server.transport = statement.column_text(1).value_or("");
        server.command = statement.column_text(2).value_or("");
        server.args = texts_of(statement.column_text(3));
        server.env = text_map_of(statement.column_text(4));
        server.url = statement.column_text(5).value_or("");
        if (auto token = statement.column_text(6); token && !trim_white_space(*token).empty()) server.token = std::move(token);
        servers.push_back(std::move(server));
    }
    return servers;
}

std::pair<std::vector<std::string>, std::vector<EnvPair>> codex_overrides(const std::vector<WiredServer>& servers)
{
    std::vector<std::string> texts;
    std::vector<EnvPair> pairs;
    if (std::ranges::any_of(servers, [](const WiredServer& server) { return server.transport != "stdio"; }))
        texts.emplace_back("experimental_use_rmcp_client=true");
    for (const auto& server : servers) {
        const auto prefix = "mcp_servers." + server.name + ".";
        if (server.transport == "stdio") {
            texts.push_back(prefix + "command=" + toml_quote(server.command));
            if (!server.args.empty()) {
                std::string joined;
                for (const auto& argument : server.args) joined += (joined.empty() ? "" : ",") + toml_quote(argument);
                texts.push_back(prefix + "args=[" + joined + "]");
            }
            for (const auto& [name, value] : server.env) pairs.emplace_back(name, value);
        } else {
            texts.push_back(prefix + "url=" + toml_quote(server.url));
            texts.push_back(prefix + "startup_timeout_sec=20");
            if (server.token) {
                const auto variable = "TBK_MCP_TOKEN_" + env_ident(server.name);
                texts.push_back(prefix + "bearer_token_env_var=" + toml_quote(variable));
                pairs.emplace_back(variable, *server.token);
            }
        }
    }
    return {texts, pairs};
}

Json claude_config(const std::vector<WiredServer>& servers)
{
    std::map<std::string, Json> entries;
    for (const auto& server : servers) {
        std::map<std::string, Json> entry;
        if (server.transport == "stdio") {
            entry["args"] = server.args;
            entry["command"] = server.command;
            if (!server.env.empty()) entry["env"] = sorted_object({server.env.begin(), server.env.end()});
        } else {
            entry["type"] = server.transport;
            entry["url"] = server.url;
            if (server.token) entry["headers"] = Json{{"Authorization", "Bearer " + *server.token}};
        }
        entries[server.name] = sorted_object(entry);
    }
    return Json{{"mcpServers", sorted_object(entries)}};
}

void open_tokens(std::vector<WiredServer>& servers, platform::SecretStore& secrets)
{
    for (auto& server : servers) {
        if (!server.token) continue;
        auto opened = secrets.unprotect(*server.token);
        if (opened) {
            server.token = std::move(*opened);
            continue;
        }
        std::fprintf(stderr, "mcp: jeton de « %s » illisible, serveur câblé sans lui (%s)\n", server.name.c_str(),
                     opened.error().text.c_str());
        server.token.reset();
    }
}

bool wire_agent(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                platform::SecretStore& secrets, std::string_view provider,
                const std::optional<std::string>& project_id, Json& options)
{
    // TODO: hand over the Obsidian bridge once the vault link exists. The memory servers' files
    // are written and handed to the agent by the launch, which owns the memory's side.
    auto servers = registry.with([&](sqlite::Database& db) -> Result<std::vector<WiredServer>> {
        if (!db) return std::vector<WiredServer>{};
        return read_enabled_servers(db.get(), project_id);
    });
    if (!servers) {
        std::fprintf(stderr, "mcp: lecture du registre impossible (%s)\n", servers.error().text.c_str());
        return false;
    }
    if (servers->empty()) return false;
    open_tokens(*servers, secrets);

    WireOutcome outcome;
    std::vector<EnvPair> pairs;
    if (provider == "codex") {
        auto [texts, env] = codex_overrides(*servers);
        outcome = {WireOutcome::Kind::AddMany, "config", std::move(texts)};
        pairs = std::move(env);
    } else if (provider == "claude") {
        const auto file = data_root / "custom-mcp.json";
        if (write_file_atomically(file, to_pretty_json(claude_config(*servers))))
            outcome = {WireOutcome::Kind::AddOne, "mcpConfig", {file.string()}};
    }
    if (!put_env(options, outcome, pairs))
        std::fprintf(stderr, "mcp: %zu serveur(s) déclaré(s) mais non câblé(s) pour « %.*s »\n", servers->size(),
                     static_cast<int>(provider.size()), provider.data());
    return false;
}

} // namespace tbk::mcp_wiring
