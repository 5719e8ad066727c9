// The install of catalog releases into a project, against a stand-in backend serving releases
// signed by a key made here: what lands in the project and in projects.db, the refusals, and
// failures or stops at every step past the backup, each followed by a start-up recovery.
#include "shell/catalog_install.hpp"

#include "core/backend_client.hpp"
#include "core/fake_backend.hpp"
#include "core/files.hpp"
#include "extensions/catalog_download.hpp"
#include "extensions/catalog_fixture.hpp"
#include "memory/project_memory.hpp"
#include "shell/catalog_recovery.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace tbk;
namespace fs = std::filesystem;
using catalog_install::Step;
using catalog_install::StepOutcome;
using tbk::test_support::FakeBackend;

namespace {

/// Skill files by path, as a release carries them or as a folder holds them.
using InstallSkillFiles = std::map<std::string, std::string>;

const InstallSkillFiles release_one_files = {{"SKILL.md", "# Demo 1\n"}, {"scripts/run.sh", "echo one\n"}};
const InstallSkillFiles release_two_files = {{"SKILL.md", "# Demo 2\n"}, {"scripts/run.sh", "echo two\n"}, {"references/new.md", "new"}};

/// Every regular file under `folder` with its content; empty when the folder is missing.
InstallSkillFiles skill_files_under(const fs::path& folder)
{
    InstallSkillFiles found;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) found[entry.path().lexically_relative(folder).generic_string()] = read_file_text(entry.path()).value();
    }
    return found;
}

/// The project, the registry, the trust key and the stand-in service that serves the releases
/// that a test publishes.
class CatalogInstall : public ::testing::Test {
protected:
    CatalogInstall()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = folder / "data";
        state.project_registry.replace(project_memory::open_registry_in_memory().value());
        state.catalog_trust_keys = key.trust_text();
        commands::register_commands(dispatcher);
        fs::create_directories(folder / "project");
        root = fs::canonical(folder / "project");
        project = ProjectRef{root.string(), LocalTarget{}};
        service.answer_by([this](const test_support::BackendRequest& request) -> FakeBackend::Answer {
            const std::lock_guard lock(published_lock);
            for (const auto& [prefix, release] : published) {
                if (!request.target.starts_with(prefix)) continue;
                if (request.target.find("/download?") != std::string::npos)
                    return {200, release.archive, "application/zip"};
                return {200, release.envelope_json().dump()};
            }
            return {404, R"({"error":"not found"})"};
        });
    }

    /// Serves `files` as release `version` of demo-skill for `provider`; run.sh is executable.
    catalog_fixture::Release publish(const InstallSkillFiles& files, const std::string& version = "1.2.3",
                                     const std::string& provider = "claude", const std::string& slug = "demo-skill")
    {
        std::vector<catalog_fixture::ZipEntry> entries;
        for (const auto& [path, content] : files) {
            catalog_fixture::ZipEntry entry{path, content};
            entry.unix_mode = path.ends_with(".sh") ? 0100755u : 0100644u;
            entries.push_back(entry);
        }
        auto release = catalog_fixture::make_release(key, entries, slug, version, provider);
        const std::lock_guard lock(published_lock);
        published[fmt::format("/v1/catalog/agents/{}/releases/{}/", slug, version)] = release;
        return release;
    }

    catalog_install::InstallInput input(const std::string& version = "1.2.3", const std::string& provider = "claude",
                                        const std::string& slug = "demo-skill") const
    {
        return {project, provider, slug, version};
    }

    Result<Json> call(const char* name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    Json status(const std::string& provider = "claude")
    {
        return call("catalog_installation_status", Json{{"project", encode(project)}, {"slug", "demo-skill"}, {"provider", provider}})
            .value();
    }

    /// One text column of every row of `sql`, in order.
    std::vector<std::string> column(const std::string& sql)
    {
        return state.project_registry.with([&](sqlite::Database& db) {
            std::vector<std::string> values;
            auto select = sqlite::Statement::prepare(db.get(), sql).value();
            while (select.step().value()) values.push_back(select.column_text(0).value_or("NULL"));
            return values;
        });
    }

    std::vector<std::string> journal_states() { return column("SELECT state FROM catalog_operations ORDER BY rowid"); }

    fs::path skill_folder(const std::string& provider = "claude") const
    {
        return root / (provider == "claude" ? ".claude" : ".agents") / "skills" / "demo-skill";
    }

    /// The work area's folders that hold anything.
    std::vector<std::string> work_leftovers(std::string_view area) const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root / ".tbk" / "catalog" / std::string(area), error))
            names.push_back(entry.path().filename().string());
        return names;
    }

    tbk::testing::TempFolder folder;
    fs::path root;
    ProjectRef project;
    const catalog_fixture::SigningKey key;
    FakeBackend service;
    tbk::testing::ScopedVariable address{auth::backend_url_variable, service.base_url()};
    std::mutex published_lock;
    std::map<std::string, catalog_fixture::Release> published;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    commands::Dispatcher dispatcher;
};

bool installed_file_runs(const fs::path& file)
{
    return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

} // namespace

TEST_F(CatalogInstall, InstallsForEitherFlavourAndRecordsIt)
{
    std::map<std::string, std::string> manifest_digests;
    for (const std::string provider : {"claude", "codex"}) {
        SCOPED_TRACE(provider);
        const auto release = publish(release_one_files, "1.2.3", provider);
        manifest_digests[provider] = release.envelope.manifest_sha256;
        const auto installed = call("catalog_install", Json{{"input", Json{{"project", encode(project)},
                                                                           {"provider", provider},
                                                                           {"slug", "demo-skill"},
                                                                           {"version", "1.2.3"},
                                                                           {"ignored", true}}}});
        ASSERT_TRUE(installed) << installed.error().text;
        const auto folder = skill_folder(provider);
        EXPECT_EQ(*installed,
                  (Json{{"installation", Json{{"installed", true}, {"modified", false}, {"version", "1.2.3"},
                                              {"provider", provider}, {"skillName", "demo-skill"},
                                              {"path", folder.string()}}},
                        {"recipe", release.envelope.recipe},
                        {"recipeDigest", release.envelope.manifest.recipe_sha256}}));
        EXPECT_EQ(skill_files_under(folder), release_one_files);
        EXPECT_TRUE(installed_file_runs(folder / "scripts" / "run.sh"));
        EXPECT_FALSE(installed_file_runs(folder / "SKILL.md"));
        EXPECT_EQ(status(provider)["modified"], false);
        // Nothing is left in the work area once the install committed.
        EXPECT_TRUE(work_leftovers("staging").empty());
        EXPECT_TRUE(work_leftovers("backups").empty());
    }
    const auto project_id = project_memory::project_id(project);
    EXPECT_EQ(column("SELECT id||' '||provider||' '||relative_path||' '||manifest_sha256 FROM catalog_installations ORDER BY provider"),
              (std::vector<std::string>{
                  fmt::format("install-{} claude .claude/skills/demo-skill {}", sha256_hex(project_id + ":claude:demo-skill"),
                              manifest_digests["claude"]),
                  fmt::format("install-{} codex .agents/skills/demo-skill {}", sha256_hex(project_id + ":codex:demo-skill"),
                              manifest_digests["codex"])}));
    EXPECT_EQ(column("SELECT f.relative_path||' '||f.executable FROM catalog_installation_files f JOIN catalog_installations i "
                     "ON i.id=f.installation_id WHERE i.provider='codex' ORDER BY 1"),
              (std::vector<std::string>{"SKILL.md 0", "scripts/run.sh 1"}));
    EXPECT_EQ(journal_states(), (std::vector<std::string>{"committed", "committed"}));
    const auto operations = column("SELECT id FROM catalog_operations");
    for (const auto& id : operations) EXPECT_TRUE(std::regex_match(id, std::regex("catalog-[0-9a-f]{32}"))) << id;
    EXPECT_NE(operations[0], operations[1]);
}

TEST_F(CatalogInstall, ReinstallOverTheOwnedCopyKeepsTheInstallation)
{
    publish(release_one_files, "1.2.3");
    publish(release_two_files, "1.3.0");
    ASSERT_TRUE(catalog_install::install(state, input("1.2.3")));
    const auto before = column("SELECT id||' '||installed_at FROM catalog_installations");
    ASSERT_TRUE(catalog_install::install(state, input("1.3.0")));

    EXPECT_EQ(skill_files_under(skill_folder()), release_two_files);
    EXPECT_EQ(column("SELECT id||' '||installed_at FROM catalog_installations"), before);
    EXPECT_EQ(column("SELECT version FROM catalog_installations"), std::vector<std::string>{"1.3.0"});
    EXPECT_EQ(column("SELECT relative_path FROM catalog_installation_files ORDER BY 1"),
              (std::vector<std::string>{"SKILL.md", "references/new.md", "scripts/run.sh"}));
    EXPECT_EQ(journal_states(), (std::vector<std::string>{"committed", "committed"}));
    EXPECT_TRUE(work_leftovers("backups").empty());
    EXPECT_EQ(status()["version"], "1.3.0");
    EXPECT_EQ(status()["modified"], false);
}

TEST_F(CatalogInstall, AnOwnedCopyWhoseFolderWasDeletedIsInstalledAgain)
{
    publish(release_one_files);
    ASSERT_TRUE(catalog_install::install(state, input()));
    fs::remove_all(skill_folder());
    EXPECT_EQ(status()["modified"], true);

    const auto again = catalog_install::install(state, input());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(skill_files_under(skill_folder()), release_one_files);
    EXPECT_EQ(status()["modified"], false);
}

TEST_F(CatalogInstall, RefusesAFolderItDoesNotOwnOrThatWasChanged)
{
    struct Case {
        std::string name;
        bool installed_first;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"hand-made folder", false, [](const fs::path& skill) { fs::create_directories(skill); std::ofstream(skill / "SKILL.md") << "mine"; },
         "err:catalog_unowned_conflict"},
        {"edited file", true, [](const fs::path& skill) { std::ofstream(skill / "SKILL.md") << "edited"; },
         "err:catalog_installation_modified"},
        {"added file", true, [](const fs::path& skill) { std::ofstream(skill / "extra.md") << "x"; },
         "err:catalog_installation_modified"},
        {"deleted file", true, [](const fs::path& skill) { fs::remove(skill / "scripts" / "run.sh"); },
         "err:catalog_installation_modified"},
        {"link inside", true, [](const fs::path& skill) { fs::create_symlink("/etc", skill / "etc"); },
         "err:catalog_installation_modified"},
    };
    publish(release_one_files, "1.2.3");
    publish(release_two_files, "1.3.0");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root / ".claude");
        fs::remove_all(root / ".tbk");
        state.project_registry.with([](sqlite::Database& db) {
            ASSERT_TRUE(sqlite::exec(db.get(), "DELETE FROM catalog_installations; DELETE FROM catalog_operations;"));
        });
        if (test.installed_first) {
            ASSERT_TRUE(catalog_install::install(state, input("1.2.3")));
        }
        test.change(skill_folder());
        const auto left = skill_files_under(skill_folder());
        const auto rows = column("SELECT state FROM catalog_operations");

        const auto refused = catalog_install::install(state, input("1.3.0"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, test.error);
        EXPECT_EQ(skill_files_under(skill_folder()), left);
        EXPECT_EQ(column("SELECT state FROM catalog_operations"), rows) << "no journal row for a refused install";
        EXPECT_TRUE(work_leftovers("staging").empty());
    }
}

TEST_F(CatalogInstall, BadRequestsAndReleasesAreRefused)
{
    publish(release_one_files);
    // A release whose provider is none of the two flavours, properly signed.
    publish(release_one_files, "2.0.0", "cursor");
    // Signed, but with a file outside the folders a skill may have: extraction stops half-way.
    publish({{"SKILL.md", "x"}, {"notes/todo.md", "y"}}, "3.0.0");
    const auto archive_too_large = std::string(agent_catalog::max_release_download + 1, 'z');
    struct Case {
        std::string name;
        catalog_install::InstallInput request;
        std::string error;
        std::size_t requests; // the requests sent to the service
    };
    const std::vector<Case> cases{
        {"two-character slug", input("1.2.3", "claude", "ab"), "err:catalog_identity", 0},
        {"leading zero", input("1.02.0"), "err:catalog_identity", 0},
        {"version with a query", input("1.2.3?x=1"), "err:catalog_identity", 0},
        {"provider of no flavour", input("2.0.0", "cursor"), "err:catalog_provider", 2},
        {"release not for the provider asked", input("1.2.3", "codex"), "err:catalog_manifest_identity", 2},
        {"release missing", input("9.9.9"), "err:catalog_response", 1},
        {"archive refused while extracting", input("3.0.0"), "err:catalog_archive_path", 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto sent = service.request_count();
        const auto refused = catalog_install::install(state, test.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, test.error);
        EXPECT_EQ(service.request_count() - sent, test.requests);
        EXPECT_TRUE(work_leftovers("staging").empty());
        EXPECT_FALSE(fs::exists(root / ".claude"));
    }
    EXPECT_TRUE(journal_states().empty());

    // An archive one byte over the cap is not read.
    {
        const std::lock_guard lock(published_lock);
        published.begin()->second.archive = archive_too_large;
    }
    const auto large = catalog_install::install(state, input());
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, "err:catalog_too_large");
}

TEST_F(CatalogInstall, LinkedFoldersInsideTheProjectCannotLeadOutOfIt)
{
    publish(release_one_files);
    tbk::testing::TempFolder elsewhere;
    for (const std::string linked : {".claude", ".claude/skills", ".tbk", ".tbk/catalog", ".tbk/catalog/staging"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(root / ".claude");
        fs::remove_all(root / ".tbk");
        fs::remove_all(elsewhere.path());
        fs::create_directories(elsewhere.path());
        fs::create_directories((root / linked).parent_path());
        fs::create_directory_symlink(elsewhere.path(), root / linked);

        const auto refused = catalog_install::install(state, input());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "err:catalog_path");
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "something was written outside the project";
    }
    EXPECT_TRUE(journal_states().empty());
}

TEST_F(CatalogInstall, AProjectPathThatIsALinkInstallsUnderItsRealFolder)
{
    publish(release_one_files);
    fs::create_directory_symlink(root, folder / "link-to-project");
    const auto installed = catalog_install::install(state, {ProjectRef{(folder / "link-to-project").string(), LocalTarget{}}, "claude", "demo-skill", "1.2.3"});
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ((*installed)["installation"]["path"], skill_folder().string());
    EXPECT_EQ(skill_files_under(skill_folder()), release_one_files);
}

namespace {

struct InjectedInstallCase {
    Step step;
    StepOutcome outcome;
    std::string error;         // the install's error
    bool new_copy_in_failed;   // the install itself took the new copy out
};

std::string install_step_name(Step step)
{
    switch (step) {
    case Step::backup: return "backup";
    case Step::backup_record: return "backup_record";
    case Step::move_into_place: return "move_into_place";
    case Step::permissions: return "permissions";
    case Step::installed_record: return "installed_record";
    case Step::transaction: return "transaction";
    case Step::commit: return "commit";
    }
    return "?";
}

} // namespace

// Whatever step fails or stops, the project ends with the previous copy at the destination, the
// rows still describe it, and the start-up recovery that follows keeps it there.
TEST_F(CatalogInstall, AFailureOrAStopAtAnyStepLeavesThePreviousCopy)
{
    const std::vector<InjectedInstallCase> cases{
        {Step::backup, StepOutcome::fail, "err:catalog_backup", false},
        {Step::backup_record, StepOutcome::fail, "", false}, // not recorded, and the install goes on
        {Step::move_into_place, StepOutcome::fail, "err:catalog_install", false},
        {Step::permissions, StepOutcome::fail, "err:catalog_permissions", true},
        {Step::installed_record, StepOutcome::fail, "err:catalog_db", true},
        {Step::transaction, StepOutcome::fail, "err:catalog_db", true},
        {Step::commit, StepOutcome::fail, "err:catalog_db", true},
        {Step::backup, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
        {Step::backup_record, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
        {Step::move_into_place, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
        // Stopped right after the move, before anything records it.
        {Step::permissions, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
        {Step::installed_record, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
        {Step::transaction, StepOutcome::stop, std::string(catalog_install::stopped_text), false},
    };
    publish(release_one_files, "1.2.3");
    publish(release_two_files, "1.3.0");
    for (const bool previous_copy : {true, false}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(fmt::format("{} {} {}", install_step_name(test.step), test.outcome == StepOutcome::fail ? "fails" : "stops",
                                     previous_copy ? "over a previous copy" : "on a first install"));
            fs::remove_all(root / ".claude");
            fs::remove_all(root / ".tbk");
            state.project_registry.with([](sqlite::Database& db) {
                ASSERT_TRUE(sqlite::exec(db.get(), "DELETE FROM catalog_installations; DELETE FROM catalog_operations;"));
            });
            if (previous_copy) {
                ASSERT_TRUE(catalog_install::install(state, input("1.2.3")));
            }
            const auto rows_before = column("SELECT version FROM catalog_installations");
            const auto committed_before = journal_states().size();

            const auto got = catalog_install::install(state, input("1.3.0"), [&](Step step) {
                return step == test.step ? test.outcome : StepOutcome::proceed;
            });
            const bool backup_step_skipped = !previous_copy && (test.step == Step::backup || test.step == Step::backup_record);
            if (test.error.empty() || backup_step_skipped) {
                // Nothing to back up on a first install: those steps never come.
                ASSERT_TRUE(got) << got.error().text;
                EXPECT_EQ(skill_files_under(skill_folder()), release_two_files);
                continue;
            }
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, test.error);
            const auto previous = previous_copy ? release_one_files : InstallSkillFiles{};
            const auto this_row = [&] { return journal_states().at(committed_before); };
            if (test.outcome == StepOutcome::fail) {
                EXPECT_EQ(skill_files_under(skill_folder()), previous);
                // The install put everything back itself and says so.
                EXPECT_EQ(this_row(), "rolled_back");
                if (test.new_copy_in_failed) {
                    const auto failed = work_leftovers("failed");
                    ASSERT_EQ(failed.size(), 1u);
                    EXPECT_EQ(skill_files_under(root / ".tbk" / "catalog" / "failed" / failed[0] / "demo-skill"), release_two_files);
                }
            }
            EXPECT_EQ(column("SELECT version FROM catalog_installations"), rows_before);

            recover_catalog_operations(state.project_registry);
            EXPECT_EQ(skill_files_under(skill_folder()), previous) << "after the recovery";
            EXPECT_EQ(this_row(), "rolled_back");
            EXPECT_TRUE(work_leftovers("staging").empty());
            EXPECT_EQ(column("SELECT version FROM catalog_installations"), rows_before);
            if (previous_copy) {
                EXPECT_EQ(status()["modified"], false);
            }
            // A stop after the move leaves the new copy in the failed folder, never the previous.
            for (const auto& operation : work_leftovers("failed")) {
                const auto failed = root / ".tbk" / "catalog" / "failed" / operation;
                for (const auto& entry : fs::directory_iterator(failed))
                    EXPECT_EQ(skill_files_under(entry.path()), release_two_files) << entry.path();
            }
        }
    }
}

TEST_F(CatalogInstall, TheRegistryIsFreeWhileExecutablesAreMarked)
{
    publish(release_one_files);
    bool registry_free = false;
    const auto installed = catalog_install::install(state, input(), [&](Step step) {
        if (step == Step::permissions) {
            // Another thread (a command of the page) can use projects.db meanwhile.
            auto other = std::async(std::launch::async, [&] { state.project_registry.with([](sqlite::Database&) {}); });
            registry_free = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
        return StepOutcome::proceed;
    });
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_TRUE(registry_free);
}

TEST_F(CatalogInstall, UninstallMovesTheInstalledCopyToTheTrash)
{
    publish(release_one_files);
    ASSERT_TRUE(catalog_install::install(state, input()));
    const auto trash = call("catalog_uninstall", Json{{"project", encode(project)}, {"slug", "demo-skill"}, {"provider", "claude"}});
    ASSERT_TRUE(trash) << trash.error().text;
    const fs::path trash_path = trash->get<std::string>();
    EXPECT_EQ(trash_path.parent_path(), root / ".tbk" / "catalog" / "trash");
    EXPECT_TRUE(std::regex_match(trash_path.filename().string(), std::regex("[0-9]+-claude-demo-skill")));
    EXPECT_EQ(skill_files_under(trash_path), release_one_files);
    EXPECT_FALSE(fs::exists(skill_folder()));
    EXPECT_EQ(status()["installed"], false);
    EXPECT_TRUE(column("SELECT relative_path FROM catalog_installation_files").empty());
}

TEST(CatalogInstallPermissions, WslProjectsMarkThroughWslExe)
{
    const std::vector<agent_catalog::ManifestFile> files{
        {"SKILL.md", "", 1, false}, {"scripts/a.sh", "", 1, true}, {"scripts/b.sh", "", 1, true}};
    const agent_catalog::ProjectRef wsl_project{"/home/ana/app/", WslTarget{"Ubuntu"}};
    struct Case {
        int exit_code;
        bool done;
        std::vector<std::string> calls; // the last argument of each call
    };
    for (const auto& test : std::vector<Case>{
             {0, true, {"/home/ana/app/.claude/skills/demo-skill/scripts/a.sh", "/home/ana/app/.claude/skills/demo-skill/scripts/b.sh"}},
             {1, false, {"/home/ana/app/.claude/skills/demo-skill/scripts/a.sh"}}}) {
        SCOPED_TRACE(test.exit_code);
        tbk::testing::FakePrograms programs;
        const auto log = programs.root() / "calls.log";
        programs.install("wsl.exe", "", test.exit_code, fmt::format("printf '%s|' \"$@\" >> '{}'; echo >> '{}'", log.string(), log.string()));
        const auto marked = catalog_install::make_executable(wsl_project, "/nowhere", ".claude\\skills\\demo-skill", files);
        EXPECT_EQ(marked.has_value(), test.done);
        if (!test.done) {
            EXPECT_EQ(marked.error().text, "err:catalog_permissions");
        }
        std::vector<std::string> calls;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
        ASSERT_EQ(calls.size(), test.calls.size());
        for (std::size_t index = 0; index < calls.size(); ++index)
            EXPECT_EQ(calls[index], fmt::format("-d|Ubuntu|--exec|chmod|u+x|--|{}|", test.calls[index]));
    }
}

TEST(CatalogInstallPermissions, LocalProjectsNeverCallWslExe)
{
    tbk::testing::FakePrograms programs;
    programs.install("wsl.exe", "");
    tbk::testing::TempFolder skill;
    std::ofstream(skill / "run.sh") << "echo";
    fs::permissions(skill / "run.sh", fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<agent_catalog::ManifestFile> files{{"run.sh", "", 4, true}};
    ASSERT_TRUE(catalog_install::make_executable({skill.path().string(), LocalTarget{}}, skill.path(), ".claude/skills/x", files));
    EXPECT_TRUE(installed_file_runs(skill / "run.sh"));
    EXPECT_FALSE(programs.arguments("wsl.exe").has_value());
}
