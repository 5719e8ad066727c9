// What the supervision engine tells routing: a provider working on a project (stamped at most
// once an hour, by project key) and a provider that hit its usage limit (marked once per window).
#include "routing/routing.hpp"

#include "support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::routing;

TEST(ProjectKey, OneKeyPerProjectWhateverTheSpelling)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Work\\App\\", "c:/work/app"},
        {"  c:/work/app//", "c:/work/app"},
        {"/home/Ana/Projet-É", "/home/ana/projet-é"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [project, key] : cases) {
        SCOPED_TRACE(project);
        EXPECT_EQ(project_key(project), key);
    }
}

TEST(TouchProviderUsage, StampsAtMostOnceAnHour)
{
    tbk::testing::TempFolder root;
    Guarded<ProviderUsage> store;
    FileSaver saves;
    const std::int64_t start = 1'773'136'800'000;
    touch_provider_usage(store, saves, root.path(), "C:\\Work\\App", "claude", start);
    saves.flush();
    EXPECT_EQ(load_provider_usage(root.path()).projects["c:/work/app"]["claude"].lastUsedMs, start);

    // Within the hour: nothing changes, the file is not written again.
    std::filesystem::remove(root.path() / provider_usage_file_name);
    touch_provider_usage(store, saves, root.path(), "c:/work/app/", "claude", start + 3'599'999);
    saves.flush();
    EXPECT_FALSE(std::filesystem::exists(root.path() / provider_usage_file_name));
    EXPECT_EQ(store.copy().projects["c:/work/app"]["claude"].lastUsedMs, start);

    touch_provider_usage(store, saves, root.path(), "c:/work/app", "claude", start + 3'600'000);
    saves.flush();
    EXPECT_EQ(load_provider_usage(root.path()).projects["c:/work/app"]["claude"].lastUsedMs, start + 3'600'000);
    // Another provider of the same project has its own stamp; an exclusion stays as it was.
    store.with([](ProviderUsage& usage) { usage.projects["c:/work/app"]["codex"].excluded = true; });
    touch_provider_usage(store, saves, root.path(), "c:/work/app", "codex", start + 3'600'001);
    saves.flush();
    const auto saved = load_provider_usage(root.path());
    EXPECT_EQ(saved.projects.at("c:/work/app").at("codex"), (Usage{start + 3'600'001, true}));
}

TEST(TouchProviderUsage, AFailedSaveKeepsTheStamp)
{
    tbk::testing::TempFolder root;
    const auto blocked = root.path() / "file-not-folder";
    std::filesystem::create_directories(root.path());
    { std::ofstream(blocked) << "x"; }
    Guarded<ProviderUsage> store;
    FileSaver saves;
    ::testing::internal::CaptureStderr();
    touch_provider_usage(store, saves, blocked, "/p", "claude", 5);
    saves.flush();
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("provider_usage: persistance ignorée (")) << log;
    EXPECT_EQ(store.copy().projects["/p"]["claude"].lastUsedMs, 5);
}

TEST(NoteLimitHit, MarksTheWindowOnceAndOpensOneWhenNeeded)
{
    tbk::testing::TempFolder root;
    Guarded<QuotaStore> store;
    QuotaSettings settings;
    settings.windowHours = 5;
    const std::uint64_t start = 1'773'136'800;
    note_limit_hit(store, root.path(), "claude", settings, start);
    auto saved = load_quota_store(root.path());
    EXPECT_EQ(saved.providers["claude"], (ProviderQuota{start, 0, true}));

    // The same window: nothing is written again, launches counted meanwhile stay.
    store.with([](QuotaStore& quota) { quota.providers["claude"].launches = 7; });
    std::filesystem::remove(root.path() / quota_file_name);
    note_limit_hit(store, root.path(), "claude", settings, start + 60);
    EXPECT_FALSE(std::filesystem::exists(root.path() / quota_file_name));
    EXPECT_EQ(store.copy().providers["claude"], (ProviderQuota{start, 7, true}));

    // Once the window has run out, a new one opens and is marked.
    note_limit_hit(store, root.path(), "claude", settings, start + 5 * 3600);
    saved = load_quota_store(root.path());
    EXPECT_EQ(saved.providers["claude"], (ProviderQuota{start + 5 * 3600, 0, true}));
}
