#include "shell/catalog_recovery.hpp"

#include "core/files.hpp"
#include "memory/project_memory.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace tbk;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t old_stamp = 1000;

/// A project with the catalog work area of one interrupted install (operation "op1"), the
/// staged files of another operation ("op2"), and files outside the project.
class CatalogRecovery : public ::testing::Test {
protected:
    CatalogRecovery()
    {
        fs::create_directories(folder / "project");
        project = fs::canonical(folder / "project");
        outside = folder.path() / "outside";
        work = project / ".tbk" / "catalog";
        registry.replace(project_memory::open_registry_in_memory().value());
        write(expand("{W}/staging/op1/skill/SKILL.md"), "staged");
        write(expand("{W}/staging/op2/skill/SKILL.md"), "other");
        write(expand("{W}/backups/op1/skill/SKILL.md"), "old");
        write(expand("{O}/skill/SKILL.md"), "mine");
        write(expand("{P}/src/main.c"), "code");
        write(expand("{P}/.claude/old-skill/SKILL.md"), "elsewhere");
    }

    /// {P} the project, {W} its catalog work area, {O} a folder beside the project.
    std::string expand(std::string text) const
    {
        for (const auto& [token, value] : {std::pair<std::string, fs::path>{"{P}", project}, {"{W}", work}, {"{O}", outside}}) {
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
                text.replace(at, token.size(), value.string());
        }
        return text;
    }

    static void write(const fs::path& file, const std::string& content)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }

    static std::optional<std::string> read(const fs::path& file)
    {
        auto text = read_file_text(file);
        if (!text) return std::nullopt;
        return *text;
    }

    void add_project(const std::string& id, const std::string& path, const std::string& target_json)
    {
        registry.with([&](sqlite::Database& db) {
            auto insert = sqlite::Statement::prepare(
                              db.get(),
                              "INSERT INTO projects(id,canonical_key,path,target_json,display_name,store_key,created_at,"
                              "last_opened_at) VALUES(?1,?1,?2,?3,'p',?1,0,0)")
                              .value();
            insert.bind(1, id).bind(2, path).bind(3, target_json);
            ASSERT_TRUE(insert.run().has_value());
        });
    }

    void add_operation(const std::string& id, const std::string& project_id, const std::string& state,
                       const std::string& staging, const std::string& backup, const std::string& destination)
    {
        registry.with([&](sqlite::Database& db) {
            auto insert = sqlite::Statement::prepare(
                              db.get(),
                              "INSERT INTO catalog_operations(id,project_id,provider,state,staging_path,backup_path,"
                              "destination_path,created_at,updated_at) VALUES(?1,?2,'claude',?3,?4,?5,?6,0,?7)")
                              .value();
            insert.bind(1, id).bind(2, project_id).bind(3, state);
            const std::string* paths[] = {&staging, &backup, &destination};
            for (int index = 0; index < 3; ++index) {
                if (paths[index]->empty()) insert.bind_null(4 + index);
                else insert.bind(4 + index, expand(*paths[index]));
            }
            insert.bind(7, old_stamp);
            ASSERT_TRUE(insert.run().has_value());
        });
    }

    /// The row's state and updated_at.
    std::pair<std::string, std::int64_t> row(const std::string& id)
    {
        return registry.with([&](sqlite::Database& db) {
            auto select =
                sqlite::Statement::prepare(db.get(), "SELECT state,updated_at FROM catalog_operations WHERE id=?1").value();
            select.bind(1, id);
            EXPECT_TRUE(select.step().value());
            return std::pair{select.column_text(0).value(), select.column_int(1)};
        });
    }

    TempFolder folder;
    fs::path project;
    fs::path outside;
    fs::path work;
    Guarded<sqlite::Database> registry;
};

struct RollbackCase {
    std::string name;
    std::string state;
    std::string staging;     // empty: NULL
    std::string backup;      // empty: NULL
    std::string destination; // empty: NULL
    std::optional<std::string> installed; // what the destination holds before; nothing: absent
    std::vector<std::pair<std::string, std::optional<std::string>>> after; // file -> content, nothing: absent
    bool closed = true;
    std::string id = "op1";
    bool staged_copy = true; // false: the staged copy already left staging (moved into place)
};

class CatalogRollback : public CatalogRecovery, public ::testing::WithParamInterface<RollbackCase> {};

constexpr const char* staged_path = "{W}/staging/op1/skill";
constexpr const char* backup_path = "{W}/backups/op1/skill";
constexpr const char* destination_path = "{P}/.claude/skills/skill";
constexpr const char* destination_file = "{P}/.claude/skills/skill/SKILL.md";
constexpr const char* failed_file = "{W}/failed/op1/interrupted-install/SKILL.md";
constexpr const char* backup_file = "{W}/backups/op1/skill/SKILL.md";
constexpr const char* staged_file = "{W}/staging/op1/skill/SKILL.md";

TEST_P(CatalogRollback, LeavesFilesAndRowAsExpected)
{
    const auto& c = GetParam();
    if (c.installed) write(expand(destination_file), *c.installed);
    if (!c.staged_copy) fs::remove_all(expand(staged_path));
    add_project("p1", project.string(), R"({"kind":"local"})");
    add_operation(c.id, "p1", c.state, c.staging, c.backup, c.destination);

    recover_catalog_operations(registry);

    for (const auto& [file, content] : c.after) EXPECT_EQ(read(expand(file)), content) << file;
    // Never touched, whatever the row says: another operation's staged files, the staging
    // folder itself, files outside the project and the project's own files.
    EXPECT_EQ(read(expand("{W}/staging/op2/skill/SKILL.md")), "other");
    EXPECT_EQ(read(expand("{O}/skill/SKILL.md")), "mine");
    EXPECT_EQ(read(expand("{P}/src/main.c")), "code");
    EXPECT_EQ(read(expand("{P}/.claude/old-skill/SKILL.md")), "elsewhere");

    const auto [state, stamp] = row(c.id);
    if (c.closed) {
        EXPECT_EQ(state, "rolled_back");
        EXPECT_GT(stamp, old_stamp);
    } else {
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(stamp, old_stamp);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, CatalogRollback,
    ::testing::ValuesIn(std::vector<RollbackCase>{
        // The half-installed destination goes aside, the backup comes back, the staging goes.
        {"Installed", "installed", staged_path, backup_path, destination_path, "new",
         {{destination_file, "old"}, {failed_file, "new"}, {backup_file, std::nullopt}, {staged_file, std::nullopt}}},
        {"InstalledWithoutEarlierInstallation", "installed", staged_path, "", destination_path, "new",
         {{destination_file, std::nullopt}, {failed_file, "new"}, {staged_file, std::nullopt}}},
        {"BackedUpAfterTheMoveToBackups", "backed_up", staged_path, backup_path, destination_path, std::nullopt,
         {{destination_file, "old"}, {failed_file, std::nullopt}, {backup_file, std::nullopt}}},
        // A staged operation never touched the destination: the earlier installation stays.
        {"StagedKeepsEarlierInstallation", "staged", staged_path, "", destination_path, "old",
         {{destination_file, "old"}, {failed_file, std::nullopt}, {staged_file, std::nullopt}}},
        {"StagedWithBackupPathKeepsEarlierInstallation", "staged", staged_path, backup_path, destination_path, "older",
         {{destination_file, "older"}, {failed_file, std::nullopt}, {backup_file, "old"}, {staged_file, std::nullopt}}},
        // Stopped between moving the installation to its backup and recording it.
        {"StagedCutDuringTheBackup", "staged", staged_path, backup_path, destination_path, std::nullopt,
         {{destination_file, "old"}, {backup_file, std::nullopt}, {staged_file, std::nullopt}}},
        // Stopped right after the move into place, before "installed" was recorded: the staged
        // copy is gone from staging, so the destination holds the new copy, which goes aside.
        {"StagedAfterTheMoveIntoPlace", "staged", staged_path, "", destination_path, "new",
         {{destination_file, std::nullopt}, {failed_file, "new"}, {staged_file, std::nullopt}},
         true, "op1", false},
        {"BackedUpAfterTheMoveIntoPlace", "backed_up", staged_path, backup_path, destination_path, "new",
         {{destination_file, "old"}, {failed_file, "new"}, {backup_file, std::nullopt}},
         true, "op1", false},
        // The move into place failed and the install put the previous copy back: the staged copy
        // is still in staging, and the working copy at the destination stays.
        {"BackedUpWithPreviousCopyPutBack", "backed_up", staged_path, backup_path, destination_path, "put-back",
         {{destination_file, "put-back"}, {failed_file, std::nullopt}, {staged_file, std::nullopt}}},
        // Without a trustworthy staging path nothing tells that the move happened: the
        // destination stays.
        {"StagedWithoutStagingPath", "staged", "", "", destination_path, "old",
         {{destination_file, "old"}, {failed_file, std::nullopt}}},
        // Other states only lose their staged files; the row gets a fresh stamp.
        {"AlreadyRolledBack", "rolled_back", staged_path, backup_path, destination_path, "new",
         {{destination_file, "new"}, {failed_file, std::nullopt}, {backup_file, "old"}, {staged_file, std::nullopt}}},
        {"UnknownState", "exploded", staged_path, backup_path, destination_path, "new",
         {{destination_file, "new"}, {failed_file, std::nullopt}, {backup_file, "old"}, {staged_file, std::nullopt}}},
        {"CommittedIsNeverTouched", "committed", staged_path, backup_path, destination_path, "new",
         {{destination_file, "new"}, {backup_file, "old"}, {staged_file, "staged"}},
         false},
        {"NoPathsAtAll", "installed", "", "", "", "new", {{destination_file, "new"}, {staged_file, "staged"}}},
    }),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Paths, CatalogRollback,
    ::testing::ValuesIn(std::vector<RollbackCase>{
        // Destinations outside the project are neither moved nor restored; the staging still goes.
        {"DestinationOutsideProject", "installed", staged_path, backup_path, "{O}/skill", "new",
         {{"{O}/skill/SKILL.md", "mine"}, {backup_file, "old"}, {destination_file, "new"}, {staged_file, std::nullopt}}},
        {"DestinationLeavingThroughDotDot", "installed", staged_path, backup_path, "{P}/.claude/../../outside/skill",
         "new", {{backup_file, "old"}, {destination_file, "new"}, {failed_file, std::nullopt}}},
        {"DestinationIsTheProject", "installed", staged_path, backup_path, "{P}/", "new",
         {{backup_file, "old"}, {destination_file, "new"}, {failed_file, std::nullopt}}},
        // Staged files are removed only within the operation's own staging folder.
        {"StagingOutsideStagingFolder", "installed", "{P}/src/main.c", backup_path, destination_path, "new",
         {{staged_file, "staged"}, {destination_file, "old"}}},
        {"StagingIsTheOperationFolder", "rolled_back", "{W}/staging/op1", backup_path, destination_path, "new",
         {{staged_file, "staged"}}},
        {"StagingOfAnotherOperation", "rolled_back", "{W}/staging/op2/skill", backup_path, destination_path, "new",
         {{staged_file, "staged"}}},
        {"StagingLeadingIntoBackups", "rolled_back", "{W}/staging/op1/../../backups/op1/skill", backup_path,
         destination_path, "new", {{backup_file, "old"}, {staged_file, "staged"}}},
        {"StagingLeadingIntoFailed", "rolled_back", "{W}/staging/op1/../../failed/x/y", backup_path, destination_path,
         "new", {{staged_file, "staged"}}},
        {"DeeperStagingPathRemovesItsParentOnly", "rolled_back", "{W}/staging/op1/skill/SKILL.md", "", "", std::nullopt,
         {{staged_file, std::nullopt}}},
        // Backups outside the backups folder are not restored; the destination still goes aside.
        {"BackupOutsideBackups", "installed", staged_path, "{P}/.claude/old-skill", destination_path, "new",
         {{destination_file, std::nullopt}, {failed_file, "new"}}},
        {"BackupIsTheBackupsFolder", "installed", staged_path, "{W}/backups", destination_path, "new",
         {{destination_file, std::nullopt}, {backup_file, "old"}, {failed_file, "new"}}},
        {"BackupLeavingThroughDotDot", "installed", staged_path, "{W}/backups/../../../src", destination_path, "new",
         {{destination_file, std::nullopt}, {failed_file, "new"}}},
        // An id that is no plain name cannot name the operation's folders: only the row closes.
        {"OperationIdLeavingItsFolders", "installed", "{W}/staging/../x", backup_path, destination_path, "new",
         {{destination_file, "new"}, {backup_file, "old"}, {staged_file, "staged"}},
         true, ".."},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(CatalogRecovery, RowsOfProjectsThatCannotBeFoundStayForALaterStart)
{
    write(expand(destination_file), "new");
    add_project("gone", (folder / "deleted").string(), R"({"kind":"local"})");
    add_project("wsl", project.string(), R"({"kind":"wsl","distro":"Ubuntu"})");
    add_project("odd", project.string() + "/../project", "not json");
    add_operation("op-gone", "gone", "installed", staged_path, backup_path, destination_path);
    add_operation("op-wsl", "wsl", "installed", staged_path, backup_path, destination_path);
    add_operation("op-orphan", "no-such-project", "installed", staged_path, backup_path, destination_path);

    for (int pass = 0; pass < 2; ++pass) {
        recover_catalog_operations(registry);
        for (const char* id : {"op-gone", "op-wsl", "op-orphan"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(row(id), (std::pair<std::string, std::int64_t>{"installed", old_stamp}));
        }
        EXPECT_EQ(read(expand(destination_file)), "new");
        EXPECT_EQ(read(expand(backup_file)), "old");
        EXPECT_EQ(read(expand(staged_file)), "staged");
    }

    // A target that is not valid JSON counts as local, and the stored path need not be canonical.
    add_operation("op-odd", "odd", "installed", "{P}/../project/.tbk/catalog/staging/op-odd/skill", "", "");
    write(expand("{W}/staging/op-odd/skill/SKILL.md"), "staged");
    recover_catalog_operations(registry);
    EXPECT_EQ(row("op-odd").first, "rolled_back");
    EXPECT_EQ(read(expand("{W}/staging/op-odd/skill/SKILL.md")), std::nullopt);
    EXPECT_EQ(row("op-gone").first, "installed");
}

} // namespace
