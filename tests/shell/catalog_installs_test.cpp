// The status and uninstall of installed catalog skills through the dispatcher, on a project whose
// installation rows are written here as an install records them.
#include "shell/catalog_commands.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "extensions/agent_catalog.hpp"
#include "memory/project_memory.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
namespace fs = std::filesystem;

namespace {

class CatalogInstallsTest : public ::testing::Test {
protected:
    CatalogInstallsTest()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = folder.path() / "data";
        state.project_registry.replace(project_memory::open_registry_in_memory().value());
        register_commands(dispatcher);
        fs::create_directories(folder / "project");
        root = fs::canonical(folder / "project");
        project = ProjectRef{root.string(), LocalTarget{}};
    }

    Result<Json> call(const char* name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    Json skill_args(const std::string& provider = "claude", const std::string& slug = "demo-skill") const
    {
        return Json{{"project", encode(project)}, {"slug", slug}, {"provider", provider}};
    }

    static void put_file(const fs::path& file, const std::string& content)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    /// Writes the skill's files under `relative` and the rows an install records for them.
    void install_by_hand(const std::string& provider, const std::string& relative,
                         const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [path, content] : files) put_file(root / relative / path, content);
        const auto project_id = project_memory::project_id(project);
        ASSERT_TRUE(project_memory::ensure_project(state.project_registry, project).has_value());
        state.project_registry.with([&](sqlite::Database& db) {
            const auto id = "install-" + provider;
            auto row = sqlite::Statement::prepare(
                           db.get(), "INSERT INTO catalog_installations(id,project_id,provider,agent_slug,version,skill_name,"
                                     "relative_path,manifest_sha256,archive_sha256,installed_at,updated_at) "
                                     "VALUES(?1,?2,?3,'demo-skill','1.2.3','demo-skill',?4,'m','a',1,1)")
                           .value();
            row.bind(1, id).bind(2, project_id).bind(3, provider).bind(4, relative);
            ASSERT_TRUE(row.run().has_value());
            for (const auto& [path, content] : files) {
                auto file = sqlite::Statement::prepare(db.get(), "INSERT INTO catalog_installation_files"
                                                                 "(installation_id,relative_path,sha256) VALUES(?1,?2,?3)")
                                .value();
                file.bind(1, id).bind(2, path).bind(3, tbk::sha256_hex(content));
                ASSERT_TRUE(file.run().has_value());
            }
        });
    }

    std::int64_t installation_rows()
    {
        return state.project_registry.with([](sqlite::Database& db) {
            auto count = sqlite::Statement::prepare(db.get(), "SELECT (SELECT count(*) FROM catalog_installations)"
                                                              "+(SELECT count(*) FROM catalog_installation_files)")
                             .value();
            (void)count.step();
            return count.column_int(0);
        });
    }

    tbk::testing::TempFolder folder;
    fs::path root;
    ProjectRef project;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

const std::vector<std::pair<std::string, std::string>> demo_files = {
    {"SKILL.md", "# Demo\n"}, {"scripts/run.sh", "echo hi\n"}, {"references/a/b.md", "b"}};

} // namespace

TEST_F(CatalogInstallsTest, StatusTellsInstalledAndModified)
{
    // A project never registered: not installed, no error.
    EXPECT_EQ(call("catalog_installation_status", skill_args()).value(),
              (Json{{"installed", false}, {"modified", false}, {"version", nullptr}, {"provider", "claude"},
                    {"skillName", "demo-skill"}, {"path", nullptr}}));

    install_by_hand("claude", ".claude/skills/demo-skill", demo_files);
    const auto folder = root / ".claude" / "skills" / "demo-skill";
    EXPECT_EQ(call("catalog_installation_status", skill_args()).value(),
              (Json{{"installed", true}, {"modified", false}, {"version", "1.2.3"}, {"provider", "claude"},
                    {"skillName", "demo-skill"}, {"path", folder.string()}}));
    // Another flavour of the same skill is another installation.
    EXPECT_EQ(call("catalog_installation_status", skill_args("codex")).value()["installed"], false);

    struct Change {
        std::string name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::vector<Change> changes = {
        {"one byte changed", [&] { put_file(folder / "SKILL.md", "# Demo!"); }, [&] { put_file(folder / "SKILL.md", "# Demo\n"); }},
        {"a file added", [&] { put_file(folder / "references/new.md", "n"); }, [&] { fs::remove(folder / "references/new.md"); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        EXPECT_EQ(call("catalog_installation_status", skill_args()).value()["modified"], true);
        change.undo();
        EXPECT_EQ(call("catalog_installation_status", skill_args()).value()["modified"], false);
    }
    // An empty folder added does not count.
    fs::create_directories(folder / "assets");
    EXPECT_EQ(call("catalog_installation_status", skill_args()).value()["modified"], false);

    // A recorded file deleted is an error; a link inside the copy too.
    fs::rename(folder / "references/a/b.md", folder / "b.md.kept");
    EXPECT_EQ(call("catalog_installation_status", skill_args()).error().text, "err:catalog_installation_modified");
    fs::rename(folder / "b.md.kept", folder / "references/a/b.md");
    fs::create_directory_symlink(folder / "references", folder / "assets" / "link");
    EXPECT_EQ(call("catalog_installation_status", skill_args()).error().text, "err:catalog_installation_modified");
    fs::remove(folder / "assets" / "link");

    // The folder deleted: installed, modified.
    fs::remove_all(folder);
    const auto gone = call("catalog_installation_status", skill_args()).value();
    EXPECT_EQ(gone["installed"], true);
    EXPECT_EQ(gone["modified"], true);

    for (const auto& [provider, slug] : {std::pair<std::string, std::string>{"cursor", "demo-skill"}, {"claude", "ab"},
                                         {"Claude", "demo-skill"}}) {
        SCOPED_TRACE(provider + " " + slug);
        EXPECT_EQ(call("catalog_installation_status", skill_args(provider, slug)).error().text, "err:catalog_identity");
        EXPECT_EQ(call("catalog_uninstall", skill_args(provider, slug)).error().text, "err:catalog_identity");
    }
}

TEST_F(CatalogInstallsTest, UninstallMovesAnUnchangedCopyToTheTrashAndForgetsIt)
{
    EXPECT_EQ(call("catalog_uninstall", skill_args()).error().text, "err:catalog_not_installed");

    install_by_hand("codex", ".agents/skills/demo-skill", demo_files);
    const auto folder = root / ".agents" / "skills" / "demo-skill";

    // Changed: refused and left in place.
    put_file(folder / "SKILL.md", "# Demo!");
    EXPECT_EQ(call("catalog_uninstall", skill_args("codex")).error().text, "err:catalog_installation_modified");
    EXPECT_EQ(read_file_text(folder / "SKILL.md").value(), "# Demo!");
    put_file(folder / "SKILL.md", "# Demo\n");

    const auto trashed = call("catalog_uninstall", skill_args("codex"));
    ASSERT_TRUE(trashed.has_value()) << trashed.error().text;
    const fs::path trash = trashed->get<std::string>();
    EXPECT_EQ(trash.parent_path(), root / ".tbk" / "catalog" / "trash");
    EXPECT_TRUE(trash.filename().string().ends_with("-codex-demo-skill")) << trash;
    EXPECT_EQ(read_file_text(trash / "scripts" / "run.sh").value(), "echo hi\n");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(installation_rows(), 0);
    EXPECT_EQ(call("catalog_installation_status", skill_args("codex")).value()["installed"], false);
    EXPECT_EQ(call("catalog_uninstall", skill_args("codex")).error().text, "err:catalog_not_installed");
}

TEST_F(CatalogInstallsTest, AnInstallationWhoseFolderIsGoneCanBeUninstalled)
{
    install_by_hand("claude", ".claude/skills/demo-skill", demo_files);
    fs::remove_all(root / ".claude" / "skills" / "demo-skill");
    const auto forgotten = call("catalog_uninstall", skill_args());
    ASSERT_TRUE(forgotten.has_value()) << forgotten.error().text;
    EXPECT_EQ(installation_rows(), 0);
    EXPECT_FALSE(fs::exists(root / ".tbk"));
}

TEST_F(CatalogInstallsTest, LinkedFoldersCannotLeadOutOfTheProject)
{
    // .agents is a link to a folder outside the project (a cloned repository can carry one).
    // The copy there is unchanged: only the link makes it refused.
    const auto outside = folder / "outside";
    install_by_hand("codex", ".agents/skills/demo-skill", demo_files);
    fs::rename(root / ".agents", outside);
    fs::create_directory_symlink(outside, root / ".agents");
    EXPECT_EQ(call("catalog_uninstall", skill_args("codex")).error().text, "err:catalog_installation_modified");
    EXPECT_TRUE(fs::exists(outside / "skills" / "demo-skill" / "SKILL.md"));
    EXPECT_EQ(call("catalog_installation_status", skill_args("codex")).value()["modified"], true);

    // The trash folder behind a link: the uninstall refuses to move the skill there.
    fs::remove(root / ".agents");
    install_by_hand("claude", ".claude/skills/demo-skill", demo_files);
    fs::create_directories(outside / "tbk");
    fs::create_directory_symlink(outside / "tbk", root / ".tbk");
    EXPECT_EQ(call("catalog_uninstall", skill_args()).error().text, "err:catalog_uninstall");
    EXPECT_TRUE(fs::exists(root / ".claude" / "skills" / "demo-skill" / "SKILL.md"));
    EXPECT_TRUE(fs::is_empty(outside / "tbk"));
}
