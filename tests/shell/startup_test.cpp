#include "shell/lib.hpp"

#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/sqlite.hpp"
#include "memory/project_memory.hpp"
#include "support/build_facts.hpp"
#include "support/address_space.hpp"
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tbk;
using tbk::testing::TempFolder;

namespace {

/// Start-up against a fresh configuration folder (XDG_CONFIG_HOME) of its own.
class StartupTest : public ::testing::Test {
protected:
    StartupTest()
    {
        m_previous = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        // Start-up checks ~/.claude.json: never the real one.
        m_previous_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    ~StartupTest() override
    {
        if (m_previous) ::setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        if (m_previous_home) ::setenv("HOME", m_previous_home->c_str(), 1);
        else ::unsetenv("HOME");
    }

    std::filesystem::path data_root() const { return config.path() / "com.tallowbrook.ide"; }

    static std::vector<std::string> telemetry_rows(sqlite::Database& db)
    {
        std::vector<std::string> rows;
        auto statement = sqlite::Statement::prepare(db.get(), "SELECT event_type, payload FROM telemetry_outbox ORDER BY id").value();
        while (statement.step().value()) rows.push_back(*statement.column_text(0) + " " + *statement.column_text(1));
        return rows;
    }

    TempFolder config;
    TempFolder home;

private:
    std::optional<std::string> m_previous;
    std::optional<std::string> m_previous_home;
};

} // namespace

TEST_F(StartupTest, FirstStartCreatesTheDataRootDatabasesAndSpoolOnly)
{
    auto application = setup();
    const auto root = data_root();
    EXPECT_EQ(application->state().data_root, root);

    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* name : {"memory.db", "usage.db", "projects.db"}) EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
    for (const char* name : {"campaigns.json", "workers.json"})
        EXPECT_EQ(read_file_text(root / "mc" / "orchestrator" / name).value(), "[]") << name;
    for (const char* name : {"settings.json", "recents.json", "panic.log", "mc/policies.json", "routing_quota.json"})
        EXPECT_FALSE(std::filesystem::exists(root / name)) << name;

    application->state().usage_db.with([](sqlite::Database& db) {
        EXPECT_EQ(telemetry_rows(db), (std::vector<std::string>{R"(app_opened {"os":"linux","version":"4.5.0"})"}));
    });
    EXPECT_EQ(application->state().settings.copy(), settings::AppSettings{});
}

TEST_F(StartupTest, TelemetryOptOutIsRespectedAtStart)
{
    {
        auto first = setup();
        first->state().usage_db.with([](sqlite::Database& db) {
            ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO meta(k, v) VALUES ('telemetry_optout', '1')").has_value());
        });
    }
    auto second = setup();
    second->state().usage_db.with([](sqlite::Database& db) { EXPECT_EQ(telemetry_rows(db).size(), 1u); });
}

struct CorruptCase {
    const char* file;
    const char* line;
};

class StartupFallback : public StartupTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(StartupFallback, CorruptDatabaseIsReplacedInMemoryAndLeftUntouched)
{
    const auto& c = GetParam();
    const std::string garbage(8192, 'x');
    ASSERT_TRUE(write_file_atomically(data_root() / c.file, garbage).has_value());

    ::testing::internal::CaptureStderr();
    auto application = setup();
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;

    EXPECT_EQ(read_file_text(data_root() / c.file).value(), garbage);
    // The replacement has the same schema: start-up's own telemetry row went into usage's.
    application->state().usage_db.with([](sqlite::Database& db) { EXPECT_EQ(telemetry_rows(db).size(), 1u); });
    application->state().project_registry.with([](sqlite::Database& db) {
        EXPECT_TRUE(sqlite::exec(db.get(), "SELECT id, state, destination_path FROM catalog_operations").has_value());
    });
    application->state().memory_db.with([](sqlite::Database& db) {
        EXPECT_TRUE(sqlite::exec(db.get(), "SELECT status FROM memories").has_value());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Databases, StartupFallback,
    ::testing::ValuesIn(std::vector<CorruptCase>{
        {"memory.db", "lorecask: ouverture memory.db échouée (file is not a database), repli en mémoire\n"},
        {"usage.db", "usage: ouverture usage.db échouée (file is not a database), repli en mémoire\n"},
        {"projects.db", "project-memory: ouverture projects.db échouée (file is not a database), repli en mémoire\n"},
    }),
    [](const auto& info) { return std::string(info.param.file).substr(0, std::string(info.param.file).find('.')); });

TEST_F(StartupTest, InterruptedWorkersGoBackToPending)
{
    const auto workers = data_root() / "mc" / "orchestrator" / "workers.json";
    const auto worker = [](const char* id, const char* state) {
        return Json{{"id", id}, {"campaign_id", "c1"}, {"session_uuid", "u"}, {"state", Json{{"kind", state}}}, {"attempts", 2}};
    };
    Json list = Json::array({worker("a", "launching"), worker("b", "working"), worker("c", "failed")});
    list.push_back(worker("d", "parked"));
    list[3]["state"]["resume_at"] = 42;
    ASSERT_TRUE(write_file_atomically(workers, list.dump()).has_value());

    auto application = setup();
    const auto saved = Json::parse(read_file_text(workers).value());
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0]["state"]["kind"], "pending");
    EXPECT_EQ(saved[1]["state"]["kind"], "pending");
    EXPECT_EQ(saved[2]["state"]["kind"], "failed");
    EXPECT_EQ(saved[3]["state"]["kind"], "parked");
    EXPECT_EQ(saved[3]["state"]["resume_at"], 42);
    EXPECT_EQ(saved[0]["attempts"], 2);
}

TEST_F(StartupTest, OldRoutingPolicyIsMigratedAndSaved)
{
    ASSERT_TRUE(write_file_atomically(data_root() / "settings.json", R"({"locale":"fr","routing":{"policyVersion":2}})").has_value());
    auto application = setup();
    const auto settings = application->state().settings.copy();
    EXPECT_EQ(settings.locale, "fr");
    EXPECT_EQ(settings.routing.policyVersion, 3u);
    EXPECT_EQ(settings::load_settings(data_root()), settings);
}

TEST_F(StartupTest, ClaudeUserFileIsRepairedBeforeTheDataRootExists)
{
    {
        std::ofstream file(home / ".claude.json", std::ios::binary);
        file << "{\"a\":1}xyz\n";
    }
    auto application = setup();
    EXPECT_EQ(read_file_text(home / ".claude.json").value(), "{\"a\":1}");
    EXPECT_EQ(read_file_text(home / ".claude.json.ide-bak").value(), "{\"a\":1}");
}

TEST_F(StartupTest, InterruptedCatalogInstallIsRolledBack)
{
    const auto project = std::filesystem::canonical(home.path());
    const auto work = project / ".tbk" / "catalog";
    const auto write = [](const std::filesystem::path& file, const char* content) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
    };
    write(work / "staging" / "op1" / "skill" / "SKILL.md", "staged");
    write(work / "backups" / "op1" / "skill" / "SKILL.md", "old");
    write(project / ".claude" / "skills" / "skill" / "SKILL.md", "new");
    {
        auto db = project_memory::open_registry(data_root()).value();
        ASSERT_TRUE(sqlite::exec(db.get(), fmt::format(
            "INSERT INTO projects(id,canonical_key,path,target_json,display_name,store_key,created_at,last_opened_at) "
            "VALUES('p1','k','{}','{{\"kind\":\"local\"}}','p','s',0,0);"
            "INSERT INTO catalog_operations(id,project_id,provider,state,staging_path,backup_path,destination_path,"
            "created_at,updated_at) VALUES('op1','p1','claude','installed','{}','{}','{}',0,0);",
            project.string(), (work / "staging" / "op1" / "skill").string(), (work / "backups" / "op1" / "skill").string(),
            (project / ".claude" / "skills" / "skill").string())).has_value());
    }

    auto application = setup();
    EXPECT_EQ(read_file_text(project / ".claude" / "skills" / "skill" / "SKILL.md").value(), "old");
    EXPECT_EQ(read_file_text(work / "failed" / "op1" / "interrupted-install" / "SKILL.md").value(), "new");
    EXPECT_FALSE(std::filesystem::exists(work / "staging" / "op1"));
    application->state().project_registry.with([](sqlite::Database& db) {
        auto select = sqlite::Statement::prepare(db.get(), "SELECT state FROM catalog_operations WHERE id='op1'").value();
        ASSERT_TRUE(select.step().value());
        EXPECT_EQ(select.column_text(0), "rolled_back");
    });
}

TEST_F(StartupTest, PoliciesAreReadIntoTheStoreAtStart)
{
    const auto file = policy::policies_path(data_root());
    const std::string text = R"json([{"id":"p1","scope":{"kind":"global"},"matcher":{"type":"action_exact","value":"Bash(ls)"},"effect":"allow"},
        ["p2",["project","/srv/app"],"claude",["command_regex","^Bash\\(rm"],"deny"]])json";
    ASSERT_TRUE(write_file_atomically(file, text).has_value());

    auto application = setup();
    const auto policies = application->state().policies->copy();
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_EQ(policies[0].id, "p1");
    EXPECT_EQ(policies[1].scope, policy::Scope{policy::ProjectScope{"/srv/app"}});
    EXPECT_EQ(policies[1].matcher, policy::Matcher{policy::CommandRegex{"^Bash\\(rm"}});
    // Start-up reads the file and never writes it.
    EXPECT_EQ(read_file_text(file).value(), text);
}

TEST_F(StartupTest, BrokenPoliciesStartEmptyWithACopyKeptAside)
{
    const auto file = policy::policies_path(data_root());
    const std::string text = R"json([{"id":"p1","scope":{"kind":"global"},"matcher":{"type":"action_exact","value":"Bash(ls)"},"effect":"Allow"}])json";
    ASSERT_TRUE(write_file_atomically(file, text).has_value());

    ::testing::internal::CaptureStderr();
    auto application = setup();
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(application->state().policies->copy().empty());
    EXPECT_NE(log.find("mc: policies.json "), std::string::npos) << log;
    EXPECT_EQ(read_file_text(file).value(), text);

    // The first change rewrites the file from the empty store; the rules stay in the copy.
    ASSERT_TRUE(policy::save_policies(data_root(), {}).has_value());
    EXPECT_EQ(read_file_text(file).value(), "[]");
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with("policies.json.invalid-")) copies.push_back(read_file_text(entry.path()).value());
    EXPECT_EQ(copies, std::vector<std::string>{text});
}

TEST_F(StartupTest, PoliciesThatCannotBeReadAreKeptAsideBeforeTheFirstChangeReplacesThem)
{
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make; ///< Puts the user's policies.json in place.
        std::function<bool(const std::filesystem::path&)> kept;  ///< Whether an entry aside holds them.
    };
    const std::string rules = R"json([{"id":"p1","scope":{"kind":"global"},"matcher":{"type":"action_exact","value":"Bash(ls)"},"effect":"allow"}])json";
    const std::string not_utf8 = "[\"\xff\xfe\"]";
    const std::vector<Case> cases = {
        {"NotUtf8", [&](const auto& file) { ASSERT_TRUE(write_file_atomically(file, not_utf8)); },
         [&](const auto& aside) { return read_file_text(aside).value_or("") == not_utf8; }},
        {"Folder",
         [&](const auto& file) {
             std::filesystem::create_directories(file);
             ASSERT_TRUE(write_file_atomically(file / "rules.json", rules));
         },
         [&](const auto& aside) { return read_file_text(aside / "rules.json").value_or("") == rules; }},
        {"NoReadPermission",
         [&](const auto& file) {
             ASSERT_TRUE(write_file_atomically(file, rules));
             std::filesystem::permissions(file, std::filesystem::perms::none);
         },
         [&](const auto& aside) {
             std::filesystem::permissions(aside, std::filesystem::perms::owner_read);
             return read_file_text(aside).value_or("") == rules;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Permissions do not hold the superuser back: there the file is simply read.
        if (c.name == "NoReadPermission" && ::geteuid() == 0) continue;
        std::filesystem::remove_all(data_root());
        const auto file = policy::policies_path(data_root());
        std::filesystem::create_directories(file.parent_path());
        c.make(file);

        ::testing::internal::CaptureStderr();
        auto application = setup();
        const auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(application->state().policies->copy().empty());
        EXPECT_NE(log.find("mc: policies.json illisible"), std::string::npos) << log;

        // The first change writes the file from the empty list; what was there is kept beside it.
        std::promise<Result<Json>> answer;
        const Json added = Json::parse(R"json({"id":"p2","scope":{"kind":"global"},"provider":null,"matcher":{"type":"action_prefix","value":"npm "},"effect":"allow","created_at":0,"origin":"user","enabled":true})json");
        ASSERT_TRUE(application->dispatcher().invoke("mc_upsert_policy", Json{{"policy", added}},
                                                     [&](Result<Json> result) { answer.set_value(std::move(result)); }));
        ASSERT_TRUE(answer.get_future().get());
        application->state().saves.flush();
        EXPECT_EQ(Json::parse(read_file_text(file).value_or("null")), Json::array({added}));
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().starts_with("policies.json.invalid-")) kept += c.kept(entry.path());
        EXPECT_EQ(kept, 1);
        application->shut_down();
    }
}

TEST(StartupDeath, AContextThreadThatCannotStartStopsTheProgramWithTheReason)
{
    if (tbk::testing::address_sanitizer_on()) GTEST_SKIP() << "the sanitizer's own allocator needs the address space this test takes away";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!tbk::testing::leave_no_room_for_thread_stacks()) std::_Exit(3);
            (void)build_context();
        },
        ::testing::ExitedWithCode(panic_exit_status),
        "unable to create thread with 8MiB stack: \"[^\"]+ \\(os error [0-9]+\\)\"");
}
