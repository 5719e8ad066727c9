#include "shell/lib.hpp"

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    }
    ~StartupTest() override
    {
        if (m_previous) ::setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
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

private:
    std::optional<std::string> m_previous;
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
