#include "memory/project_memory.hpp"
#include "core/digest.hpp"

#include "extensions/agent_catalog.hpp"
#include "memory/sqlite_test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tbk;
using namespace tbk::test_support;

namespace {

const std::vector<std::string> settings_columns{
    "project_id",       "inject_enabled",   "inject_top_k",  "wire_mcp_enabled", "auto_distill",  "obsidian_enabled",
    "obsidian_scheme",  "obsidian_host",    "obsidian_port", "obsidian_token",   "updated_at",
};

const std::vector<std::string> operations_columns{
    "id", "project_id", "provider", "state", "staging_path", "backup_path", "destination_path", "created_at", "updated_at",
};

void expect_registry_schema(sqlite3* db)
{
    const auto tables = object_names(db, "table");
    ASSERT_TRUE(tables.has_value()) << tables.error().text;
    for (const auto* name : {"schema_meta", "projects", "project_settings", "catalog_installations",
                             "catalog_installation_files", "catalog_operations", "mcp_servers"})
        EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end()) << name;

    const auto indexes = object_names(db, "index");
    ASSERT_TRUE(indexes.has_value()) << indexes.error().text;
    EXPECT_NE(std::find(indexes->begin(), indexes->end(), "mcp_servers_scope_name"), indexes->end());

    const auto settings = column_names(db, "project_settings");
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    EXPECT_EQ(*settings, settings_columns);

    const auto operations = column_names(db, "catalog_operations");
    ASSERT_TRUE(operations.has_value()) << operations.error().text;
    EXPECT_EQ(*operations, operations_columns);

    const auto projects = column_names(db, "projects");
    ASSERT_TRUE(projects.has_value()) << projects.error().text;
    EXPECT_EQ(*projects, (std::vector<std::string>{"id", "canonical_key", "path", "target_json", "display_name",
                                                   "store_key", "created_at", "last_opened_at", "archived_at"}));

    const auto meta = query_column(db, "SELECT key || '=' || value FROM schema_meta");
    ASSERT_TRUE(meta.has_value()) << meta.error().text;
    EXPECT_EQ(*meta, std::vector<std::string>{"schema=project-memory-v1"});
}

constexpr const char* insert_project =
    "INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at) "
    "VALUES ('project_a', 'key-a', '/work/a', '{\"kind\":\"local\"}', 'a', 'store-a', 1, 2);";

} // namespace

TEST(ProjectRegistryOpen, CreatesDataRootAndFullSchema)
{
    TempFolder folder;
    const auto data_root = folder.path() / "missing" / "root";
    auto db = project_memory::open_registry(data_root);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(std::filesystem::is_regular_file(data_root / "projects.db"));
    expect_registry_schema(db->get());
    const auto journal = query_text(db->get(), "PRAGMA journal_mode");
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(*journal, "wal");
}

TEST(ProjectRegistryOpen, InMemoryHasTheSameSchema)
{
    auto db = project_memory::open_registry_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    expect_registry_schema(db->get());
}

TEST(ProjectRegistryOpen, OpeningAgainKeepsRowsAndChangesNothing)
{
    TempFolder folder;
    std::string schema_before;
    {
        auto db = project_memory::open_registry(folder.path());
        ASSERT_TRUE(db.has_value()) << db.error().text;
        ASSERT_TRUE(sqlite::exec(db->get(), insert_project));
        schema_before = schema_text(db->get()).value_or("");
        ASSERT_FALSE(schema_before.empty());
    }
    auto db = project_memory::open_registry(folder.path());
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_EQ(schema_text(db->get()).value_or(""), schema_before);
    expect_registry_schema(db->get()); // still exactly one schema_meta row
    const auto path = query_text(db->get(), "SELECT path FROM projects WHERE id = 'project_a'");
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_EQ(*path, "/work/a");
}

TEST(ProjectRegistryOpen, EnforcesForeignKeys)
{
    auto db = project_memory::open_registry_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    sqlite3* raw = db->get();
    const auto settings_for = [](std::string_view project) {
        return fmt::format("INSERT INTO project_settings(project_id, updated_at) VALUES ('{}', 1);", project);
    };
    // Settings of an unknown project are refused.
    const auto orphan = sqlite::exec(raw, settings_for("project_unknown"));
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(orphan.error().text.find("FOREIGN KEY"), std::string::npos) << orphan.error().text;

    // Deleting a project takes its settings with it.
    ASSERT_TRUE(sqlite::exec(raw, insert_project));
    ASSERT_TRUE(sqlite::exec(raw, settings_for("project_a")));
    ASSERT_TRUE(sqlite::exec(raw, "DELETE FROM projects WHERE id = 'project_a';"));
    const auto left = query_int(raw, "SELECT COUNT(*) FROM project_settings");
    ASSERT_TRUE(left.has_value()) << left.error().text;
    EXPECT_EQ(*left, 0);

    // The operation log does not depend on project rows.
    EXPECT_TRUE(sqlite::exec(raw, "INSERT INTO catalog_operations(id, project_id, provider, state, created_at, "
                                  "updated_at) VALUES ('op1', 'project_gone', 'codex', 'staged', 1, 1);"));
}

TEST(ProjectRegistryMigration, AddsMissingColumnsWithDefaults)
{
    TempFolder folder;
    {
        auto old = open_bare(folder.path() / "projects.db");
        ASSERT_TRUE(old.has_value()) << old.error().text;
        ASSERT_TRUE(sqlite::exec(old->get(), R"sql(
            CREATE TABLE projects (
                id TEXT PRIMARY KEY, canonical_key TEXT NOT NULL UNIQUE, path TEXT NOT NULL,
                target_json TEXT NOT NULL, display_name TEXT NOT NULL, store_key TEXT NOT NULL UNIQUE,
                created_at INTEGER NOT NULL, last_opened_at INTEGER NOT NULL, archived_at INTEGER);
            CREATE TABLE project_settings (
                project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
                inject_enabled INTEGER NOT NULL DEFAULT 1, inject_top_k INTEGER NOT NULL DEFAULT 8,
                wire_mcp_enabled INTEGER NOT NULL DEFAULT 1, auto_distill INTEGER NOT NULL DEFAULT 0,
                updated_at INTEGER NOT NULL);
            CREATE TABLE catalog_operations (
                id TEXT PRIMARY KEY, project_id TEXT NOT NULL, provider TEXT NOT NULL, state TEXT NOT NULL,
                staging_path TEXT, backup_path TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
            INSERT INTO projects VALUES ('project_a', 'key-a', '/work/a', '{"kind":"local"}', 'a', 'store-a', 1, 2, NULL);
            INSERT INTO project_settings(project_id, inject_top_k, updated_at) VALUES ('project_a', 3, 9);
            INSERT INTO catalog_operations VALUES ('op1', 'project_a', 'claude', 'backed_up', '/s', '/b', 4, 5);
        )sql"));
    }
    auto db = project_memory::open_registry(folder.path());
    ASSERT_TRUE(db.has_value()) << db.error().text;
    sqlite3* raw = db->get();

    // Added columns come after the old ones, in a fixed order.
    const auto settings = column_names(raw, "project_settings");
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    EXPECT_EQ(*settings, (std::vector<std::string>{"project_id", "inject_enabled", "inject_top_k", "wire_mcp_enabled",
                                                   "auto_distill", "updated_at", "obsidian_enabled", "obsidian_scheme",
                                                   "obsidian_host", "obsidian_port", "obsidian_token"}));
    const auto operations = column_names(raw, "catalog_operations");
    ASSERT_TRUE(operations.has_value()) << operations.error().text;
    EXPECT_EQ(operations->back(), "destination_path");

    const auto row = query_text(raw, "SELECT inject_top_k || '|' || updated_at || '|' || obsidian_enabled || '|' || "
                                     "obsidian_scheme || '|' || obsidian_host || '|' || obsidian_port || '|' || "
                                     "IFNULL(obsidian_token, 'NULL') FROM project_settings");
    ASSERT_TRUE(row.has_value()) << row.error().text;
    EXPECT_EQ(*row, "3|9|0|http|127.0.0.1|27123|NULL");

    const auto operation = query_text(raw, "SELECT state || '|' || IFNULL(destination_path, 'NULL') FROM catalog_operations");
    ASSERT_TRUE(operation.has_value()) << operation.error().text;
    EXPECT_EQ(*operation, "backed_up|NULL");

    // The tables the old registry lacked were created alongside.
    const auto tables = object_names(raw, "table");
    ASSERT_TRUE(tables.has_value()) << tables.error().text;
    EXPECT_NE(std::find(tables->begin(), tables->end(), "mcp_servers"), tables->end());
    EXPECT_NE(std::find(tables->begin(), tables->end(), "catalog_installations"), tables->end());
}

TEST(ProjectRegistryMigration, ChangesNothingOnACurrentRegistry)
{
    auto db = project_memory::open_registry_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const auto before = schema_text(db->get());
    ASSERT_TRUE(before.has_value()) << before.error().text;
    ASSERT_TRUE(project_memory::migrate_registry(db->get()));
    EXPECT_EQ(schema_text(db->get()).value_or(""), *before);
}

TEST(ProjectRegistryMigration, StopsAtTheFirstFailingStatement)
{
    TempFolder folder;
    auto db = open_bare(folder.path() / "partial.db");
    ASSERT_TRUE(db.has_value()) << db.error().text;
    // project_settings is there but catalog_operations is not: the Obsidian columns are added,
    // then adding destination_path fails.
    ASSERT_TRUE(sqlite::exec(db->get(), "CREATE TABLE project_settings (project_id TEXT PRIMARY KEY, updated_at INTEGER);"));
    const auto migrated = project_memory::migrate_registry(db->get());
    ASSERT_FALSE(migrated.has_value());
    EXPECT_NE(migrated.error().text.find("catalog_operations"), std::string::npos) << migrated.error().text;
    const auto settings = column_names(db->get(), "project_settings");
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    EXPECT_EQ(settings->size(), 7U);
}

TEST(ProjectRegistryOpen, RefusesAFileThatIsNotADatabase)
{
    TempFolder folder;
    const auto garbage = garbage_bytes();
    write_text(folder.path() / "projects.db", garbage);
    const auto db = project_memory::open_registry(folder.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().text.find("not a database"), std::string::npos) << db.error().text;
    EXPECT_EQ(read_text(folder.path() / "projects.db"), garbage);
}

TEST(ProjectRegistryOpen, ReportsADataRootThatCannotBeCreated)
{
    TempFolder folder;
    write_text(folder.path() / "occupied", "a file, not a folder");
    const auto db = project_memory::open_registry(folder.path() / "occupied");
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().text.find("(os error "), std::string::npos) << db.error().text;
}

TEST(ProjectIdentity, CanonicalKeysFoldTheFormsOfOneFolder)
{
    struct Case {
        const char* path;
        Target target;
        const char* key;
    };
    const std::vector<Case> cases{
        {"  C:\\Users\\Me\\Proj\\ ", LocalTarget{}, "local://c:/users/me/proj"},
        {"c:/users/me/proj///", LocalTarget{}, "local://c:/users/me/proj"},
        // Only ASCII letters are lower-cased.
        {"/home/Élise/Proj", LocalTarget{}, "local:///home/Élise/proj"},
        {"/", LocalTarget{}, "local://"},
        {" /home/Me/proj/ ", WslTarget{"Ubuntu"}, "wsl://Ubuntu/home/Me/proj"},
        {"\\home\\me", WslTarget{" Debian "}, "wsl://Debian/home/me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(project_memory::canonical_key(ProjectRef{c.path, c.target}), c.key);
    }
}

TEST(ProjectIdentity, TheIdIsTheSha256OfTheKey)
{
    // SHA-256("abc")
    EXPECT_EQ(project_memory::project_id_for_key("abc"),
              "project_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(project_memory::project_id(ProjectRef{"C:\\Proj", LocalTarget{}}),
              project_memory::project_id_for_key("local://c:/proj"));
}

TEST(ProjectIdentity, CanonicalKeysNameOneFolderHoweverItIsWritten)
{
    struct Case {
        const char* path;
        std::optional<std::string> distro; ///< Nothing: a local project.
        const char* key;
    };
    const std::vector<Case> cases = {
        {"C:\\Users\\Ana\\Proj\\", std::nullopt, "local://c:/users/ana/proj"},
        {"  D:/Work/App//  ", std::nullopt, "local://d:/work/app"},
        {"/", std::nullopt, "local://"},
        // Only ASCII letters are lower-cased: Ä stays, Z does not.
        {"C:\\Ärger\\Zoë", std::nullopt, "local://c:/Ärger/zoë"},
        {"/home/Ana/Proj\\\\", std::nullopt, "local:///home/ana/proj"},
        // Unicode white space (no-break and ideographic spaces, a line separator) is trimmed too.
        {"\u00a0/srv/app\u3000\u2028", std::nullopt, "local:///srv/app"},
        {"/home/ana/Proj/", "Ubuntu", "wsl://Ubuntu/home/ana/Proj"},
        {"\\home\\ana", "Ubuntu", "wsl://Ubuntu/home/ana"},
        {"/", "Ubuntu", "wsl://Ubuntu/"},
        {"/home/ana", "ubuntu", "wsl://ubuntu/home/ana"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ProjectRef project{c.path, c.distro ? Target{WslTarget{*c.distro}} : Target{LocalTarget{}}};
        EXPECT_EQ(project_memory::canonical_key(project), c.key);
        const auto id = project_memory::project_id(project);
        EXPECT_EQ(id.size(), 72u);
        EXPECT_EQ(id, "project_" + tbk::sha256_hex(c.key));
        EXPECT_EQ(project_memory::store_key(project), id.substr(8));
        EXPECT_TRUE(std::ranges::all_of(id.substr(8), [](char digit) {
            return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
        }));
    }
    // The digest of a known text, and one folder on two targets: two projects.
    EXPECT_EQ(tbk::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(project_memory::project_id({"/srv/app", LocalTarget{}}), project_memory::project_id({"/srv/app", WslTarget{"Ubuntu"}}));
}

TEST(ProjectRegistration, RegistersOnceAndRefreshesTheLatestWayOfWritingThePath)
{
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    const auto first = project_memory::ensure_project(registry, {"C:\\Work\\App\\", LocalTarget{}});
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->canonicalKey, "local://c:/work/app");
    EXPECT_EQ(first->displayName, "App");
    EXPECT_EQ(first->createdAt, first->lastOpenedAt);

    const auto second = project_memory::ensure_project(registry, {" c:/work/app ", LocalTarget{}});
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->storeKey, first->storeKey);
    EXPECT_EQ(second->createdAt, first->createdAt);
    EXPECT_EQ(second->path, " c:/work/app ");
    EXPECT_EQ(second->displayName, "app ");
    EXPECT_GE(second->lastOpenedAt, first->lastOpenedAt);
    EXPECT_EQ(encode(*second), (Json{{"id", first->id}, {"canonicalKey", "local://c:/work/app"}, {"path", " c:/work/app "},
                                     {"target", {{"kind", "local"}}}, {"displayName", "app "}, {"storeKey", first->storeKey},
                                     {"createdAt", first->createdAt}, {"lastOpenedAt", second->lastOpenedAt}}));

    registry.with([&](sqlite::Database& db) {
        EXPECT_EQ(test_support::query_int(db.get(), "SELECT count(*) FROM projects").value(), 1);
        EXPECT_EQ(test_support::query_int(db.get(), "SELECT count(*) FROM project_settings").value(), 1);
        // A settings row lost in an earlier, interrupted registration is added back.
        ASSERT_TRUE(sqlite::exec(db.get(), "DELETE FROM project_settings").has_value());
    });
    ASSERT_TRUE(project_memory::ensure_project(registry, {"c:/work/app", LocalTarget{}}).has_value());
    registry.with([&](sqlite::Database& db) {
        EXPECT_EQ(test_support::query_int(db.get(), "SELECT count(*) FROM project_settings").value(), 1);
        // A stored target that does not read back is local.
        ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE projects SET target_json='{\"kind\":\"moon\"}'").has_value());
    });
    const auto listed = project_memory::list_projects(registry);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().target, Target{LocalTarget{}});
}

TEST(ProjectRegistration, RefusesEmptyPathsAndAMissingRegistry)
{
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    for (const char* path : {"", "   ", "\u00a0\t\n"}) {
        SCOPED_TRACE(path);
        const auto refused = project_memory::ensure_project(registry, {path, LocalTarget{}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "chemin de projet vide");
    }
    Guarded<sqlite::Database> none;
    EXPECT_EQ(project_memory::ensure_project(none, {"/srv/a", LocalTarget{}}).error().text, "verrou projects.db indisponible");
    EXPECT_EQ(project_memory::list_projects(none).error().text, "verrou projects.db indisponible");
}

TEST(ProjectRegistration, APoisonedRegistryLockRefusesAndWritesNothing)
{
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    ASSERT_TRUE(project_memory::ensure_project(registry, {"/srv/a", LocalTarget{}}).has_value());
    EXPECT_THROW(registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }), std::runtime_error);
    ASSERT_TRUE(registry.poisoned());

    const auto error_text = [](const auto& result) { return result.has_value() ? std::string("(no error)") : result.error().text; };
    EXPECT_EQ(error_text(project_memory::ensure_project(registry, {"/srv/b", LocalTarget{}})), "verrou projects.db indisponible");
    EXPECT_EQ(error_text(project_memory::list_projects(registry)), "verrou projects.db indisponible");
    // The refused registration wrote no row (read past the poison on purpose).
    registry.with([](sqlite::Database& db) {
        auto count = sqlite::Statement::prepare(db.get(), "SELECT COUNT(*) FROM projects").value();
        ASSERT_TRUE(count.step().value());
        EXPECT_EQ(count.column_int(0), 1);
    });
}

TEST(ProjectRegistration, ListsTheMostRecentlyOpenedFirstAndLeavesArchivedOnesOut)
{
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    EXPECT_TRUE(project_memory::list_projects(registry).value().empty());
    const auto a = project_memory::ensure_project(registry, {"/srv/a", LocalTarget{}}).value();
    const auto b = project_memory::ensure_project(registry, {"/srv/b", WslTarget{"Debian"}}).value();
    const auto c = project_memory::ensure_project(registry, {"/srv/c", LocalTarget{}}).value();
    // Times set apart by hand: the clock may not move between two registrations.
    registry.with([&](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), fmt::format("UPDATE projects SET last_opened_at = CASE id WHEN '{}' THEN 10 "
                                                       "WHEN '{}' THEN 30 ELSE 20 END; UPDATE projects SET archived_at=1 WHERE id='{}'",
                                                       a.id, b.id, c.id))
                        .has_value());
    });
    const auto listed = project_memory::list_projects(registry).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, b.id);
    EXPECT_EQ(listed[0].target, Target{WslTarget{"Debian"}});
    EXPECT_EQ(listed[0].canonicalKey, "wsl://Debian/srv/b");
    EXPECT_EQ(listed[1].id, a.id);
}
