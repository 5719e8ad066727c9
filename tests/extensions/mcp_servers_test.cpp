#include "extensions/mcp_servers.hpp"

#include "extensions/probe_servers.hpp"
#include "memory/project_memory.hpp"
#include "memory/sqlite_test_support.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

using namespace tbk;
using namespace tbk::test_support;

namespace {

Result<void> add_server(sqlite3* db, std::optional<std::string_view> project, std::string_view name,
                        std::string_view transport = "stdio")
{
    auto insert = TRY(sqlite::Statement::prepare(
        db, "INSERT INTO mcp_servers(project_id, name, transport, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)"));
    if (project) insert.bind(1, *project);
    else insert.bind_null(1);
    insert.bind(2, name).bind(3, transport);
    return insert.run();
}

Result<sqlite::Database> registry_with_projects()
{
    auto db = TRY(project_memory::open_registry_in_memory());
    TRY_VOID(sqlite::exec(db.get(), R"sql(
        INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at)
        VALUES ('project_a', 'a', '/a', '{"kind":"local"}', 'a', 'sa', 1, 1),
               ('project_b', 'b', '/b', '{"kind":"local"}', 'b', 'sb', 1, 1);
    )sql"));
    return db;
}

} // namespace

TEST(McpServersTable, HasItsColumnsAndDefaults)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const auto columns = column_names(db->get(), "mcp_servers");
    ASSERT_TRUE(columns.has_value()) << columns.error().text;
    EXPECT_EQ(*columns, (std::vector<std::string>{"id", "project_id", "name", "transport", "command", "args_json",
                                                  "env_json", "url", "token", "enabled", "created_at", "updated_at"}));

    ASSERT_TRUE(add_server(db->get(), std::nullopt, "files"));
    const auto row = query_text(db->get(), "SELECT '[' || command || ']' || args_json || env_json || '[' || url || ']' "
                                           "|| IFNULL(token, 'NULL') || enabled FROM mcp_servers");
    ASSERT_TRUE(row.has_value()) << row.error().text;
    EXPECT_EQ(*row, "[][]{}[]NULL1");
}

TEST(McpServersTable, NamesAreUniquePerScope)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const struct {
        std::optional<std::string_view> project;
        std::string_view name;
        bool accepted;
    } steps[] = {
        {std::nullopt, "files", true},
        {std::nullopt, "files", false},  // two global servers may not share a name
        {"project_a", "files", true},    // a project may shadow a global one
        {"project_b", "files", true},
        {"project_a", "files", false},
        {"project_a", "Files", true},    // names compare byte for byte
        {std::nullopt, "search", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} / {}", step.project.value_or("global"), step.name));
        const auto added = add_server(db->get(), step.project, step.name);
        EXPECT_EQ(added.has_value(), step.accepted);
        if (!added) {
            EXPECT_NE(added.error().text.find("UNIQUE"), std::string::npos) << added.error().text;
        }
    }
}

TEST(McpServersTable, RefusesUnknownTransportsAndProjects)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    for (const auto* transport : {"stdio", "http", "sse"}) {
        SCOPED_TRACE(transport);
        EXPECT_TRUE(add_server(db->get(), std::nullopt, fmt::format("server-{}", transport), transport));
    }
    const auto websocket = add_server(db->get(), std::nullopt, "socket", "ws");
    ASSERT_FALSE(websocket.has_value());
    EXPECT_NE(websocket.error().text.find("CHECK"), std::string::npos) << websocket.error().text;

    EXPECT_FALSE(add_server(db->get(), "project_missing", "orphan").has_value());

    // A project's servers go with it.
    ASSERT_TRUE(add_server(db->get(), "project_a", "local-only"));
    ASSERT_TRUE(sqlite::exec(db->get(), "DELETE FROM projects WHERE id = 'project_a';"));
    const auto count = query_int(db->get(), "SELECT COUNT(*) FROM mcp_servers WHERE name = 'local-only'");
    ASSERT_TRUE(count.has_value()) << count.error().text;
    EXPECT_EQ(*count, 0);
}

TEST(McpServersTable, CreatingAgainKeepsRows)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    ASSERT_TRUE(add_server(db->get(), "project_b", "kept"));
    const auto before = schema_text(db->get());
    ASSERT_TRUE(before.has_value()) << before.error().text;
    ASSERT_TRUE(mcp_servers::create_table(db->get()));
    EXPECT_EQ(schema_text(db->get()).value_or(""), *before);
    const auto count = query_int(db->get(), "SELECT COUNT(*) FROM mcp_servers");
    ASSERT_TRUE(count.has_value()) << count.error().text;
    EXPECT_EQ(*count, 1);
}

namespace {

using mcp_servers::ServerInput;

ServerInput stdio_input(std::string name, std::string command = "npx")
{
    ServerInput input;
    input.name = std::move(name);
    input.transport = "stdio";
    input.command = std::move(command);
    return input;
}

ServerInput http_input(std::string name, std::string url)
{
    ServerInput input;
    input.name = std::move(name);
    input.transport = "http";
    input.url = std::move(url);
    return input;
}

struct CheckCase {
    std::string_view label;
    ServerInput input;
    std::string_view error; ///< Empty: accepted.
};

constexpr std::string_view length_text = "nom invalide : 1 à 64 caractères";
constexpr std::string_view characters_text = "nom invalide : lettres, chiffres, tiret et souligné uniquement";
constexpr std::string_view scheme_text = "URL invalide : http:// ou https:// attendu";
constexpr std::string_view host_text = "URL invalide : hôte manquant";
constexpr std::string_view plain_text = "HTTP en clair : seule la boucle locale est autorisée (sinon HTTPS)";

std::vector<CheckCase> check_cases()
{
    auto transport = [](std::string value) {
        auto input = stdio_input("files");
        input.transport = std::move(value);
        return input;
    };
    return {
        {"Plain", stdio_input("files"), ""},
        {"SixtyFourCharacters", stdio_input(std::string(64, 'a')), ""},
        {"SixtyFiveCharacters", stdio_input(std::string(65, 'a')), length_text},
        {"Empty", stdio_input(""), length_text},
        {"Blank", stdio_input("   "), length_text},
        {"SpaceInside", stdio_input("my server"), characters_text},
        {"Accented", stdio_input("café"), characters_text},
        {"Dot", stdio_input("a.b"), characters_text},
        {"ReservedMemory", stdio_input("lorecask"), "« lorecask » est réservé à un serveur d'TBK"},
        {"ReservedCapitalised", stdio_input("Obsidian"), "« Obsidian » est réservé à un serveur d'TBK"},
        {"ReservedCapitals", stdio_input(" TBK_PROJECT_MEMORY "), "« TBK_PROJECT_MEMORY » est réservé à un serveur d'TBK"},
        {"UnknownTransport", transport("ws"), "transport invalide : stdio, http ou sse"},
        {"EmptyTransport", transport(""), "transport invalide : stdio, http ou sse"},
        {"MissingCommand", stdio_input("files", "  "), "commande manquante"},
        {"HttpsRemote", http_input("api", "https://mcp.example.com/mcp"), ""},
        {"HttpsUpperCasePrefix", http_input("api", "HTTPS://Mcp.Example.com/MCP"), ""},
        {"LocalhostPortPath", http_input("api", "http://localhost:8080/mcp"), ""},
        {"LoopbackAddress", http_input("api", "http://127.0.0.1/mcp"), ""},
        {"BracketedIpv6Loopback", http_input("api", "http://[::1]:3000/mcp"), ""},
        {"FtpScheme", http_input("api", "ftp://localhost/mcp"), scheme_text},
        {"NoScheme", http_input("api", "localhost:8080"), scheme_text},
        {"HttpsAlone", http_input("api", "https://"), host_text},
        {"HttpsThenPath", http_input("api", "https:///mcp"), host_text},
        {"PrivateNetwork", http_input("api", "http://192.168.1.10:8080/mcp"), plain_text},
        {"RemoteName", http_input("api", "http://mcp.example.com/mcp"), plain_text},
        {"UserBeforeLocalhost", http_input("api", "http://user@localhost/mcp"), plain_text},
        {"ColonAndPortOnly", http_input("api", "http://:8080/mcp"), plain_text},
        // The host that would really be reached stands after the "@".
        {"LocalhostAsUserName", http_input("api", "http://localhost:x@remote.example/mcp"), plain_text},
        {"BracketedLoopbackAsUserName", http_input("api", "http://[::1]@remote.example/"), plain_text},
    };
}

class McpServerCheck : public ::testing::TestWithParam<CheckCase> {};

} // namespace

TEST_P(McpServerCheck, AcceptsOrRefusesWithThePageText)
{
    const auto& item = GetParam();
    const auto checked = mcp_servers::check_server(item.input);
    if (item.error.empty()) {
        EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().text, item.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, McpServerCheck, ::testing::ValuesIn(check_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(McpServerCheck, NormalisesWhatIsStored)
{
    auto stdio = stdio_input("  files  ", "  npx  ");
    stdio.url = "http://ignored";
    stdio.args = {" -y ", "", "server"};
    stdio.env = {{"Z", "1"}, {"A", " 2 "}};
    const auto checked = mcp_servers::check_server(stdio).value();
    EXPECT_EQ(checked.name, "files");
    EXPECT_EQ(checked.command, "npx");
    EXPECT_EQ(checked.url, "");
    EXPECT_EQ(checked.args_json, R"([" -y ","","server"])");
    EXPECT_EQ(checked.env_json, R"({"A":" 2 ","Z":"1"})");

    auto http = http_input("api", "  HTTPS://Mcp.Example.com/MCP  ");
    http.transport = " HTTP ";
    http.command = "ignored";
    const auto web = mcp_servers::check_server(http).value();
    EXPECT_EQ(web.transport, "http");
    EXPECT_EQ(web.command, "");
    EXPECT_EQ(web.url, "HTTPS://Mcp.Example.com/MCP");
}

namespace {

/// A registry with two projects and a store of its own, as the commands use them.
class McpRegistryTest : public ::testing::Test {
protected:
    McpRegistryTest() : db(registry_with_projects().value()), secrets(platform::user_secret_store(folder / "user.key")) {}

    Result<void> save(const ServerInput& input, const std::string& project = "project_a", std::int64_t now = 10)
    {
        const auto server = TRY(mcp_servers::check_server(input));
        const auto token = TRY(mcp_servers::token_change(input.token, *secrets));
        return mcp_servers::write_server(db.get(), project, input.id, input.global, server, input.enabled, token, now);
    }

    std::vector<mcp_servers::ServerView> listed(const std::string& project = "project_a")
    {
        auto views = mcp_servers::list_servers(db.get(), project);
        EXPECT_TRUE(views.has_value()) << views.error().text;
        return views.value_or(std::vector<mcp_servers::ServerView>{});
    }

    /// The one server the project sees (a default view, and a failure, when it sees another number).
    mcp_servers::ServerView only(const std::string& project = "project_a")
    {
        auto views = listed(project);
        if (views.size() == 1) return views[0];
        ADD_FAILURE() << project << " lists " << views.size() << " servers";
        return {};
    }

    std::vector<std::string> names(const std::string& project = "project_a")
    {
        std::vector<std::string> result;
        for (const auto& view : listed(project)) result.push_back((view.global ? "g:" : "p:") + view.name);
        return result;
    }

    std::int64_t id_of(const std::string& name, const std::string& project = "project_a")
    {
        for (const auto& view : listed(project))
            if (view.name == name) return view.id;
        ADD_FAILURE() << name << " is not listed";
        return 0;
    }

    std::optional<std::string> stored_token(std::int64_t id)
    {
        return query_text(db.get(), fmt::format("SELECT token FROM mcp_servers WHERE id = {}", id)).value_or(std::nullopt);
    }

    tbk::testing::TempFolder folder;
    sqlite::Database db;
    std::unique_ptr<platform::SecretStore> secrets;
};

} // namespace

TEST_F(McpRegistryTest, TokensAreKeptProtectedAndChangedOnlyWhenGiven)
{
    auto input = http_input("api", "https://mcp.example.com/mcp");
    input.token = "  tok-123  ";
    ASSERT_TRUE(save(input));
    const auto id = id_of("api");
    const auto first = stored_token(id);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->starts_with("enc:v1:")) << *first;
    EXPECT_EQ(secrets->unprotect(*first).value_or(""), "tok-123");
    EXPECT_TRUE(only().hasToken);
    EXPECT_EQ(to_compact_json(encode(only())),
              fmt::format(R"({{"id":{},"global":false,"name":"api","transport":"http","command":"","args":[],"env":{{}},)"
                          R"("url":"https://mcp.example.com/mcp","hasToken":true,"enabled":true}})", id));

    // Without a token the edit keeps the stored one; a new one replaces it; a blank one clears it.
    const struct {
        std::optional<std::string> token;
        std::optional<std::string> expected;
    } steps[] = {
        {std::nullopt, "tok-123"},
        {"tok-456", "tok-456"},
        {std::nullopt, "tok-456"},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.token.value_or("(absent)"));
        input.id = id;
        input.token = step.token;
        input.url = "https://mcp.example.com/v2";
        ASSERT_TRUE(save(input));
        const auto stored = stored_token(id);
        ASSERT_EQ(stored.has_value(), step.expected.has_value());
        if (stored) {
            EXPECT_EQ(secrets->unprotect(*stored).value_or(""), *step.expected);
        }
        EXPECT_EQ(only().hasToken, step.expected.has_value());
        EXPECT_EQ(only().url, "https://mcp.example.com/v2");
    }

    // A token stored unprotected by hand still counts, blank ones do not.
    ASSERT_TRUE(sqlite::exec(db.get(), fmt::format("UPDATE mcp_servers SET token = '  ' WHERE id = {}", id)));
    EXPECT_FALSE(only().hasToken);
    ASSERT_TRUE(sqlite::exec(db.get(), fmt::format("UPDATE mcp_servers SET token = 'raw' WHERE id = {}", id)));
    EXPECT_TRUE(only().hasToken);
}

TEST_F(McpRegistryTest, ScopesOrderingAndConflicts)
{
    ASSERT_TRUE(save(stdio_input("zeta")));
    ASSERT_TRUE(save(stdio_input("Beta")));
    ASSERT_TRUE(save(stdio_input("beta")));  // names differ by case: both kept
    auto global = stdio_input("alpha");
    global.global = true;
    ASSERT_TRUE(save(global));
    ASSERT_TRUE(save(stdio_input("other"), "project_b"));
    EXPECT_EQ(names(), (std::vector<std::string>{"g:alpha", "p:Beta", "p:beta", "p:zeta"}));
    EXPECT_EQ(names("project_b"), (std::vector<std::string>{"g:alpha", "p:other"}));

    const auto conflict = save(stdio_input("zeta"));
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().text, "un serveur « zeta » existe déjà dans cette portée");

    // Made global, a project's server shows in every project, with its id and creation time.
    const auto zeta = id_of("zeta");
    auto moved = stdio_input("zeta", "uvx");
    moved.id = zeta;
    moved.global = true;
    ASSERT_TRUE(save(moved, "project_a", 20));
    EXPECT_EQ(names("project_b"), (std::vector<std::string>{"g:alpha", "g:zeta", "p:other"}));
    EXPECT_EQ(query_text(db.get(), fmt::format("SELECT created_at || '/' || updated_at FROM mcp_servers WHERE id = {}", zeta))
                  .value_or(std::nullopt),
              "10/20");

    // Brought back from project B, it binds to B; project A loses it.
    moved.global = false;
    ASSERT_TRUE(save(moved, "project_b", 30));
    EXPECT_EQ(names("project_b"), (std::vector<std::string>{"g:alpha", "p:other", "p:zeta"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"g:alpha", "p:Beta", "p:beta"}));

    // Into a scope that holds the name already: refused, the row unchanged.
    auto clash = stdio_input("other", "changed");
    clash.id = id_of("zeta", "project_b");
    const auto refused = save(clash, "project_b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "un serveur « other » existe déjà dans cette portée");
    EXPECT_EQ(query_text(db.get(), fmt::format("SELECT name || ' ' || command FROM mcp_servers WHERE id = {}", clash.id.value()))
                  .value_or(std::nullopt),
              "zeta uvx");
}

TEST_F(McpRegistryTest, CallsForOneProjectNeverReachAnothersServers)
{
    auto secret = http_input("theirs", "https://b.example/mcp");
    secret.token = "b-token";
    ASSERT_TRUE(save(secret, "project_b"));
    const auto theirs = id_of("theirs", "project_b");
    const auto before = query_text(db.get(), "SELECT group_concat(project_id || name || enabled || url || IFNULL(token, '-')) FROM mcp_servers")
                            .value_or(std::nullopt);

    // From project A: an edit (which would also move it), a disable and a delete change nothing.
    auto takeover = http_input("theirs", "https://a.example/mcp");
    takeover.id = theirs;
    takeover.token = "";
    ASSERT_TRUE(save(takeover, "project_a"));
    ASSERT_TRUE(mcp_servers::set_enabled(db.get(), "project_a", theirs, false, 50));
    ASSERT_TRUE(mcp_servers::delete_server(db.get(), "project_a", theirs));
    EXPECT_EQ(query_text(db.get(), "SELECT group_concat(project_id || name || enabled || url || IFNULL(token, '-')) FROM mcp_servers")
                  .value_or(std::nullopt),
              before);
    const auto probed = mcp_servers::read_probe_target(db.get(), "project_a", theirs);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().text, "Query returned no rows");

    // From project B itself they work; ids that name nothing change nothing.
    ASSERT_TRUE(mcp_servers::set_enabled(db.get(), "project_b", theirs, false, 60));
    EXPECT_FALSE(only("project_b").enabled);
    EXPECT_TRUE(mcp_servers::read_probe_target(db.get(), "project_b", theirs).has_value());
    ASSERT_TRUE(mcp_servers::delete_server(db.get(), "project_b", theirs + 100));
    ASSERT_TRUE(mcp_servers::set_enabled(db.get(), "project_b", theirs + 100, true, 70));
    EXPECT_EQ(listed("project_b").size(), 1U);
    ASSERT_TRUE(mcp_servers::delete_server(db.get(), "project_b", theirs));
    EXPECT_TRUE(listed("project_b").empty());
}

TEST_F(McpRegistryTest, StoredListsThatDoNotReadShowEmpty)
{
    ASSERT_TRUE(save(stdio_input("files")));
    ASSERT_TRUE(sqlite::exec(db.get(), R"sql(UPDATE mcp_servers SET args_json = 'not json', env_json = '{"A":1}')sql"));
    const auto views = listed();
    ASSERT_EQ(views.size(), 1U);
    EXPECT_TRUE(views[0].args.empty());
    EXPECT_TRUE(views[0].env.empty());
}

TEST(McpFindOnPath, FindsFilesAndFoldersByPathOrName)
{
    tbk::testing::TempFolder first;
    tbk::testing::TempFolder second;
    std::ofstream(second / "npx") << "#!/bin/sh\n";
    std::filesystem::create_directory(first / "toolbox");
    tbk::testing::ScopedVariable path{"PATH", ":" + first.path().string() + "::" + second.path().string()};
    const struct {
        std::string command;
        bool found;
    } cases[] = {
        {"npx", true},
        {"  npx  ", true},
        {"toolbox", true},  // a folder counts
        {"npx.cmd", false}, // no extension list here
        {"missing", false},
        {"", false},
        {"   ", false},
        {(second / "npx").string(), true},
        {(first / "toolbox").string(), true},
        {(first / "npx").string(), false}, // a path is tested as it is, never searched
        {"sub/npx", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.command);
        EXPECT_EQ(mcp_servers::find_on_path(item.command), item.found);
    }
    tbk::testing::ScopedVariable no_path{"PATH", std::nullopt};
    EXPECT_FALSE(mcp_servers::find_on_path("npx"));
    EXPECT_TRUE(mcp_servers::find_on_path((second / "npx").string()));
}

TEST(McpMaskToken, ReplacesEveryOccurrence)
{
    EXPECT_EQ(mcp_servers::mask_token("a tok b tok", std::string("tok")), "a *** b ***");
    EXPECT_EQ(mcp_servers::mask_token("a tok", std::string()), "a tok");
    EXPECT_EQ(mcp_servers::mask_token("a tok", std::nullopt), "a tok");
}

namespace {

constexpr auto short_probe_limit = std::chrono::milliseconds(300);

mcp_servers::ProbeTarget http_target(std::string url)
{
    return {"http", "", std::move(url), std::nullopt};
}

} // namespace

TEST(McpProbe, SendsOneInitializeAndJudgesTheStatusAlone)
{
    tbk::testing::ProbeTestServer server([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/ok") response.set_content("event: message\ndata: {not json", "text/event-stream");
        else if (request.path == "/locked") response.status = 401;
        else if (request.path == "/get-only") response.status = 405;
        else if (request.path == "/odd") response.status = 599;
        else if (request.path == "/moved") response.set_redirect("/ok");
        else response.status = 404;
    });
    const struct {
        std::string path;
        std::string transport;
        mcp_servers::ProbeResult expected;
    } cases[] = {
        {"/ok", "http", {true, std::nullopt}},
        {"/ok", "sse", {true, std::nullopt}},
        {"/locked", "http", {false, "réponse 401 Unauthorized"}},
        {"/get-only", "sse", {false, "réponse 405 Method Not Allowed"}},
        {"/odd", "http", {false, "réponse 599 <unknown status code>"}},
        // A redirect is an answer like any other: the token is not taken elsewhere.
        {"/moved", "http", {false, "réponse 302 Found"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path + " " + item.transport);
        mcp_servers::ProbeTarget target{item.transport, "", server.address(item.path), std::nullopt};
        const auto result = mcp_servers::probe(target, std::string("tok-1"), short_probe_limit);
        EXPECT_EQ(result.reachable, item.expected.reachable);
        EXPECT_EQ(result.error, item.expected.error);
    }
    const auto received = server.received();
    ASSERT_EQ(received.size(), std::size(cases));
    for (const auto& request : received) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.authorization, "Bearer tok-1");
        EXPECT_EQ(request.accept, "application/json, text/event-stream");
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_EQ(request.body, R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                                R"("clientInfo":{"name":"tallow-brook","version":"1"},"protocolVersion":"2025-06-18"}})");
    }

    // A blank token sends no Authorization header.
    EXPECT_TRUE(mcp_servers::probe(http_target(server.address("/ok")), std::string("   "), short_probe_limit).reachable);
    EXPECT_EQ(server.received().back().authorization, "");
}

TEST(McpProbe, FailuresAreResultsWithoutTheToken)
{
    tbk::testing::LoopbackPort refusing(tbk::testing::LoopbackPort::Mode::Refusing);
    tbk::testing::LoopbackPort silent(tbk::testing::LoopbackPort::Mode::Silent);
    const std::string token = "tok-secret";
    // The token in the address shows how an error text that would hold it is masked.
    for (const auto* port : {&refusing, &silent}) {
        const auto url = port->address("/mcp?key=" + token);
        SCOPED_TRACE(url);
        const auto started = std::chrono::steady_clock::now();
        const auto result = mcp_servers::probe(http_target(url), token, short_probe_limit);
        EXPECT_FALSE(result.reachable);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->find(token), std::string::npos) << *result.error;
        EXPECT_NE(result.error->find("key=***"), std::string::npos) << *result.error;
        // The silent server is given up on at the limit, not at the client's default of minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    const auto timed_out = mcp_servers::probe(http_target(silent.address("/")), std::nullopt, short_probe_limit);
    EXPECT_NE(timed_out.error.value_or("").find("pas de réponse en 300 ms"), std::string::npos) << timed_out.error.value_or("");
}

TEST(McpProbe, AServerThatTricklesItsAnswerIsGivenUpAtTheLimit)
{
    tbk::testing::TricklingServer trickling;
    const auto result = mcp_servers::probe(http_target(trickling.address("/mcp")), std::nullopt, short_probe_limit);
    EXPECT_FALSE(result.reachable);
    EXPECT_NE(result.error.value_or("").find("pas de réponse en 300 ms"), std::string::npos) << result.error.value_or("");
    // The probe hung up at its limit, long before the three seconds of the trickle.
    EXPECT_TRUE(trickling.client_hung_up_early());
}

TEST(McpProbe, StdioServersAreLookedUpNotStarted)
{
    tbk::testing::TempFolder bin;
    const auto marker = bin / "started";
    std::ofstream(bin / "fake-mcp") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    std::filesystem::permissions(bin / "fake-mcp", std::filesystem::perms::owner_all);
    tbk::testing::ScopedVariable path{"PATH", bin.path().string()};
    const auto found = mcp_servers::probe({"stdio", "fake-mcp", "", std::nullopt}, std::nullopt);
    EXPECT_TRUE(found.reachable);
    EXPECT_EQ(encode(found), (Json{{"reachable", true}, {"error", nullptr}}));
    const auto missing = mcp_servers::probe({"stdio", "absent-mcp", "", std::nullopt}, std::nullopt);
    EXPECT_EQ(encode(missing), (Json{{"reachable", false}, {"error", "commande introuvable dans le PATH"}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}
