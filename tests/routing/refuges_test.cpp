// The quota status of a provider (ok, warm, hot, exhausted) from its launches in the live
// window against the budget less the reserve, and the project's fallback providers.
#include "routing/routing.hpp"

#include <gtest/gtest.h>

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
