// The vault link: its checks, its settings row (the key kept protected), the connection handed
// to the agents and the probe of the vault's REST API, against a stand-in on 127.0.0.1.
#include "extensions/vault_link.hpp"

#include "extensions/probe_servers.hpp"
#include "memory/project_memory.hpp"
#include "memory/sqlite_test_support.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tbk;
using namespace tbk::mcp_wiring;

TEST(VaultLinkChecks, LoopbackHostsSchemesAndPorts)
{
    const struct {
        std::string given;
        std::string normalised; ///< Empty: refused.
    } hosts[] = {
        {"localhost", "localhost"}, {" LocalHost ", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"},
        {"::1", "::1"}, {"[[::1]]", "::1"}, {"192.168.1.2", ""}, {"127.0.0.2", ""}, {"localhost.example", ""},
        {"", ""}, {"[::2]", ""},
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.given);
        const auto checked = check_loopback_host(host.given);
        if (host.normalised.empty()) EXPECT_EQ(checked.error().text, "hôte refusé : seule la boucle locale est autorisée");
        else EXPECT_EQ(checked.value_or(""), host.normalised);
    }
    EXPECT_EQ(check_scheme("HTTPS ").value_or(""), "https");
    EXPECT_EQ(check_scheme(" http").value_or(""), "http");
    EXPECT_EQ(check_scheme("ftp").error().text, "schéma invalide : http ou https");
    EXPECT_EQ(check_port(0).error().text, "port invalide");
    EXPECT_EQ(check_port(65535).value_or(0), 65535);
    EXPECT_EQ(vault_address("http", "::1", 27123, "/"), "http://[::1]:27123/");
    EXPECT_EQ(vault_address("https", "localhost", 1, "/mcp/"), "https://localhost:1/mcp/");
    EXPECT_EQ(mask_token("k and k", "k"), "*** and ***");
    EXPECT_EQ(mask_token("text", ""), "text");
}

TEST(VaultLinkChecks, VaultDetectedOnlyForALocalFolderHoldingTheVaultFolder)
{
    tbk::testing::TempFolder with_vault;
    tbk::testing::TempFolder with_file;
    std::filesystem::create_directory(with_vault / ".obsidian");
    std::ofstream(with_file / ".obsidian") << "not a folder";
    EXPECT_TRUE(vault_detected(ProjectRef{with_vault.path().string(), LocalTarget{}}));
    EXPECT_FALSE(vault_detected(ProjectRef{with_file.path().string(), LocalTarget{}}));
    EXPECT_FALSE(vault_detected(ProjectRef{with_vault.path().string(), WslTarget{"Debian"}}));
}

namespace {

class VaultLinkTest : public ::testing::Test {
protected:
    VaultLinkTest()
        : registry(project_memory::open_registry_in_memory().value()),
          secrets(platform::user_secret_store(folder / "user.key"))
    {
        registry.with([](sqlite::Database& db) {
            EXPECT_TRUE(sqlite::exec(db.get(), R"sql(
                INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at)
                VALUES ('project_v', 'v', '/v', '{"kind":"local"}', 'v', 'sv', 1, 1);
                INSERT INTO project_settings(project_id, updated_at) VALUES ('project_v', 1);
            )sql"));
        });
    }

    ObsidianSettingsRow row()
    {
        auto loaded = load_obsidian_settings(registry, *secrets, "project_v");
        EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
        return loaded.value_or(ObsidianSettingsRow{});
    }

    Result<void> set(const std::string& input_json)
    {
        const auto input = TRY(decode_input(input_json));
        return save_obsidian_settings(registry, *secrets, "project_v", row(), input, 5);
    }

    static Result<ObsidianSettingsInput> decode_input(const std::string& text)
    {
        ObsidianSettingsInput input;
        TRY_VOID(decode(Json::parse(text), input));
        return input;
    }

    std::string column(const std::string& sql)
    {
        return registry.with([&](sqlite::Database& db) {
            return test_support::query_text(db.get(), sql).value_or(std::nullopt).value_or("NULL");
        });
    }

    tbk::testing::TempFolder folder;
    Guarded<sqlite::Database> registry;
    std::unique_ptr<platform::SecretStore> secrets;
};

} // namespace

TEST_F(VaultLinkTest, SettingsKeepTheKeyProtectedAndChangeOnlyWhatIsGiven)
{
    EXPECT_EQ(to_compact_json(settings_view(row(), false)),
              R"({"enabled":false,"scheme":"http","host":"127.0.0.1","port":27123,"hasToken":false,"vaultDetected":false})");

    ASSERT_TRUE(set(R"({"enabled":true,"scheme":"HTTPS ","token":"  key-1  ","extra":1})"));
    auto current = row();
    EXPECT_TRUE(current.enabled);
    EXPECT_EQ(current.scheme, "https");
    EXPECT_EQ(current.host, "127.0.0.1");
    EXPECT_EQ(current.token, "key-1");
    const auto stored = column("SELECT obsidian_token FROM project_settings");
    EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
    EXPECT_EQ(stored.find("key-1"), std::string::npos);
    EXPECT_EQ(column("SELECT updated_at FROM project_settings"), "5");

    // Only `enabled`: everything else stays; a blank key does not clear the stored one.
    ASSERT_TRUE(set(R"({"enabled":false,"token":"   ","host":null})"));
    current = row();
    EXPECT_FALSE(current.enabled);
    EXPECT_EQ(current.scheme, "https");
    EXPECT_EQ(current.token, "key-1");
    ASSERT_TRUE(set(R"({"enabled":true,"host":"LocalHost","port":8443})"));
    EXPECT_EQ(row().host, "localhost");
    EXPECT_EQ(row().port, 8443);
    ASSERT_TRUE(set(R"({"enabled":true,"host":"[::1]"})"));
    EXPECT_EQ(row().host, "::1");

    // Refusals write nothing.
    const auto before = column("SELECT obsidian_enabled || obsidian_scheme || obsidian_host || obsidian_port FROM project_settings");
    const struct {
        std::string input;
        std::string error;
    } refused[] = {
        {R"({"enabled":false,"host":"192.168.1.5"})", "hôte refusé : seule la boucle locale est autorisée"},
        {R"({"enabled":false,"scheme":"https","host":"10.0.0.1"})", "hôte refusé : seule la boucle locale est autorisée"},
        {R"({"enabled":false,"scheme":"ftp"})", "schéma invalide : http ou https"},
        {R"({"enabled":false,"port":0})", "port invalide"},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.input);
        const auto result = set(item.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, item.error);
    }
    EXPECT_EQ(column("SELECT obsidian_enabled || obsidian_scheme || obsidian_host || obsidian_port FROM project_settings"), before);
    EXPECT_FALSE(decode_input(R"({"enabled":true,"port":70000})").has_value());
    EXPECT_FALSE(decode_input(R"({"port":1})").has_value());

    // Clearing forgets the key and turns the link off; the address stays.
    ASSERT_TRUE(clear_obsidian_token(registry, "project_v", 9));
    current = row();
    EXPECT_FALSE(current.enabled);
    EXPECT_FALSE(current.hasToken);
    EXPECT_EQ(current.host, "::1");
    EXPECT_EQ(current.scheme, "https");
    EXPECT_EQ(column("SELECT IFNULL(obsidian_token, 'NULL') FROM project_settings"), "NULL");
}

TEST_F(VaultLinkTest, APoisonedRegistryLockRefusesEveryReadAndWrite)
{
    ASSERT_TRUE(set(R"({"enabled":true,"token":"key-3"})"));
    const auto current = row();
    EXPECT_THROW(registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }), std::runtime_error);

    const auto error_text = [](const auto& result) { return result.has_value() ? std::string("(no error)") : result.error().text; };
    EXPECT_EQ(error_text(load_obsidian_settings(registry, *secrets, "project_v")), "verrou projects.db indisponible");
    const auto off = decode_input(R"({"enabled":false})").value();
    EXPECT_EQ(error_text(save_obsidian_settings(registry, *secrets, "project_v", current, off, 7)), "verrou projects.db indisponible");
    EXPECT_EQ(error_text(clear_obsidian_token(registry, "project_v", 8)), "verrou projects.db indisponible");
    EXPECT_FALSE(obsidian_connection(registry, *secrets, "project_v").has_value());
    // Neither write reached the row.
    EXPECT_EQ(column("SELECT obsidian_enabled || '/' || updated_at || '/' || (obsidian_token IS NOT NULL) FROM project_settings"),
              "1/5/1");
}

TEST_F(VaultLinkTest, ConnectionOnlyForALinkThatIsOnWithAKey)
{
    EXPECT_FALSE(obsidian_connection(registry, *secrets, "project_v").has_value());
    ASSERT_TRUE(set(R"({"enabled":false,"token":"key-2"})"));
    EXPECT_FALSE(obsidian_connection(registry, *secrets, "project_v").has_value());
    ASSERT_TRUE(set(R"({"enabled":true,"host":"[::1]","port":1234})"));
    const auto connection = obsidian_connection(registry, *secrets, "project_v");
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->scheme, "http");
    EXPECT_EQ(connection->host, "::1");
    EXPECT_EQ(connection->port, 1234);
    EXPECT_EQ(connection->token, "key-2");
    EXPECT_FALSE(obsidian_connection(registry, *secrets, "project_never_registered").has_value());

    // Stored ports out of range (another tool's writing) are clamped; 0 gives no connection.
    registry.with([](sqlite::Database& db) { ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE project_settings SET obsidian_port = 70000")); });
    EXPECT_EQ(row().port, 65535);
    registry.with([](sqlite::Database& db) { ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE project_settings SET obsidian_port = -3")); });
    EXPECT_EQ(row().port, 0);
    EXPECT_FALSE(obsidian_connection(registry, *secrets, "project_v").has_value());

    // A key stored unprotected (by hand, or before protection) is still the key.
    registry.with([](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE project_settings SET obsidian_port = 27123, obsidian_token = 'plain-key'"));
    });
    EXPECT_EQ(obsidian_connection(registry, *secrets, "project_v").value_or(ObsidianConnection{}).token, "plain-key");
}

namespace {

constexpr auto short_vault_limit = std::chrono::milliseconds(300);

ObsidianSettingsRow vault_row(int port, std::optional<std::string> key, std::string host = "127.0.0.1")
{
    ObsidianSettingsRow row;
    row.scheme = "http";
    row.host = std::move(host);
    row.port = static_cast<std::uint16_t>(port);
    row.hasToken = key && !key->empty();
    row.token = std::move(key);
    return row;
}

} // namespace

TEST(VaultProbe, JudgesTheStatusAndTheAuthenticatedMember)
{
    tbk::testing::ProbeTestServer vault([](const httplib::Request& request, httplib::Response& response) {
        const auto key = request.get_header_value("Authorization");
        if (key == "Bearer good") response.set_content(R"({"status":"OK","authenticated":true})", "application/json");
        else if (key == "Bearer plain") response.set_content("hello", "text/plain");
        else if (key == "Bearer says-no") response.set_content(R"({"authenticated":false})", "application/json");
        else if (key == "Bearer stringly") response.set_content(R"({"authenticated":"false"})", "application/json");
        else response.status = 401;
    });
    const struct {
        std::string key;
        ObsidianProbeResult expected;
    } cases[] = {
        {"good", {true, true, true, std::nullopt}},
        {"plain", {true, true, true, std::nullopt}},
        {"stringly", {true, true, true, std::nullopt}},
        {"says-no", {true, true, false, "réponse 200 OK"}},
        {"wrong", {true, true, false, "réponse 401 Unauthorized"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.key);
        const auto result = probe_vault(vault_row(vault.port(), item.key), short_vault_limit);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(encode(*result), encode(item.expected));
    }
    for (const auto& request : vault.received()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/");
    }

    // Without a key nothing is sent, whatever else the row says.
    const auto sent = vault.received().size();
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto row = vault_row(vault.port(), key);
        row.hasToken = false;
        row.enabled = true;
        EXPECT_EQ(encode(probe_vault(row, short_vault_limit).value()),
                  (Json{{"configured", false}, {"reachable", false}, {"authenticated", false}, {"error", nullptr}}));
    }
    EXPECT_EQ(vault.received().size(), sent);

    // A stored address that no longer passes the checks is refused before anything is sent.
    EXPECT_EQ(probe_vault(vault_row(vault.port(), "good", "10.0.0.1"), short_vault_limit).error().text,
              "hôte refusé : seule la boucle locale est autorisée");
    EXPECT_EQ(probe_vault(vault_row(0, "good"), short_vault_limit).error().text, "port invalide");
}

TEST(VaultProbe, UnreachableVaultsGiveTheClientsTextWithoutTheKey)
{
    tbk::testing::LoopbackPort refusing(tbk::testing::LoopbackPort::Mode::Refusing);
    tbk::testing::LoopbackPort silent(tbk::testing::LoopbackPort::Mode::Silent);
    for (const auto* port : {&refusing, &silent}) {
        SCOPED_TRACE(port->port());
        // A key equal to the port's digits shows that the text is masked where it would appear.
        const auto key = std::to_string(port->port());
        const auto result = probe_vault(vault_row(port->port(), key), short_vault_limit);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_TRUE(result->configured);
        EXPECT_FALSE(result->reachable);
        EXPECT_FALSE(result->authenticated);
        ASSERT_TRUE(result->error.has_value());
        EXPECT_EQ(result->error->find(key), std::string::npos) << *result->error;
        EXPECT_NE(result->error->find("127.0.0.1:***/"), std::string::npos) << *result->error;
    }
}
