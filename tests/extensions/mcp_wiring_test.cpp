// MCP wiring of a launch: the option values it extends and what it makes of registry servers.
#include "extensions/mcp_servers.hpp"
#include "extensions/mcp_wiring.hpp"
#include "core/files.hpp"
#include "memory/project_memory.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::mcp_wiring;

TEST(McpWiring, QuotingAndIdentifiers)
{
    EXPECT_EQ(toml_quote(R"(a\b"c)"), R"("a\\b\"c")");
    EXPECT_EQ(toml_quote("line\nbreak"), "\"line\nbreak\"");
    EXPECT_EQ(env_ident("my-srv.2"), "MY_SRV_2");
    EXPECT_EQ(env_ident("é9x"), "_9X");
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
                         "experimental_use_rmcp_client=true", R"(mcp_servers.api.url="https://x/mcp")",
                         "mcp_servers.api.startup_timeout_sec=20", R"(mcp_servers.api.bearer_token_env_var="TBK_MCP_TOKEN_API")",
                         R"(mcp_servers.fs.command="npx")", R"(mcp_servers.fs.args=["-y","server"])"}));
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
    EXPECT_FALSE(wire_agent(data.path(), registry, *secrets, "claude", std::nullopt, claude));
    const auto file = (data.path() / "custom-mcp.json").string();
    EXPECT_EQ(claude["mcpConfig"], (Json{"/mine.json", file}));
    EXPECT_TRUE(std::filesystem::exists(file));

    Json codex = nullptr;
    EXPECT_FALSE(wire_agent(data.path(), registry, *secrets, "codex", std::nullopt, codex));
    EXPECT_EQ(codex, (Json{{"config", {R"(mcp_servers.fs.command="npx")"}}}));

    Json kimi = {{"model", "m"}};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(wire_agent(data.path(), registry, *secrets, "kimi", std::nullopt, kimi));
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
    wire_agent(data.path(), registry, *secrets, "codex", std::nullopt, codex);
    EXPECT_EQ(codex["env"], (Json{{"TBK_MCP_TOKEN_API", "tok-wired"}, {"TBK_MCP_TOKEN_RAW", "plain-tok"}}));

    // A token that cannot be opened is left out, and the server is still handed over.
    const auto stranger = platform::user_secret_store(data / "other.key");
    Json claude = nullptr;
    ::testing::internal::CaptureStderr();
    wire_agent(data.path(), registry, *stranger, "claude", std::nullopt, claude);
    const auto diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("mcp: jeton de « api » illisible"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(sealed), std::string::npos);
    const auto written = parse_json(read_file_text(data / "custom-mcp.json").value()).value();
    EXPECT_FALSE(written["mcpServers"]["api"].contains("headers"));
    EXPECT_EQ(written["mcpServers"]["raw"]["headers"]["Authorization"], "Bearer plain-tok");
}
