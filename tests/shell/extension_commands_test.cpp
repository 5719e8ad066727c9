// The agent extensions the page's way, through the loopback transport: MCP servers registered,
// listed (never with their token), probed against stand-ins on 127.0.0.1, and the vault link
// saved, probed and cleared; the tokens never reach projects.db in clear.
#include "shell/commands.hpp"

#include "extensions/probe_servers.hpp"
#include "memory/project_memory.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"
#include "ui_host/loopback.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdexcept>
#include <thread>

using namespace tbk;

namespace {

/// The main loop on a thread of its own, stopped and joined even when an assertion ends a test.
struct ExtensionsMainLoop {
    SerialLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~ExtensionsMainLoop()
    {
        loop.stop();
        thread.join();
    }
};

std::string file_bytes_of(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

class ExtensionCommandsLoopback : public ::testing::Test {
protected:
    ExtensionCommandsLoopback() : pool("test-pool", 2), dispatcher(*state, pool, pool)
    {
        state->data_root = data.path();
        state->project_registry.replace(project_memory::open_registry(data.path()).value());
        state->secrets = platform::user_secret_store(keys / "user.key");
        state->mcp_probe_limit = std::chrono::milliseconds(300);
        state->vault_probe_limit = std::chrono::milliseconds(300);
        std::filesystem::create_directory(project_a / ".obsidian");
        commands::register_commands(dispatcher);
        server = ui_host::LoopbackServer::start(dispatcher, state->events, main.loop).value();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(30, 0);
    }
    ~ExtensionCommandsLoopback() override { server->stop(); }

    /// {"ok": true, "value": ...} or {"ok": false, "error": text}, as the page receives it.
    Json invoke(const std::string& command, const Json& args)
    {
        const httplib::Headers headers{{"X-Tbk-Token", server->token()}};
        const auto answer = client->Post("/invoke", headers, Json{{"cmd", command}, {"args", args}}.dump(), "application/json");
        if (!answer) return Json{{"ok", false}, {"error", "no answer"}};
        last_answer_text += answer->body;
        return Json::parse(answer->body);
    }

    Json value(const std::string& command, const Json& args)
    {
        auto answer = invoke(command, args);
        EXPECT_EQ(answer["ok"], true) << command << " " << args.dump() << ": " << answer.dump();
        return answer["value"];
    }

    std::string error(const std::string& command, const Json& args)
    {
        auto answer = invoke(command, args);
        EXPECT_EQ(answer["ok"], false) << command << ": " << answer.dump();
        return answer.value("error", "");
    }

    Json project_of(const tbk::testing::TempFolder& folder) const
    {
        return Json{{"path", folder.path().string()}, {"target", {{"kind", "local"}}}};
    }

    /// The bytes of projects.db and its journal, as another program could read them.
    std::string registry_bytes() const
    {
        return file_bytes_of(data / "projects.db") + file_bytes_of(data / "projects.db-wal");
    }

    tbk::testing::TempFolder data;
    tbk::testing::TempFolder keys;
    tbk::testing::TempFolder project_a;
    tbk::testing::TempFolder project_b;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    ThreadPool pool;
    commands::Dispatcher dispatcher;
    ExtensionsMainLoop main;
    std::unique_ptr<ui_host::LoopbackServer> server;
    std::unique_ptr<httplib::Client> client;
    std::string last_answer_text; ///< Every answer the page received.
};

} // namespace

TEST_F(ExtensionCommandsLoopback, RegisterListAndProbeMcpServers)
{
    const std::string token = "tok-A-7f3c9e1d";
    tbk::testing::ProbeTestServer mcp([&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") == "Bearer " + token)
            response.set_content("event: message\ndata: {}\n\n", "text/event-stream");
        else response.status = 401;
    });
    tbk::testing::LoopbackPort refusing(tbk::testing::LoopbackPort::Mode::Refusing);
    tbk::testing::LoopbackPort silent(tbk::testing::LoopbackPort::Mode::Silent);
    const auto a = project_of(project_a);

    Json input = {{"name", " guarded "}, {"transport", "HTTP"}, {"url", mcp.address("/mcp")}, {"token", token}};
    auto listed = value("mcp_upsert", {{"project", a}, {"input", input}});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["name"], "guarded");
    EXPECT_EQ(listed[0]["transport"], "http");
    EXPECT_EQ(listed[0]["hasToken"], true);
    EXPECT_FALSE(listed[0].contains("token"));
    const auto guarded = listed[0]["id"];
    value("mcp_upsert", {{"project", a}, {"input", {{"name", "open"}, {"transport", "sse"}, {"url", mcp.address("/sse")}}}});
    value("mcp_upsert", {{"project", a}, {"input", {{"name", "refused"}, {"transport", "http"}, {"url", refusing.address("/")}, {"token", token}}}});
    value("mcp_upsert", {{"project", a}, {"input", {{"name", "silent"}, {"transport", "http"}, {"url", silent.address("/")}}}});
    value("mcp_upsert", {{"project", a}, {"input", {{"name", "local-tool"}, {"transport", "stdio"}, {"command", "/bin/sh"}, {"global", true}}}});
    listed = value("mcp_list", {{"project", a}});
    ASSERT_EQ(listed.size(), 5U);
    EXPECT_EQ(listed[0]["name"], "local-tool");
    EXPECT_EQ(listed[0]["global"], true);

    std::map<std::string, Json> ids;
    for (const auto& view : listed) ids[view["name"].get<std::string>()] = view["id"];
    const struct {
        std::string name;
        bool reachable;
        std::string error_part;
    } probes[] = {
        {"guarded", true, ""},
        {"open", false, "réponse 401 Unauthorized"},
        {"refused", false, "requête vers"},
        {"silent", false, "pas de réponse en 300 ms"},
        {"local-tool", true, ""},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        const auto result = value("mcp_probe", {{"project", a}, {"id", ids[probe.name]}});
        EXPECT_EQ(result["reachable"], probe.reachable) << result;
        if (probe.reachable) EXPECT_TRUE(result["error"].is_null()) << result;
        else EXPECT_NE(result["error"].get<std::string>().find(probe.error_part), std::string::npos) << result;
    }
    // The token went to its server only, and only as a bearer.
    const auto received = mcp.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].authorization, "Bearer " + token);
    EXPECT_EQ(received[1].authorization, "");

    // Another project sees the global server only, and cannot probe, change or delete A's.
    const auto b = project_of(project_b);
    EXPECT_EQ(value("mcp_list", {{"project", b}}).size(), 1U);
    EXPECT_EQ(error("mcp_probe", {{"project", b}, {"id", guarded}}), "Query returned no rows");
    value("mcp_set_enabled", {{"project", b}, {"id", guarded}, {"enabled", false}});
    value("mcp_delete", {{"project", b}, {"id", guarded}});
    value("mcp_upsert", {{"project", b}, {"input", {{"id", guarded}, {"name", "guarded"}, {"transport", "http"},
                                                    {"url", "https://elsewhere.example/"}, {"token", ""}}}});
    listed = value("mcp_list", {{"project", a}});
    ASSERT_EQ(listed[1]["name"], "guarded");
    EXPECT_EQ(listed[1]["enabled"], true);
    EXPECT_EQ(listed[1]["hasToken"], true);
    EXPECT_EQ(listed[1]["url"], mcp.address("/mcp"));

    // Bad input is refused with the page's text; a name is unique in its scope.
    EXPECT_EQ(error("mcp_upsert", {{"project", a}, {"input", {{"name", "x"}, {"transport", "http"}, {"url", "http://10.0.0.7/mcp"}}}}),
              "HTTP en clair : seule la boucle locale est autorisée (sinon HTTPS)");
    EXPECT_EQ(error("mcp_upsert", {{"project", a}, {"input", {{"name", "open"}, {"transport", "stdio"}, {"command", "x"}}}}),
              "un serveur « open » existe déjà dans cette portée");

    // Each command registers its project first, and fails with the registration's text.
    for (const auto* command : {"mcp_list", "mcp_upsert", "mcp_delete", "mcp_set_enabled"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(command, {{"project", {{"path", "  "}}}, {"id", 1}, {"enabled", true},
                                  {"input", {{"name", "x"}, {"transport", "stdio"}, {"command", "x"}}}}),
                  "chemin de projet vide");
    }

    // Deleting and disabling from the owning project work; unknown ids change nothing.
    EXPECT_EQ(value("mcp_set_enabled", {{"project", a}, {"id", ids["open"]}, {"enabled", false}})[2]["enabled"], false);
    EXPECT_EQ(value("mcp_delete", {{"project", a}, {"id", 99999}}).size(), 5U);
    EXPECT_EQ(value("mcp_delete", {{"project", a}, {"id", ids["silent"]}}).size(), 4U);
    EXPECT_EQ(error("mcp_probe", {{"project", a}, {"id", ids["silent"]}}), "Query returned no rows");

    // The token never came back to the page, nor reached the database file in clear.
    EXPECT_EQ(last_answer_text.find(token), std::string::npos);
    const auto bytes = registry_bytes();
    EXPECT_NE(bytes.find("guarded"), std::string::npos); // the files do hold the registry
    EXPECT_EQ(bytes.find(token), std::string::npos);
}

TEST_F(ExtensionCommandsLoopback, VaultLinkSavedProbedAndCleared)
{
    const std::string key = "vault-key-4b2e8a";
    tbk::testing::ProbeTestServer vault([&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") == "Bearer " + key)
            response.set_content(R"({"status":"OK","authenticated":true})", "application/json");
        else response.set_content(R"({"status":"OK","authenticated":false})", "application/json");
    });
    const auto a = project_of(project_a);
    EXPECT_EQ(value("obsidian_get_settings", {{"project", a}}),
              (Json{{"enabled", false}, {"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 27123}, {"hasToken", false},
                    {"vaultDetected", true}}));
    EXPECT_EQ(value("obsidian_probe", {{"project", a}}),
              (Json{{"configured", false}, {"reachable", false}, {"authenticated", false}, {"error", nullptr}}));
    EXPECT_EQ(value("hb_project_has_obsidian", {{"project", project_a.path().string()}}), false);

    const auto saved = value("obsidian_set_settings",
                             {{"project", a}, {"input", {{"enabled", true}, {"host", "LocalHost"}, {"port", vault.port()}, {"token", " " + key + " "}}}});
    EXPECT_EQ(saved, (Json{{"enabled", true}, {"scheme", "http"}, {"host", "localhost"}, {"port", vault.port()},
                           {"hasToken", true}, {"vaultDetected", true}}));
    EXPECT_EQ(value("obsidian_probe", {{"project", a}}),
              (Json{{"configured", true}, {"reachable", true}, {"authenticated", true}, {"error", nullptr}}));
    EXPECT_EQ(vault.received().back().authorization, "Bearer " + key);
    EXPECT_EQ(value("hb_project_has_obsidian", {{"project", project_a.path().string()}}), true);

    // A wrong key: the vault answers, but not as authenticated.
    value("obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}, {"token", "not-the-key"}}}});
    EXPECT_EQ(value("obsidian_probe", {{"project", a}}),
              (Json{{"configured", true}, {"reachable", true}, {"authenticated", false}, {"error", "réponse 200 OK"}}));

    EXPECT_EQ(error("obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}, {"host", "192.168.0.4"}}}}),
              "hôte refusé : seule la boucle locale est autorisée");
    EXPECT_EQ(error("obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}, {"port", 0}}}}), "port invalide");
    EXPECT_NE(error("obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}, {"port", 65536}}}}), "");

    const auto cleared = value("obsidian_clear_token", {{"project", a}});
    EXPECT_EQ(cleared["enabled"], false);
    EXPECT_EQ(cleared["hasToken"], false);
    EXPECT_EQ(cleared["port"], vault.port());
    const auto sent = vault.received().size();
    EXPECT_EQ(value("obsidian_probe", {{"project", a}})["configured"], false);
    EXPECT_EQ(vault.received().size(), sent);
    EXPECT_EQ(value("hb_project_has_obsidian", {{"project", project_a.path().string()}}), false);

    EXPECT_EQ(last_answer_text.find(key), std::string::npos);
    EXPECT_EQ(last_answer_text.find("not-the-key"), std::string::npos);
    EXPECT_EQ(registry_bytes().find(key), std::string::npos);
}

TEST_F(ExtensionCommandsLoopback, AVaultThatNeverAnswersIsGivenUpAtTheLimit)
{
    tbk::testing::LoopbackPort silent(tbk::testing::LoopbackPort::Mode::Silent);
    const auto a = project_of(project_a);
    value("obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}, {"port", silent.port()}, {"token", "k-silent"}}}});
    const auto result = value("obsidian_probe", {{"project", a}});
    EXPECT_EQ(result["configured"], true);
    EXPECT_EQ(result["reachable"], false);
    EXPECT_NE(result["error"].get<std::string>().find("pas de réponse en 300 ms"), std::string::npos) << result;
}

TEST_F(ExtensionCommandsLoopback, APoisonedRegistryLockAnswersEveryCommandWithItsText)
{
    const auto a = project_of(project_a);
    const auto listed = value("mcp_upsert", {{"project", a}, {"input", {{"name", "tool"}, {"transport", "stdio"}, {"command", "/bin/sh"}}}});
    ASSERT_EQ(listed.size(), 1U);
    const auto id = listed[0]["id"];
    const auto before = registry_bytes();
    EXPECT_THROW(state->project_registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }),
                 std::runtime_error);

    const std::pair<const char*, Json> calls[] = {
        {"mcp_list", {{"project", a}}},
        {"mcp_upsert", {{"project", a}, {"input", {{"name", "other"}, {"transport", "stdio"}, {"command", "/bin/sh"}}}}},
        {"mcp_delete", {{"project", a}, {"id", id}}},
        {"mcp_set_enabled", {{"project", a}, {"id", id}, {"enabled", false}}},
        {"mcp_probe", {{"project", a}, {"id", id}}},
        {"obsidian_get_settings", {{"project", a}}},
        {"obsidian_set_settings", {{"project", a}, {"input", {{"enabled", true}}}}},
        {"obsidian_clear_token", {{"project", a}}},
        {"obsidian_probe", {{"project", a}}},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(command, args), "verrou projects.db indisponible");
    }
    EXPECT_EQ(registry_bytes(), before);
}
