// The real program in loopback mode installing catalog skills from a stand-in backend that serves
// releases signed by a key made here (trusted through the loopback mode's key file): both
// flavours, a reinstall over the owned copy, an uninstall to the trash, and the start-up
// recovery of journal rows left behind in each state.
#include "core/backend_client.hpp"
#include "core/fake_backend.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "extensions/catalog_fixture.hpp"
#include "memory/project_memory.hpp"
#include "platform/folders.hpp"
#include "support/build_facts.hpp"
#include "support/scoped_variable.hpp"
#include "support/served_program.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace tbk;
using tbk::test_support::FakeBackend;
namespace fs = std::filesystem;

namespace {

/// Every regular file under `folder` with its content.
std::map<std::string, std::string> served_skill_files(const fs::path& folder)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            found[entry.path().lexically_relative(folder).generic_string()] = read_file_text(entry.path()).value();
    return found;
}

/// A stand-in catalog serving signed releases of demo-skill by version and provider.
class PublishedCatalog {
public:
    PublishedCatalog()
    {
        service.answer_by([this](const test_support::BackendRequest& request) -> FakeBackend::Answer {
            const std::lock_guard lock(m_lock);
            for (const auto& [target, release] : m_releases) {
                if (request.target == target + "manifest?provider=" + release.envelope.manifest.provider)
                    return {200, release.envelope_json().dump()};
                if (request.target == target + "download?provider=" + release.envelope.manifest.provider)
                    return {200, release.archive, "application/zip"};
            }
            return {404, R"({"error":"not found"})"};
        });
        std::ofstream(trust_file.path() / "keys.json") << key.trust_text();
    }

    void publish(const std::string& version, const std::string& provider, const std::string& skill_text)
    {
        auto release = catalog_fixture::make_release(
            key, {{"SKILL.md", skill_text, catalog_fixture::ZipEntry::Encoding::Utf8, 0100644u},
                  {"scripts/run.sh", "echo " + version + "\n", catalog_fixture::ZipEntry::Encoding::Utf8, 0100755u}},
            "demo-skill", version, provider);
        const std::lock_guard lock(m_lock);
        m_releases.emplace_back(fmt::format("/v1/catalog/agents/demo-skill/releases/{}/", version), std::move(release));
    }

    fs::path keys() const { return trust_file.path() / "keys.json"; }

    const catalog_fixture::SigningKey key;
    FakeBackend service;

private:
    tbk::testing::TempFolder trust_file;
    std::mutex m_lock;
    std::vector<std::pair<std::string, catalog_fixture::Release>> m_releases;
};

Json install_request(const fs::path& project, const std::string& provider, const std::string& version)
{
    return Json{{"input", Json{{"project", Json{{"path", project.string()}, {"target", Json{{"kind", "local"}}}}},
                               {"provider", provider},
                               {"slug", "demo-skill"},
                               {"version", version}}}};
}

Json skill_request(const fs::path& project, const std::string& provider)
{
    return Json{{"project", Json{{"path", project.string()}, {"target", Json{{"kind", "local"}}}}},
                {"slug", "demo-skill"},
                {"provider", provider}};
}

} // namespace

TEST(TallowdeskCatalogInstall, InstallsReinstallsAndUninstallsAgainstTheService)
{
    tbk::testing::TempFolder config;
    tbk::testing::TempFolder projects;
    fs::create_directories(projects / "app");
    const auto project = fs::canonical(projects / "app");
    PublishedCatalog catalog;
    catalog.publish("1.2.3", "claude", "# Claude 1\n");
    catalog.publish("1.2.3", "codex", "# Codex 1\n");
    catalog.publish("1.3.0", "claude", "# Claude 2\n");

    {
        // Without the key file the program trusts its own keys only.
        tbk::testing::ServedProgram product(tbk::testing::tallowdesk_path(), config.path(), catalog.service.base_url());
        ASSERT_TRUE(product.serving());
        EXPECT_EQ(product.invoke("catalog_install", install_request(project, "claude", "1.2.3")),
                  (Json{{"ok", false}, {"error", "err:catalog_unknown_key"}}));
        EXPECT_FALSE(fs::exists(project / ".claude"));
    }

    tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), catalog.service.base_url(),
                                           {"--catalog-trust-keys", catalog.keys().string()});
    ASSERT_TRUE(program.serving());
    const auto claude_folder = project / ".claude" / "skills" / "demo-skill";
    const auto codex_folder = project / ".agents" / "skills" / "demo-skill";
    for (const auto& [provider, folder, text] : {std::tuple{std::string("claude"), claude_folder, std::string("# Claude 1\n")},
                                                 std::tuple{std::string("codex"), codex_folder, std::string("# Codex 1\n")}}) {
        SCOPED_TRACE(provider);
        const auto installed = program.invoke("catalog_install", install_request(project, provider, "1.2.3"));
        ASSERT_EQ(installed["ok"], true) << installed.dump();
        EXPECT_EQ(installed["value"]["installation"],
                  (Json{{"installed", true}, {"modified", false}, {"version", "1.2.3"}, {"provider", provider},
                        {"skillName", "demo-skill"}, {"path", folder.string()}}));
        EXPECT_EQ(installed["value"]["recipe"], (Json{{"steps", Json::array({"read SKILL.md"})}, {"weight", 1.5}}));
        EXPECT_EQ(served_skill_files(folder),
                  (std::map<std::string, std::string>{{"SKILL.md", text}, {"scripts/run.sh", "echo 1.2.3\n"}}));
        EXPECT_NE(fs::status(folder / "scripts" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(program.invoke("catalog_installation_status", skill_request(project, provider))["value"]["modified"], false);
    }

    const auto reinstalled = program.invoke("catalog_install", install_request(project, "claude", "1.3.0"));
    ASSERT_EQ(reinstalled["ok"], true) << reinstalled.dump();
    EXPECT_EQ(read_file_text(claude_folder / "SKILL.md").value(), "# Claude 2\n");
    const auto status = program.invoke("catalog_installation_status", skill_request(project, "claude"));
    EXPECT_EQ(status["value"]["version"], "1.3.0");
    EXPECT_EQ(status["value"]["modified"], false);

    const auto uninstalled = program.invoke("catalog_uninstall", skill_request(project, "codex"));
    ASSERT_EQ(uninstalled["ok"], true) << uninstalled.dump();
    const fs::path trash = uninstalled["value"].get<std::string>();
    EXPECT_EQ(trash.parent_path(), project / ".tbk" / "catalog" / "trash");
    EXPECT_EQ(read_file_text(trash / "SKILL.md").value(), "# Codex 1\n");
    EXPECT_FALSE(fs::exists(codex_folder));
    EXPECT_EQ(program.invoke("catalog_installation_status", skill_request(project, "codex"))["value"]["installed"], false);
    // The claude installation stays as it was.
    EXPECT_EQ(program.invoke("catalog_installation_status", skill_request(project, "claude"))["value"]["installed"], true);
}

TEST(TallowdeskCatalogInstall, StartUpRollsBackJournalRowsLeftInEachState)
{
    tbk::testing::TempFolder config;
    tbk::testing::TempFolder projects;
    fs::create_directories(projects / "app");
    const auto project = fs::canonical(projects / "app");
    PublishedCatalog catalog;
    catalog.publish("1.2.3", "claude", "# Claude 1\n");
    {
        // A real install registers the project and its installation.
        tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), catalog.service.base_url(),
                                           {"--catalog-trust-keys", catalog.keys().string()});
        ASSERT_TRUE(program.serving());
        ASSERT_EQ(program.invoke("catalog_install", install_request(project, "claude", "1.2.3"))["ok"], true);
    }

    // What installs that stopped at different points left behind, each with a skill folder of its own.
    struct LeftBehind {
        std::string state;
        bool staged_copy;    // the new copy still in staging (the move into place never happened)
        bool new_at_destination;
        bool backup;         // a previous copy in backups
        bool old_at_destination;
        // After the next start:
        std::string destination_after; // "old", "none"
        bool new_in_failed;
    };
    const std::vector<LeftBehind> cases{
        {"staged", true, false, false, true, "old", false},     // stopped before the backup
        {"staged", false, true, false, false, "none", true},    // first install stopped right after the move
        {"backed_up", true, false, true, false, "old", false},  // stopped between backup and move
        {"backed_up", false, true, true, false, "old", true},   // stopped after the move
        {"installed", false, true, true, false, "old", true},   // the final transaction never ran
    };
    const auto work = project / ".tbk" / "catalog";
    const auto write_skill = [](const fs::path& folder, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / "SKILL.md") << text;
    };
    std::vector<std::string> operations;
    {
        tbk::testing::ScopedVariable config_home("XDG_CONFIG_HOME", config.path().string());
        auto registry = project_memory::open_registry(platform::data_root().value()).value();
        const auto project_id = project_memory::project_id(ProjectRef{project.string(), LocalTarget{}});
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const auto& left = cases[index];
            const auto operation = fmt::format("catalog-{:032x}", index + 1);
            const auto skill = fmt::format("crash-{}", index);
            operations.push_back(operation);
            const auto staging = work / "staging" / operation / skill;
            const auto backup = work / "backups" / operation / skill;
            const auto destination = project / ".claude" / "skills" / skill;
            if (left.staged_copy) write_skill(staging, "new");
            else fs::create_directories(staging.parent_path());
            if (left.new_at_destination) write_skill(destination, "new");
            if (left.old_at_destination) write_skill(destination, "old");
            if (left.backup) write_skill(backup, "old");
            auto insert = sqlite::Statement::prepare(
                              registry.get(), "INSERT INTO catalog_operations(id,project_id,provider,state,staging_path,"
                                              "backup_path,destination_path,created_at,updated_at) "
                                              "VALUES(?1,?2,'claude',?3,?4,?5,?6,1,1)")
                              .value();
            insert.bind(1, operation).bind(2, project_id).bind(3, left.state).bind(4, staging.string());
            insert.bind(5, backup.string()).bind(6, destination.string());
            ASSERT_TRUE(insert.run().has_value());
        }
    }

    {
        // Recovery runs before the program serves.
        tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), catalog.service.base_url(),
                                           {"--catalog-trust-keys", catalog.keys().string()});
        ASSERT_TRUE(program.serving());
        EXPECT_EQ(program.invoke("catalog_installation_status", skill_request(project, "claude"))["value"]["modified"], false);
    }

    tbk::testing::ScopedVariable config_home("XDG_CONFIG_HOME", config.path().string());
    auto registry = project_memory::open_registry(platform::data_root().value()).value();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& left = cases[index];
        SCOPED_TRACE(fmt::format("{} #{}", left.state, index));
        const auto& operation = operations[index];
        const auto destination = project / ".claude" / "skills" / fmt::format("crash-{}", index);
        const auto at_destination = read_file_text(destination / "SKILL.md");
        EXPECT_EQ(at_destination ? *at_destination : std::string("none"), left.destination_after);
        const auto failed = read_file_text(work / "failed" / operation / "interrupted-install" / "SKILL.md");
        EXPECT_EQ(failed.has_value(), left.new_in_failed);
        EXPECT_EQ(failed.value_or("new"), "new");
        EXPECT_FALSE(fs::exists(work / "staging" / operation));
        EXPECT_FALSE(fs::exists(work / "backups" / operation / fmt::format("crash-{}", index)));
        auto select = sqlite::Statement::prepare(registry.get(), "SELECT state FROM catalog_operations WHERE id=?1").value();
        select.bind(1, operation);
        ASSERT_TRUE(select.step().value());
        EXPECT_EQ(select.column_text(0).value(), "rolled_back");
    }
    // The committed install is left alone.
    auto committed = sqlite::Statement::prepare(registry.get(), "SELECT count(*) FROM catalog_operations WHERE state='committed'").value();
    ASSERT_TRUE(committed.step().value());
    EXPECT_EQ(committed.column_int(0), 1);
    EXPECT_EQ(read_file_text(project / ".claude" / "skills" / "demo-skill" / "SKILL.md").value(), "# Claude 1\n");
}
