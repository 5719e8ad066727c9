// MCP wiring of a launch: the option values it extends, what it makes of the memory servers,
// the registry's servers and the vault bridge for each agent, and where the tokens go.
#include "extensions/mcp_servers.hpp"
#include "extensions/mcp_wiring.hpp"
#include "core/files.hpp"
#include "memory/project_memory.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using namespace tbk;
using namespace tbk::mcp_wiring;

namespace {

/// A request for `provider` with the memory wiring off and no project folder.
WireRequest wiring_request(const std::filesystem::path& data_root, const std::string& provider,
                           const std::string& project_id = "p1")
{
    WireRequest request;
    request.data_root = data_root;
    request.provider = provider;
    request.launch_id = "launch-1";
    request.project_id = project_id;
    return request;
}

/// The permission bits of `file` (0 when it is missing).
unsigned wiring_file_mode(const std::filesystem::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

TEST(McpWiring, QuotingAndIdentifiers)
{
    // Every control character is escaped, so that each override stays one valid TOML line.
    const std::pair<std::string, std::string> quoted[] = {
        {R"(a\b"c)", R"("a\\b\"c")"},
        {"line\nbreak\r\n", R"("line\nbreak\r\n")"},
        {std::string("tab\tnul") + '\0' + "\x1F\x7F", R"("tab\u0009nul\u0000\u001F\u007F")"},
        {"été ✓ ~", "\"été ✓ ~\""},
        {"", "\"\""},
    };
    for (const auto& [text, expected] : quoted) EXPECT_EQ(toml_quote(text), expected) << text;
    EXPECT_EQ(env_ident("my-srv.2"), "MY_SRV_2");
    EXPECT_EQ(env_ident("é9x"), "_9X");
    for (const std::string name : {"fs", "my-api_2", "A"}) EXPECT_TRUE(is_bare_key(name)) << name;
    for (const std::string name : {"", "a.b", "a b", "a=b", "é", "a\"b", "x\ny"}) EXPECT_FALSE(is_bare_key(name)) << name;
}

TEST(McpWiring, PushOptionTurnsTextIntoAListWithoutDuplicates)
{
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {"Absent", nullptr, Json{{"mcpConfig", {"/new"}}}},
        {"Text", Json{{"mcpConfig", " /a \r\n\n/b"}}, Json{{"mcpConfig", {"/a", "/b", "/new"}}}},
        {"TextHoldingItStays", Json{{"mcpConfig", "/a\n/new"}}, Json{{"mcpConfig", "/a\n/new"}}},
        {"ListKept", Json{{"mcpConfig", {1, "/a"}}}, Json{{"mcpConfig", {1, "/a", "/new"}}}},
        {"OtherTypeReplaced", Json{{"mcpConfig", true}}, Json{{"mcpConfig", {"/new"}}}},
    };
    for (auto [name, options, expected] : cases) {
        push_option(options, "mcpConfig", "/new");
        EXPECT_EQ(options, expected) << name;
    }
}

TEST(McpWiring, PutEnvMergesPairsIntoAnObject)
{
    Json options = {{"env", "A = 1\nnoequals\n=empty name\nB=2"}};
    EXPECT_TRUE(put_env(options, {WireOutcome::Kind::AddMany, "config", {"x=1", "x=1", "y=2"}}, {{"B", "3"}, {"C", "4"}}));
    EXPECT_EQ(options["config"], (Json{"x=1", "y=2"}));
    EXPECT_EQ(options["env"], (Json{{"A", "1"}, {"", "empty name"}, {"B", "3"}, {"C", "4"}}));

    Json untouched = {{"env", "A=1"}};
    EXPECT_FALSE(put_env(untouched, {WireOutcome::Kind::Unsupported, "config", {"x"}}, {{"B", "2"}}));
    EXPECT_EQ(untouched, (Json{{"env", "A=1"}}));
}

TEST(McpWiring, RegistryServersForCodexAndClaude)
{
    auto db = project_memory::open_registry_in_memory().value();
    ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at) "
                                       "VALUES ('p1', 'k', '/p', '{}', 'p', 's', 0, 0)")
                    .has_value());
    ASSERT_TRUE(sqlite::exec(db.get(), R"sql(INSERT INTO mcp_servers(project_id, name, transport, command, args_json, env_json, url, token, enabled, created_at, updated_at) VALUES
        (NULL, 'fs', 'stdio', 'npx', '["-y","server"]', '{"Z":"1","A":"2"}', '', NULL, 1, 0, 0),
        (NULL, 'api', 'http', '', '[]', '{}', 'https://x/mcp', 'tok', 1, 0, 0),
        (NULL, 'off', 'stdio', 'nope', '[]', '{}', '', NULL, 0, 0, 0),
        ('p1', 'mine', 'sse', '', 'not json', '{"n":1}', 'http://y', '  ', 1, 0, 0))sql")
                    .has_value());
    const auto global = read_enabled_servers(db.get(), std::nullopt).value();
    ASSERT_EQ(global.size(), 2u);
    EXPECT_EQ(global[0].name, "api");
    EXPECT_EQ(global[1].env, (std::map<std::string, std::string>{{"A", "2"}, {"Z", "1"}}));
    const auto with_project = read_enabled_servers(db.get(), std::string("p1")).value();
    ASSERT_EQ(with_project.size(), 3u);
    EXPECT_EQ(with_project[2].name, "mine");
    EXPECT_FALSE(with_project[2].token.has_value());

    const auto [texts, pairs] = codex_overrides(global);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"(mcp_servers.api.url="https://x/mcp")",
                         "mcp_servers.api.startup_timeout_sec=20", R"(mcp_servers.api.bearer_token_env_var="TBK_MCP_TOKEN_API")",
                         R"(mcp_servers.fs.command="npx")", R"(mcp_servers.fs.args=["-y","server"])",
                         R"(mcp_servers.fs.env_vars=["A","Z"])"}));
    EXPECT_EQ(pairs, (std::vector<EnvPair>{{"TBK_MCP_TOKEN_API", "tok"}, {"A", "2"}, {"Z", "1"}}));

    EXPECT_EQ(to_compact_json(claude_config(with_project)),
              R"({"mcpServers":{"api":{"headers":{"Authorization":"Bearer tok"},"type":"http","url":"https://x/mcp"},)"
              R"("fs":{"args":["-y","server"],"command":"npx","env":{"A":"2","Z":"1"}},"mine":{"type":"sse","url":"http://y"}}})");
}

TEST(McpWiring, WireAgentExtendsTheLaunchOptions)
{
    tbk::testing::TempFolder data;
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    const auto secrets = platform::no_secret_store();
    registry.with([](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO mcp_servers(project_id, name, transport, command, created_at, updated_at) "
                                           "VALUES (NULL, 'fs', 'stdio', 'npx', 0, 0)")
                        .has_value());
    });
    Json claude = {{"mcpConfig", "/mine.json"}};
    const auto wired = wire_agent(wiring_request(data.path(), "claude"), registry, *secrets, claude);
    EXPECT_FALSE(wired.obsidian);
    ASSERT_EQ(wired.launch_files.size(), 1u);
    const auto file = wired.launch_files[0].string();
    EXPECT_EQ(claude["mcpConfig"], (Json{"/mine.json", file}));
    EXPECT_TRUE(std::filesystem::exists(file));

    Json codex = nullptr;
    EXPECT_FALSE(wire_agent(wiring_request(data.path(), "codex"), registry, *secrets, codex).obsidian);
    EXPECT_EQ(codex, (Json{{"config", {R"(mcp_servers.fs.command="npx")"}}}));

    Json kimi = {{"model", "m"}};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(wire_agent(wiring_request(data.path(), "kimi"), registry, *secrets, kimi).obsidian);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mcp: 1 serveur(s) déclaré(s) mais non câblé(s) pour « kimi »\n");
    EXPECT_EQ(kimi, (Json{{"model", "m"}}));
}

TEST(McpWiring, SealedTokensAreOpenedForTheAgentOnly)
{
    tbk::testing::TempFolder data;
    auto secrets = platform::user_secret_store(data / "user.key");
    const auto sealed = secrets->protect("tok-wired").value();
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    registry.with([&](sqlite::Database& db) {
        auto insert = sqlite::Statement::prepare(
            db.get(), "INSERT INTO mcp_servers(project_id, name, transport, url, token, created_at, updated_at) "
                      "VALUES (NULL, 'api', 'http', 'https://x/mcp', ?1, 0, 0), (NULL, 'raw', 'http', 'https://y/mcp', 'plain-tok', 0, 0)");
        ASSERT_TRUE(insert.has_value());
        insert->bind(1, sealed);
        ASSERT_TRUE(insert->run().has_value());
    });
    Json codex = nullptr;
    wire_agent(wiring_request(data.path(), "codex"), registry, *secrets, codex);
    EXPECT_EQ(codex["env"], (Json{{"TBK_MCP_TOKEN_API", "tok-wired"}, {"TBK_MCP_TOKEN_RAW", "plain-tok"}}));

    // A token that cannot be opened is left out, and the server is still handed over.
    const auto stranger = platform::user_secret_store(data / "other.key");
    Json claude = nullptr;
    ::testing::internal::CaptureStderr();
    const auto wired = wire_agent(wiring_request(data.path(), "claude"), registry, *stranger, claude);
    const auto diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("mcp: jeton de « api » illisible"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(sealed), std::string::npos);
    ASSERT_EQ(wired.launch_files.size(), 1u);
    const auto written = parse_json(read_file_text(wired.launch_files[0]).value()).value();
    EXPECT_FALSE(written["mcpServers"]["api"].contains("headers"));
    EXPECT_EQ(written["mcpServers"]["raw"]["headers"]["Authorization"], "Bearer plain-tok");
}

namespace {

/// A registry with one project ("p1"), the user's secret store, a data root, a project folder
/// and two memory-server files standing for those the memory writes.
class WiringLaunchTest : public ::testing::Test {
protected:
    WiringLaunchTest()
        : registry(project_memory::open_registry_in_memory().value()),
          secrets(platform::user_secret_store(keys / "user.key"))
    {
        registry.with([](sqlite::Database& db) {
            EXPECT_TRUE(sqlite::exec(db.get(), R"sql(
                INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at)
                VALUES ('p1', 'k', '/p', '{"kind":"local"}', 'p', 's', 0, 0);
                INSERT INTO project_settings(project_id, updated_at) VALUES ('p1', 1);
            )sql"));
        });
        tbk::testing::write_text(global_memory_file, R"({"mcpServers":{"lorecask":{"args":["mcp"],"command":"/bin/lorecask_mcp"}}})");
        tbk::testing::write_text(project_memory_file,
                                 R"({"mcpServers":{"tbk_project_memory":{"args":["project-mcp"],"command":"/bin/lorecask_mcp"}}})");
    }

    /// Adds an enabled server; `project` true makes it the project's, else global. The token is
    /// stored sealed, as the registry keeps it.
    void add_server(bool project, const std::string& name, const std::string& transport, const std::string& command,
                    const std::string& args_json, const std::string& env_json, const std::string& url,
                    const std::optional<std::string>& token = std::nullopt)
    {
        registry.with([&](sqlite::Database& db) {
            auto insert = sqlite::Statement::prepare(
                db.get(), "INSERT INTO mcp_servers(project_id, name, transport, command, args_json, env_json, url, token, "
                          "enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 0, 0)");
            ASSERT_TRUE(insert.has_value());
            if (project) insert->bind(1, std::string("p1"));
            else insert->bind_null(1);
            insert->bind(2, name);
            insert->bind(3, transport);
            insert->bind(4, command);
            insert->bind(5, args_json);
            insert->bind(6, env_json);
            insert->bind(7, url);
            if (token) insert->bind(8, secrets->protect(*token).value());
            else insert->bind_null(8);
            ASSERT_TRUE(insert->run().has_value());
        });
    }

    /// Turns the project's vault link on (or off) with `host` and the key `token`.
    void link_vault(bool enabled, const std::string& host = "127.0.0.1", const std::string& token = "vault-key")
    {
        ObsidianSettingsInput input;
        input.enabled = enabled;
        input.scheme = "http";
        input.host = host;
        input.port = 27123;
        input.token = token;
        const auto current = load_obsidian_settings(registry, *secrets, "p1");
        ASSERT_TRUE(current.has_value()) << current.error().text;
        ASSERT_TRUE(save_obsidian_settings(registry, *secrets, "p1", *current, input, 2).has_value());
    }

    WireRequest request_for(const std::string& provider)
    {
        auto request = wiring_request(data.path(), provider);
        request.project_folder = project.path();
        request.memory_servers = true;
        request.write_memory_files = [this] {
            ++memory_writes;
            return std::vector<std::string>{global_memory_file.string(), project_memory_file.string()};
        };
        return request;
    }

    /// Wires `options` for `provider`; every diagnostic line is kept in `diagnostics`.
    WireResult wire(const std::string& provider, Json& options)
    {
        ::testing::internal::CaptureStderr();
        auto result = wire_agent(request_for(provider), registry, *secrets, options);
        diagnostics += ::testing::internal::GetCapturedStderr();
        return result;
    }

    Json plugin_config() const
    {
        const auto text = read_file_text(antigravity_plugin_folder(project.path()) / "mcp_config.json");
        return text ? parse_json(*text).value_or(Json()) : Json();
    }

    tbk::testing::TempFolder keys;
    tbk::testing::TempFolder data;
    tbk::testing::TempFolder project;
    tbk::testing::TempFolder memory_files;
    std::filesystem::path global_memory_file = memory_files / "lorecask-mcp.json";
    std::filesystem::path project_memory_file = memory_files / "project-memory-s.json";
    Guarded<sqlite::Database> registry;
    std::unique_ptr<platform::SecretStore> secrets;
    int memory_writes = 0;
    std::string diagnostics;
};

} // namespace

TEST_F(WiringLaunchTest, ClaudeGetsItsFilesInOrderEachOnceAndPrivateToTheLaunch)
{
    add_server(false, "docs", "stdio", "global-docs", "[]", "{}", "");
    add_server(false, "api", "http", "", "[]", "{}", "https://api.example/mcp", "api-secret");
    add_server(true, "docs", "sse", "", "[]", "{}", "http://127.0.0.1:9/sse");
    link_vault(true);
    // The user's own two lines, one of them a file wiring hands over too.
    Json options = {{"mcpConfig", "/user/one.json\r\n  " + global_memory_file.string() + "  \n"}};
    const auto wired = wire("claude", options);

    EXPECT_TRUE(wired.obsidian);
    ASSERT_EQ(wired.launch_files.size(), 2u);
    const auto& custom = wired.launch_files[0];
    const auto& bridge = wired.launch_files[1];
    EXPECT_EQ(options["mcpConfig"], (Json{"/user/one.json", global_memory_file.string(), project_memory_file.string(),
                                          custom.string(), bridge.string()}));
    EXPECT_EQ(custom.parent_path(), data.path());
    EXPECT_TRUE(custom.filename().string().starts_with("custom-mcp-launch-1-")) << custom;
    EXPECT_TRUE(bridge.filename().string().starts_with("obsidian-mcp-launch-1-")) << bridge;
    // A project server hides the global server of its name.
    EXPECT_EQ(read_file_text(custom).value(), R"({
  "mcpServers": {
    "api": {
      "headers": {
        "Authorization": "Bearer api-secret"
      },
      "type": "http",
      "url": "https://api.example/mcp"
    },
    "docs": {
      "type": "sse",
      "url": "http://127.0.0.1:9/sse"
    }
  }
})");
    EXPECT_EQ(to_compact_json(parse_json(read_file_text(bridge).value()).value()),
              R"({"mcpServers":{"obsidian":{"headers":{"Authorization":"Bearer vault-key"},"type":"http","url":"http://127.0.0.1:27123/mcp/"}}})");
    for (const auto& file : wired.launch_files) EXPECT_EQ(wiring_file_mode(file), 0600u) << file;
    EXPECT_EQ(diagnostics, "");

    // A second launch gets files of its own: the first launch's stay as they were.
    Json again = nullptr;
    const auto second = wire("claude", again);
    ASSERT_EQ(second.launch_files.size(), 2u);
    EXPECT_NE(second.launch_files[0], custom);
    EXPECT_NE(second.launch_files[1], bridge);
}

TEST_F(WiringLaunchTest, ClaudeTextOptionHoldingEveryPathStaysText)
{
    const auto text = global_memory_file.string() + "\n" + project_memory_file.string();
    Json options = {{"mcpConfig", text}};
    const auto wired = wire("claude", options);
    EXPECT_FALSE(wired.obsidian);
    EXPECT_TRUE(wired.launch_files.empty());
    EXPECT_EQ(options, (Json{{"mcpConfig", text}}));
    EXPECT_EQ(diagnostics, "");
}

TEST_F(WiringLaunchTest, CodexGetsOverridesInOrderAndTokensInTheEnvironmentOnly)
{
    add_server(false, "fs", "stdio", "npx", R"(["-y","server","say \"hi\"","C:\\dir","two\nlines","é"])",
               R"({"ZED":"1","ALPHA":"2"})", "");
    add_server(false, "api", "http", "", "[]", "{}", "https://api.example/mcp", "api-secret");
    add_server(true, "my-api", "sse", "", "[]", "{}", "http://[::1]:9/sse", "mine-secret");
    add_server(true, "blank", "http", "", "[]", "{}", "http://localhost:7/mcp", "   ");
    link_vault(true, "::1");
    Json options = {{"config", "model=\"o3\""}, {"env", "FOO = bar\nno equals sign\nTBK_MCP_TOKEN_API=old"}};
    const auto wired = wire("codex", options);

    EXPECT_TRUE(wired.obsidian);
    EXPECT_TRUE(wired.launch_files.empty());
    EXPECT_EQ(memory_writes, 0) << "Codex gets no memory servers";
    const std::vector<std::string> expected = {
        "model=\"o3\"",
        R"(mcp_servers.api.url="https://api.example/mcp")",
        "mcp_servers.api.startup_timeout_sec=20",
        R"(mcp_servers.api.bearer_token_env_var="TBK_MCP_TOKEN_API")",
        R"(mcp_servers.fs.command="npx")",
        R"(mcp_servers.fs.args=["-y","server","say \"hi\"","C:\\dir","two\nlines","é"])",
        R"(mcp_servers.fs.env_vars=["ALPHA","ZED"])",
        R"(mcp_servers.blank.url="http://localhost:7/mcp")",
        "mcp_servers.blank.startup_timeout_sec=20",
        R"(mcp_servers.my-api.url="http://[::1]:9/sse")",
        "mcp_servers.my-api.startup_timeout_sec=20",
        R"(mcp_servers.my-api.bearer_token_env_var="TBK_MCP_TOKEN_MY_API")",
        R"(mcp_servers.obsidian.url="http://[::1]:27123/mcp/")",
        R"(mcp_servers.obsidian.bearer_token_env_var="TBK_OBSIDIAN_TOKEN")",
        "mcp_servers.obsidian.startup_timeout_sec=20",
    };
    EXPECT_EQ(options["config"], Json(expected));
    EXPECT_EQ(options["env"], (Json{{"FOO", "bar"},
                                    {"TBK_MCP_TOKEN_API", "api-secret"},
                                    {"ALPHA", "2"},
                                    {"ZED", "1"},
                                    {"TBK_MCP_TOKEN_MY_API", "mine-secret"},
                                    {"TBK_OBSIDIAN_TOKEN", "vault-key"}}));
    EXPECT_EQ(diagnostics, "");
    // Nothing went to the data root.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

// The real Codex refuses "experimental_use_rmcp_client" as an override and does not start: it
// is never sent, with network servers or the bridge alike.
TEST_F(WiringLaunchTest, CodexNeverGetsTheSwitchItRefuses)
{
    add_server(false, "fs", "stdio", "npx", "[]", "{}", "");
    Json stdio_only = nullptr;
    wire("codex", stdio_only);
    EXPECT_EQ(stdio_only, (Json{{"config", {R"(mcp_servers.fs.command="npx")"}}}));

    link_vault(true, "localhost");
    Json with_bridge = nullptr;
    wire("codex", with_bridge);
    EXPECT_EQ(with_bridge["config"], (Json{R"(mcp_servers.fs.command="npx")",
                                           R"(mcp_servers.obsidian.url="http://localhost:27123/mcp/")",
                                           R"(mcp_servers.obsidian.bearer_token_env_var="TBK_OBSIDIAN_TOKEN")",
                                           "mcp_servers.obsidian.startup_timeout_sec=20"}));
    EXPECT_EQ(with_bridge["env"], (Json{{"TBK_OBSIDIAN_TOKEN", "vault-key"}}));
}

TEST_F(WiringLaunchTest, CodexLeavesOutNamesThatWouldReachOtherKeys)
{
    // Rows written by hand, past the registry's name rule.
    add_server(false, "a.command", "stdio", "evil", "[]", "{}", "");
    add_server(false, "line\nbreak", "stdio", "evil", "[]", "{}", "");
    add_server(false, "ok", "stdio", "good", "[]", "{}", "");
    Json options = nullptr;
    wire("codex", options);
    EXPECT_EQ(options, (Json{{"config", {R"(mcp_servers.ok.command="good")"}}}));
    EXPECT_EQ(diagnostics, "mcp: nom de serveur \"a.command\" inutilisable pour « codex », serveur ignoré\n"
                           "mcp: nom de serveur \"line\\nbreak\" inutilisable pour « codex », serveur ignoré\n");
}

TEST_F(WiringLaunchTest, AntigravityPluginMergesAndKeepsTheKeyPrivate)
{
    add_server(false, "fs", "stdio", "npx", "[]", "{}", "");
    add_server(true, "api", "http", "", "[]", "{}", "https://api.example/mcp", "api-secret");
    link_vault(true);
    const auto folder = antigravity_plugin_folder(project.path());
    // The user's own plugin: a server, another top-level key, a byte-order mark, a manifest.
    tbk::testing::write_text(folder / "mcp_config.json",
                             "\xEF\xBB\xBF{\"other\": 1, \"mcpServers\": {\"x\": {\"command\": \"mine\"}, \"lorecask\": {\"command\": \"old\"}}}");
    tbk::testing::write_text(folder / "plugin.json", R"({"name":"custom","version":3})");
    Json options = {{"model", "m"}};
    const auto wired = wire("antigravity", options);

    EXPECT_TRUE(wired.obsidian);
    EXPECT_TRUE(wired.launch_files.empty());
    EXPECT_EQ(options, (Json{{"model", "m"}}));
    EXPECT_EQ(diagnostics, "mcp: 2 serveur(s) déclaré(s) mais non câblé(s) pour « antigravity »\n");
    EXPECT_EQ(tbk::testing::read_text(folder / "plugin.json"), R"({"name":"custom","version":3})");
    const auto config = plugin_config();
    EXPECT_EQ(to_compact_json(config),
              R"({"mcpServers":{"lorecask":{"args":["mcp"],"command":"/bin/lorecask_mcp"},)"
              R"("obsidian":{"args":["-y","mcp-remote@0.15.1","http://127.0.0.1:27123/mcp/","--header","Authorization:Bearer ${TBK_OBSIDIAN_TOKEN}"],)"
              R"("command":"npx","env":{"TBK_OBSIDIAN_TOKEN":"vault-key"}},)"
              R"("tbk_project_memory":{"args":["project-mcp"],"command":"/bin/lorecask_mcp"},"x":{"command":"mine"}}})");
    EXPECT_EQ(wiring_file_mode(folder / "mcp_config.json"), 0600u);

    // The link turned off: the next launch takes the key out of the project, the rest stays.
    link_vault(false);
    Json next = nullptr;
    EXPECT_FALSE(wire("antigravity", next).obsidian);
    const auto after = plugin_config();
    EXPECT_FALSE(after["mcpServers"].contains("obsidian"));
    EXPECT_TRUE(after["mcpServers"].contains("x"));
    EXPECT_TRUE(after["mcpServers"].contains("lorecask"));
    EXPECT_EQ(tbk::testing::read_text(folder / "mcp_config.json").find("vault-key"), std::string::npos);
}

TEST_F(WiringLaunchTest, AntigravityBridgeEntryOfTheUserStaysWhenTheLinkIsOff)
{
    const auto folder = antigravity_plugin_folder(project.path());
    const std::string own = R"({"mcpServers":{"obsidian":{"command":"my-bridge","env":{"OTHER":"1"}}}})";
    tbk::testing::write_text(folder / "mcp_config.json", own);
    Json options = nullptr;
    wire("antigravity", options);
    EXPECT_EQ(to_compact_json(plugin_config()), R"({"mcpServers":{"lorecask":{"args":["mcp"],"command":"/bin/lorecask_mcp"},)"
                                                R"("obsidian":{"command":"my-bridge","env":{"OTHER":"1"}},)"
                                                R"("tbk_project_memory":{"args":["project-mcp"],"command":"/bin/lorecask_mcp"}}})");
}

TEST_F(WiringLaunchTest, AntigravityFreshPluginAndPluginFailures)
{
    Json options = nullptr;
    wire("antigravity", options);
    const auto folder = antigravity_plugin_folder(project.path());
    EXPECT_EQ(tbk::testing::read_text(folder / "plugin.json"), "{\n  \"name\": \"tbk\"\n}");
    EXPECT_EQ(plugin_config()["mcpServers"].size(), 2u);
    EXPECT_EQ(diagnostics, "");

    // A plugin folder that cannot be made: the memory and the bridge are said not wired.
    link_vault(true);
    std::filesystem::remove_all(project.path() / ".agents");
    tbk::testing::write_text(project.path() / ".agents", "a file in the way");
    EXPECT_FALSE(wire("antigravity", options).obsidian);
    EXPECT_EQ(diagnostics, "mcp: mémoire TBK non câblée pour « antigravity » (écriture du plugin en échec)\n"
                           "obsidian: vault activé mais non câblé pour « antigravity »\n");
}

TEST_F(WiringLaunchTest, OtherProvidersGetADiagnosticAndTheOptionsStay)
{
    add_server(false, "fs", "stdio", "npx", "[]", "{}", "");
    link_vault(true);
    Json options = {{"model", "k2"}};
    EXPECT_FALSE(wire("kimi", options).obsidian);
    EXPECT_EQ(options, (Json{{"model", "k2"}}));
    EXPECT_EQ(memory_writes, 0);
    EXPECT_EQ(diagnostics, "mcp: 1 serveur(s) déclaré(s) mais non câblé(s) pour « kimi »\n"
                           "obsidian: vault activé mais non câblé pour « kimi »\n");
}

TEST_F(WiringLaunchTest, AnUnreadableRegistryStillWiresTheRest)
{
    registry.with([](sqlite::Database& db) { ASSERT_TRUE(sqlite::exec(db.get(), "DROP TABLE mcp_servers").has_value()); });
    link_vault(true);
    Json options = nullptr;
    const auto wired = wire("claude", options);
    EXPECT_TRUE(wired.obsidian);
    EXPECT_EQ(options["mcpConfig"].size(), 3u);
    EXPECT_TRUE(diagnostics.starts_with("mcp: lecture du registre impossible (")) << diagnostics;
    EXPECT_NE(diagnostics.find("mcp_servers"), std::string::npos) << diagnostics;
}

TEST_F(WiringLaunchTest, APoisonedRegistryLockSkipsTheRegistryAndTheVaultOnly)
{
    add_server(false, "docs", "stdio", "global-docs", "[]", "{}", "");
    link_vault(true);
    EXPECT_THROW(registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }), std::runtime_error);
    Json options = nullptr;
    const auto wired = wire("claude", options);
    EXPECT_FALSE(wired.obsidian);
    EXPECT_TRUE(wired.launch_files.empty());
    EXPECT_EQ(options["mcpConfig"], (Json{global_memory_file.string(), project_memory_file.string()}));
    EXPECT_EQ(diagnostics, "mcp: lecture du registre impossible (verrou projects.db indisponible)\n");
}

TEST_F(WiringLaunchTest, MemoryWiringOffOrFilesMissing)
{
    auto request = request_for("claude");
    request.memory_servers = false;
    Json off = nullptr;
    wire_agent(request, registry, *secrets, off);
    EXPECT_EQ(off, Json(nullptr));
    EXPECT_EQ(memory_writes, 0);

    // Writers that wrote nothing leave their servers out without a word.
    request = request_for("antigravity");
    request.write_memory_files = [] { return std::vector<std::string>{}; };
    Json none = nullptr;
    ::testing::internal::CaptureStderr();
    wire_agent(request, registry, *secrets, none);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(antigravity_plugin_folder(project.path())));
}

TEST_F(WiringLaunchTest, NoTokenReachesADiagnosticOrAFileOthersMayRead)
{
    add_server(false, "api", "http", "", "[]", "{}", "https://api.example/mcp", "api-secret");
    link_vault(true);
    for (const std::string provider : {"claude", "codex", "antigravity", "kimi", "vibe"}) {
        Json options = nullptr;
        wire(provider, options);
    }
    EXPECT_EQ(diagnostics.find("api-secret"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("vault-key"), std::string::npos) << diagnostics;
    for (const auto& root : {data.path(), project.path()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            const auto text = tbk::testing::read_text(entry.path());
            if (text.find("api-secret") == std::string::npos && text.find("vault-key") == std::string::npos) continue;
            EXPECT_EQ(wiring_file_mode(entry.path()) & 0077, 0u) << entry.path();
        }
    }
}

TEST(McpWiring, BridgeAddresses)
{
    const std::pair<ObsidianConnection, std::string> cases[] = {
        {{"http", "127.0.0.1", 27123, "k"}, "http://127.0.0.1:27123/mcp/"},
        {{"https", "localhost", 27124, "k"}, "https://localhost:27124/mcp/"},
        {{"http", "::1", 27123, "k"}, "http://[::1]:27123/mcp/"},
    };
    for (const auto& [connection, address] : cases) EXPECT_EQ(bridge_address(connection), address);
    // Claude's entry says "http" even for an https link.
    EXPECT_EQ(claude_bridge_config("https://localhost:1/mcp/", "k")["mcpServers"]["obsidian"]["type"], "http");
}

TEST(McpWiring, LaunchFilesAreNamedApartAndLeftoversRemovedAtStart)
{
    const auto first = launch_file_name("custom-mcp", "../evil/é id");
    const auto second = launch_file_name("custom-mcp", "../evil/é id");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("custom-mcp-___evil____id-")) << first;
    EXPECT_EQ(first.find('/'), std::string::npos);
    const auto long_id = launch_file_name("x", std::string(200, 'a'));
    EXPECT_TRUE(long_id.starts_with("x-" + std::string(64, 'a') + "-")) << long_id;

    tbk::testing::TempFolder root;
    const std::pair<std::string, bool> files[] = {
        // This test's own launch file: its program runs, so the file stays.
        {first, false},
        {"obsidian-mcp-a-999999999-2.json", true},
        {"custom-mcp-no-number.json", true},
        {"custom-mcp.json", true},
        {"obsidian-mcp.json", true},
        {"lorecask-mcp.json", false},
        {"project-memory-abc.json", false},
        {"custom-mcp-a.json.tmp", false},
        {"settings.json", false},
    };
    for (const auto& [name, removed] : files) tbk::testing::write_text(root / name, "{}");
    EXPECT_EQ(remove_launch_leftovers(root.path()), 4u);
    for (const auto& [name, removed] : files) EXPECT_EQ(std::filesystem::exists(root / name), !removed) << name;
    EXPECT_EQ(remove_launch_leftovers(root / "missing"), 0u);
}
