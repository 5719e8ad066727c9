// The quota status of a provider (ok, warm, hot, exhausted) from its launches in the live
// window against the budget less the reserve, and the project's fallback providers: which are
// eligible, their list, and the user's exclusions.
#include "routing/routing.hpp"

#include "support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tbk;
using namespace tbk::routing;

namespace {

constexpr std::uint64_t quota_now_seconds = 1'773'136'800;

} // namespace

TEST(QuotaStatus, ByConsumptionAgainstTheUsableWindow)
{
    struct StatusCase {
        std::uint32_t launches;
        std::uint8_t reserve_pct;
        bool limit_hit;
        std::uint64_t window_start;
        QuotaStatus expected;
    };
    const auto live = quota_now_seconds - 3600;
    // Budget 200 and reserve 15: the usable part is 85 %, so warm from 46.75 %, hot from 68 %.
    for (const auto& c : {
             StatusCase{0, 15, false, live, QuotaStatus::Ok},
             StatusCase{92, 15, false, live, QuotaStatus::Ok},         // 46 %
             StatusCase{94, 15, false, live, QuotaStatus::Warm},       // 47 %
             StatusCase{134, 15, false, live, QuotaStatus::Warm},      // 67 %
             StatusCase{136, 15, false, live, QuotaStatus::Hot},       // 68 %
             StatusCase{168, 15, false, live, QuotaStatus::Hot},       // 84 %
             StatusCase{170, 15, false, live, QuotaStatus::Exhausted}, // 85 %
             StatusCase{500, 15, false, live, QuotaStatus::Exhausted}, // capped at 100 %
             StatusCase{0, 15, true, live, QuotaStatus::Exhausted},    // the provider said so
             // A window that ran out counts for nothing, its limit included.
             StatusCase{190, 15, true, quota_now_seconds - 169 * 3600, QuotaStatus::Ok},
             // A reserve above 100 leaves nothing usable.
             StatusCase{0, 120, false, live, QuotaStatus::Exhausted},
         }) {
        SCOPED_TRACE(::testing::Message() << c.launches << " launches, reserve " << int{c.reserve_pct});
        QuotaStore store;
        store.providers["claude"] = ProviderQuota{c.window_start, c.launches, c.limit_hit};
        QuotaSettings settings;
        settings.reservePct = c.reserve_pct;
        EXPECT_EQ(quota_status(store, "claude", settings, quota_now_seconds), c.expected);
    }
    // A provider without an entry has spent nothing.
    EXPECT_EQ(quota_status(QuotaStore{}, "codex", QuotaSettings{}, quota_now_seconds), QuotaStatus::Ok);
    QuotaSettings no_budget;
    no_budget.windowBudget = 0;
    QuotaStore store;
    store.providers["claude"] = ProviderQuota{quota_now_seconds, 50, false};
    EXPECT_EQ(consumption_pct(store, "claude", no_budget, quota_now_seconds), 0u);
}

TEST(EligibleRefuges, UsedNotExcludedOtherProvidersMostRecentFirst)
{
    Guarded<ProviderUsage> store;
    store.with([](ProviderUsage& usage) {
        auto& project = usage.projects[project_key("/Work/App")];
        project["claude"] = Usage{500, false};
        project["codex"] = Usage{300, false};
        project["kimi"] = Usage{900, false};
        project["vibe"] = Usage{950, true};
        project["opencode"] = Usage{0, false};
    });
    EXPECT_EQ(eligible_refuges(store, "/work/app/", "claude"), (std::vector<std::string>{"kimi", "codex"}));
    EXPECT_EQ(eligible_refuges(store, "/work/app", ""), (std::vector<std::string>{"kimi", "claude", "codex"}));
    EXPECT_TRUE(eligible_refuges(store, "/elsewhere", "claude").empty());
}

TEST(RefugeExclusion, CreatesListsAndNeverMakesAnUnusedProviderEligible)
{
    tbk::testing::TempFolder root;
    Guarded<ProviderUsage> store;
    FileSaver saves;
    touch_provider_usage(store, saves, root.path(), "D:\\Repo\\", "claude", 1'000);
    touch_provider_usage(store, saves, root.path(), "D:/REPO//", "codex", 2'000);

    // Excluding a provider that never ran there creates its entry, never used.
    set_refuge_excluded(store, saves, root.path(), "  d:/repo  ", "kimi", true);
    const std::vector<RefugeEntry> listed = {{"codex", 2'000, false}, {"claude", 1'000, false}, {"kimi", 0, true}};
    EXPECT_EQ(list_refuges(store, "d:\\repo"), listed);
    saves.flush();
    EXPECT_EQ(load_provider_usage(root.path()), store.copy());
    EXPECT_EQ(encode(listed.front()).dump(), R"({"provider":"codex","lastUsedMs":2000,"excluded":false})");

    // Admitted again, it still has to run there before it is a fallback.
    set_refuge_excluded(store, saves, root.path(), "d:/repo", "kimi", false);
    EXPECT_EQ(eligible_refuges(store, "d:/repo", ""), (std::vector<std::string>{"codex", "claude"}));
    touch_provider_usage(store, saves, root.path(), "d:/repo", "kimi", 3'000);
    EXPECT_EQ(eligible_refuges(store, "d:/repo", ""), (std::vector<std::string>{"kimi", "codex", "claude"}));

    // Excluding a used provider keeps its stamp and takes it out of the fallbacks.
    set_refuge_excluded(store, saves, root.path(), "d:/repo", "codex", true);
    EXPECT_EQ(eligible_refuges(store, "d:/repo", "claude"), (std::vector<std::string>{"kimi"}));
    EXPECT_EQ(list_refuges(store, "d:/repo")[1], (RefugeEntry{"codex", 2'000, true}));
    EXPECT_TRUE(list_refuges(store, "d:/other").empty());

    // The file is written even when the flag does not change.
    saves.flush();
    std::filesystem::remove(root.path() / provider_usage_file_name);
    set_refuge_excluded(store, saves, root.path(), "d:/repo", "codex", true);
    saves.flush();
    EXPECT_EQ(load_provider_usage(root.path()), store.copy());
}

TEST(RefugeExclusion, APoisonedStoreChangesNothingAndListsNothing)
{
    tbk::testing::TempFolder root;
    Guarded<ProviderUsage> store;
    FileSaver saves;
    touch_provider_usage(store, saves, root.path(), "/p", "claude", 1'000);
    touch_provider_usage(store, saves, root.path(), "/p", "codex", 2'000);
    // A holder that left by an exception may have left the store half changed.
    EXPECT_THROW(store.with([](ProviderUsage& usage) {
        usage.projects["/p"]["codex"].excluded = true;
        throw std::runtime_error("failed midway");
    }),
                 std::runtime_error);
    saves.flush();
    std::filesystem::remove(root.path() / provider_usage_file_name);

    set_refuge_excluded(store, saves, root.path(), "/p", "claude", true);
    touch_provider_usage(store, saves, root.path(), "/p", "kimi", 9'000);
    saves.flush();
    EXPECT_FALSE(std::filesystem::exists(root.path() / provider_usage_file_name));
    EXPECT_TRUE(list_refuges(store, "/p").empty());
    EXPECT_TRUE(eligible_refuges(store, "/p", "").empty());
    EXPECT_FALSE(store.copy().projects["/p"]["claude"].excluded);
}
