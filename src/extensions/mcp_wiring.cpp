#include "extensions/mcp_wiring.hpp"

#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <atomic>
#include <fmt/format.h>
#include <unistd.h>
#include <cstdio>

namespace tbk::mcp_wiring {

std::string toml_quote(std::string_view text)
{
    std::string quoted = "\"";
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\\' || character == '"') {
            quoted += '\\';
            quoted += character;
        } else if (character == '\n') {
            quoted += "\\n";
        } else if (character == '\r') {
            quoted += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            // A raw control character is not allowed in a TOML basic string.
            quoted += fmt::format("\\u{:04X}", byte);
        } else {
            quoted += character;
        }
    }
    quoted += '"';
    return quoted;
}

bool is_bare_key(std::string_view name)
{
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '_';
    });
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
    // No "experimental_use_rmcp_client" switch: Codex speaks HTTP to MCP servers by itself and
    // refuses that key as an override, which would keep it from starting at all.
    for (const auto& server : servers) {
        const auto prefix = "mcp_servers." + server.name + ".";
        if (server.transport == "stdio") {
            texts.push_back(prefix + "command=" + toml_quote(server.command));
            if (!server.args.empty()) {
                std::string joined;
                for (const auto& argument : server.args) joined += (joined.empty() ? "" : ",") + toml_quote(argument);
                texts.push_back(prefix + "args=[" + joined + "]");
            }
            // Codex starts a stdio server with a few variables of its own environment only: the
            // server's are named for it to pass on, their values staying out of the overrides.
            if (!server.env.empty()) {
                std::string names;
                for (const auto& [name, value] : server.env) {
                    names += (names.empty() ? "" : ",") + toml_quote(name);
                    pairs.emplace_back(name, value);
                }
                texts.push_back(prefix + "env_vars=[" + names + "]");
            }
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
            // Blankness shows only once opened: a sealed blank token is no token.
            if (trim_white_space(*opened).empty()) server.token.reset();
            else server.token = std::move(*opened);
            continue;
        }
        std::fprintf(stderr, "mcp: jeton de « %s » illisible, serveur câblé sans lui (%s)\n", server.name.c_str(),
                     opened.error().text.c_str());
        server.token.reset();
    }
}

std::string bridge_address(const ObsidianConnection& connection)
{
    return vault_address(connection.scheme, connection.host, connection.port, "/mcp/");
}

std::vector<std::string> codex_bridge_overrides(std::string_view address)
{
    // The address is built from checked parts (scheme, loopback host, port): no quoting needed.
    return {
        fmt::format("mcp_servers.obsidian.url=\"{}\"", address),
        fmt::format("mcp_servers.obsidian.bearer_token_env_var=\"{}\"", obsidian_token_variable),
        "mcp_servers.obsidian.startup_timeout_sec=20",
    };
}

Json claude_bridge_config(std::string_view address, std::string_view token)
{
    Json entry = Json::object();
    entry["headers"] = Json{{"Authorization", fmt::format("Bearer {}", token)}};
    entry["type"] = "http";
    entry["url"] = std::string(address);
    return Json{{"mcpServers", Json{{"obsidian", std::move(entry)}}}};
}

Json antigravity_bridge_entry(std::string_view address, std::string_view token)
{
    Json entry = Json::object();
    entry["args"] = Json::array({"-y", std::string(bridge_package), std::string(address), "--header",
                                 fmt::format("Authorization:Bearer ${{{}}}", obsidian_token_variable)});
    entry["command"] = "npx";
    entry["env"] = Json{{std::string(obsidian_token_variable), std::string(token)}};
    return entry;
}

Json sorted_keys(const Json& value)
{
    if (value.is_array()) {
        Json items = Json::array();
        for (const auto& item : value) items.push_back(sorted_keys(item));
        return items;
    }
    if (!value.is_object()) return value;
    std::map<std::string, Json> members;
    for (const auto& [name, member] : value.items()) members[name] = sorted_keys(member);
    return sorted_object(members);
}

std::optional<Json> servers_of_config_text(std::string_view text)
{
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto found = parsed->find("mcpServers");
    if (found == parsed->end() || !found->is_object()) return std::nullopt;
    return *found;
}

std::filesystem::path antigravity_plugin_folder(const std::filesystem::path& project_folder)
{
    return project_folder / ".agents" / "plugins" / "tbk";
}

namespace {

/// The plugin's current servers: the "mcpServers" object of its mcp_config.json, else empty.
Json plugin_servers(const std::filesystem::path& config_file)
{
    const auto text = read_file_text(config_file);
    if (!text) return Json::object();
    return servers_of_config_text(*text).value_or(Json::object());
}

Result<void> write_plugin_servers(const std::filesystem::path& config_file, const Json& servers)
{
    // The bridge entry holds the vault's key: the file stays its owner's, in any project.
    return write_file_atomically(config_file, to_pretty_json(sorted_keys(Json{{"mcpServers", servers}})),
                                 FileAccess::OwnerOnly);
}

} // namespace

std::optional<std::filesystem::path> write_antigravity_plugin(const std::filesystem::path& project_folder,
                                                              const std::map<std::string, Json>& servers)
{
    if (servers.empty()) return std::nullopt;
    const auto folder = antigravity_plugin_folder(project_folder);
    if (!create_folder(folder)) return std::nullopt;
    const auto manifest = folder / "plugin.json";
    std::error_code error;
    const bool manifest_there = std::filesystem::symlink_status(manifest, error).type() != std::filesystem::file_type::not_found;
    if (!manifest_there && !write_file_atomically(manifest, to_pretty_json(Json{{"name", "tbk"}}))) return std::nullopt;
    const auto config_file = folder / "mcp_config.json";
    auto base = plugin_servers(config_file);
    for (const auto& [name, entry] : servers) base[name] = entry;
    if (!write_plugin_servers(config_file, base)) return std::nullopt;
    return config_file;
}

bool forget_antigravity_bridge(const std::filesystem::path& project_folder)
{
    const auto config_file = antigravity_plugin_folder(project_folder) / "mcp_config.json";
    const auto text = read_file_text(config_file);
    if (!text) return false;
    auto servers = servers_of_config_text(*text);
    if (!servers) return false;
    const auto bridge = servers->find("obsidian");
    if (bridge == servers->end() || !bridge->is_object()) return false;
    const auto env = bridge->find("env");
    if (env == bridge->end() || !env->is_object() || !env->contains(std::string(obsidian_token_variable))) return false;
    servers->erase(bridge);
    if (!write_plugin_servers(config_file, *servers)) {
        std::fputs("obsidian: clé du vault non retirée du plugin « antigravity »\n", stderr);
        return false;
    }
    return true;
}

namespace {

constexpr std::string_view custom_stem = "custom-mcp";
constexpr std::string_view obsidian_stem = "obsidian-mcp";

} // namespace

std::string launch_file_name(std::string_view stem, std::string_view launch_id)
{
    static std::atomic<std::uint64_t> next_number{0};
    std::string id;
    for (const char character : launch_id.substr(0, 64))
        id += is_bare_key(std::string_view(&character, 1)) ? character : '_';
    // The process id keeps two running programs apart; the counter keeps launches apart, even
    // two of one id (a session started again while the old one ends).
    return fmt::format("{}-{}-{}-{}.json", stem, id, ::getpid(), next_number.fetch_add(1));
}

namespace {

/// Whether a per-launch file name belongs to a program that still runs: its process id (the
/// second number from the end) names a live process. A name that does not parse is nobody's.
bool owner_still_runs(std::string_view name)
{
    name.remove_suffix(std::string_view(".json").size());
    const auto last = name.rfind('-');
    if (last == std::string_view::npos) return false;
    const auto before = name.substr(0, last);
    const auto dash = before.rfind('-');
    if (dash == std::string_view::npos) return false;
    const auto digits = before.substr(dash + 1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::size_t remove_launch_leftovers(const std::filesystem::path& data_root)
{
    const auto listing = list_folder(data_root);
    if (!listing) return 0;
    std::size_t removed = 0;
    for (const auto& entry : *listing) {
        const auto name = entry.path.filename().string();
        const bool leftover = [&] {
            for (const auto stem : {custom_stem, obsidian_stem}) {
                // The shared files of earlier versions held tokens for whichever launch came last.
                if (name == fmt::format("{}.json", stem)) return true;
                // Another running program's launches keep theirs.
                if (name.starts_with(fmt::format("{}-", stem)) && name.ends_with(".json")) return !owner_still_runs(name);
            }
            return false;
        }();
        std::error_code error;
        if (leftover && entry.type != std::filesystem::file_type::directory && std::filesystem::remove(entry.path, error))
            ++removed;
    }
    return removed;
}

namespace {

void say_not_wired(std::size_t count, std::string_view provider)
{
    std::fprintf(stderr, "mcp: %zu serveur(s) déclaré(s) mais non câblé(s) pour « %.*s »\n", count,
                 static_cast<int>(provider.size()), provider.data());
}

/// Writes one per-launch file of the data root, readable by its owner only (it can hold tokens).
std::optional<std::filesystem::path> write_launch_file(const WireRequest& request, std::string_view stem,
                                                       const Json& document)
{
    if (!create_folder(request.data_root, FileAccess::OwnerOnly)) return std::nullopt;
    const auto file = request.data_root / launch_file_name(stem, request.launch_id);
    if (!write_file_atomically(file, to_pretty_json(sorted_keys(document)), FileAccess::OwnerOnly)) return std::nullopt;
    return file;
}

/// Step 1: the memory servers, for Claude and Antigravity only.
void wire_memory_servers(const WireRequest& request, Json& options)
{
    const auto& provider = request.provider;
    if (!request.memory_servers || (provider != "claude" && provider != "antigravity") || !request.write_memory_files)
        return;
    const auto files = request.write_memory_files();
    if (provider == "claude") {
        for (const auto& file : files) push_option(options, "mcpConfig", file);
        return;
    }
    std::map<std::string, Json> servers;
    for (const auto& file : files) {
        const auto text = read_file_text(file);
        if (!text) continue;
        const auto entries = servers_of_config_text(*text);
        if (!entries) continue;
        for (const auto& [name, entry] : entries->items()) servers[name] = entry;
    }
    const bool written = request.project_folder && write_antigravity_plugin(*request.project_folder, servers);
    if (!written && !files.empty())
        std::fputs("mcp: mémoire TBK non câblée pour « antigravity » (écriture du plugin en échec)\n", stderr);
}

/// Step 2: the registry's enabled servers, global then the project's.
void wire_registry_servers(const WireRequest& request, Guarded<sqlite::Database>& registry,
                           platform::SecretStore& secrets, Json& options, WireResult& result)
{
    // A poisoned lock skips the servers; the agent still starts.
    auto servers = registry.try_with([&](sqlite::Database& db) -> Result<std::vector<WiredServer>> {
        if (!db) return std::vector<WiredServer>{};
        return read_enabled_servers(db.get(), request.project_id);
    }).value_or(fail("verrou projects.db indisponible"));
    if (!servers) {
        std::fprintf(stderr, "mcp: lecture du registre impossible (%s)\n", servers.error().text.c_str());
        return;
    }
    if (servers->empty()) return;
    const auto count = servers->size();

    WireOutcome outcome;
    std::vector<EnvPair> pairs;
    if (request.provider == "codex") {
        // A name outside the registry's rule (a row written by hand) would change other keys of
        // Codex's configuration than its own: such a server is left out.
        std::erase_if(*servers, [](const WiredServer& server) {
            if (is_bare_key(server.name)) return false;
            std::fprintf(stderr, "mcp: nom de serveur %s inutilisable pour « codex », serveur ignoré\n",
                         to_compact_json(Json(server.name)).c_str());
            return true;
        });
        open_tokens(*servers, secrets);
        auto [texts, env] = codex_overrides(*servers);
        outcome = {WireOutcome::Kind::AddMany, "config", std::move(texts)};
        pairs = std::move(env);
    } else if (request.provider == "claude") {
        open_tokens(*servers, secrets);
        if (const auto file = write_launch_file(request, custom_stem, claude_config(*servers))) {
            outcome = {WireOutcome::Kind::AddOne, "mcpConfig", {file->string()}};
            result.launch_files.push_back(*file);
        }
    }
    if (!put_env(options, outcome, pairs)) say_not_wired(count, request.provider);
}

/// Step 3: the vault bridge. Returns whether it was handed over.
bool wire_bridge(const WireRequest& request, Guarded<sqlite::Database>& registry, platform::SecretStore& secrets,
                 Json& options, WireResult& result)
{
    const auto& provider = request.provider;
    const auto connection = obsidian_connection(registry, secrets, request.project_id);
    if (!connection) {
        // A link turned off, or its key cleared, takes the key out of the project's plugin.
        if (provider == "antigravity" && request.project_folder) forget_antigravity_bridge(*request.project_folder);
        return false;
    }
    const auto address = bridge_address(*connection);
    WireOutcome outcome;
    std::vector<EnvPair> pairs;
    if (provider == "codex") {
        outcome = {WireOutcome::Kind::AddMany, "config", codex_bridge_overrides(address)};
        pairs.emplace_back(std::string(obsidian_token_variable), connection->token);
    } else if (provider == "claude") {
        if (const auto file = write_launch_file(request, obsidian_stem, claude_bridge_config(address, connection->token))) {
            outcome = {WireOutcome::Kind::AddOne, "mcpConfig", {file->string()}};
            result.launch_files.push_back(*file);
        }
    } else if (provider == "antigravity") {
        const std::map<std::string, Json> bridge{{"obsidian", antigravity_bridge_entry(address, connection->token)}};
        if (request.project_folder && write_antigravity_plugin(*request.project_folder, bridge))
            outcome.kind = WireOutcome::Kind::Handled;
    }
    if (put_env(options, outcome, pairs)) return true;
    std::fprintf(stderr, "obsidian: vault activé mais non câblé pour « %s »\n", provider.c_str());
    return false;
}

} // namespace

WireResult wire_agent(const WireRequest& request, Guarded<sqlite::Database>& registry, platform::SecretStore& secrets,
                      Json& options)
{
    WireResult result;
    wire_memory_servers(request, options);
    wire_registry_servers(request, registry, secrets, options, result);
    result.obsidian = wire_bridge(request, registry, secrets, options, result);
    return result;
}

} // namespace tbk::mcp_wiring
