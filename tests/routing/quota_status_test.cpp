// Provider quota windows on a fixed clock: consumption, the four statuses and their thresholds,
// the gauges, and the limit hit written once per window.
#include "routing/quota.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

using namespace tbk;
using namespace tbk::routing;

namespace {

constexpr std::uint64_t quota_now = 1'800'000'000;
constexpr std::uint64_t quota_week = 604'800;

struct QuotaStatusCase {
    std::string name;
    std::optional<ProviderQuota> entry; ///< The provider's stored entry; none when absent.
    QuotaSettings settings;
    std::uint64_t now;
    std::uint32_t consumption;
    QuotaStatus status;
};

void PrintTo(const QuotaStatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingQuotaStatus : public ::testing::TestWithParam<QuotaStatusCase> {};

ProviderQuota quota_opened_with(std::uint32_t launches, bool limit_hit = false)
{
    return ProviderQuota{.windowStart = quota_now - 60, .launches = launches, .limitHit = limit_hit};
}

QuotaSettings quota_reserve_settings(std::uint8_t percent)
{
    return QuotaSettings{.reservePct = percent};
}

QuotaSettings quota_budget_settings(std::uint32_t launches)
{
    return QuotaSettings{.windowBudget = launches};
}

} // namespace

TEST_P(RoutingQuotaStatus, FollowsTheThresholds)
{
    const auto& c = GetParam();
    QuotaStore store;
    if (c.entry) store.providers["codex"] = *c.entry;
    const auto before = store;
    EXPECT_EQ(consumption_pct(store, "codex", c.settings, c.now), c.consumption);
    EXPECT_EQ(quota_status_name(quota_status(store, "codex", c.settings, c.now)), quota_status_name(c.status));
    EXPECT_EQ(store, before);
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingQuotaStatus, ::testing::ValuesIn(std::vector<QuotaStatusCase>{
    // Budget 200, reserve 15: usable 85 %, warm from 55 % of it, hot from 80 %.
    {"NeverLaunched", std::nullopt, QuotaSettings{}, quota_now, 0, QuotaStatus::Ok},
    {"Launches93", quota_opened_with(93), QuotaSettings{}, quota_now, 46, QuotaStatus::Ok},
    {"Launches94", quota_opened_with(94), QuotaSettings{}, quota_now, 47, QuotaStatus::Warm},
    {"Launches135", quota_opened_with(135), QuotaSettings{}, quota_now, 67, QuotaStatus::Warm},
    {"Launches136", quota_opened_with(136), QuotaSettings{}, quota_now, 68, QuotaStatus::Hot},
    {"Launches169", quota_opened_with(169), QuotaSettings{}, quota_now, 84, QuotaStatus::Hot},
    {"Launches170", quota_opened_with(170), QuotaSettings{}, quota_now, 85, QuotaStatus::Exhausted},
    {"Launches250", quota_opened_with(250), QuotaSettings{}, quota_now, 100, QuotaStatus::Exhausted},
    {"LargestCountNoOverflow", quota_opened_with(std::numeric_limits<std::uint32_t>::max()), QuotaSettings{}, quota_now, 100,
     QuotaStatus::Exhausted},
    // launches × 100 taken in 32 bits would wrap to a few percent here.
    {"CountThatWrapsIn32Bits", quota_opened_with(42'949'673), QuotaSettings{}, quota_now, 100, QuotaStatus::Exhausted},
    {"LimitHitWhateverTheCount", quota_opened_with(0, true), QuotaSettings{}, quota_now, 0, QuotaStatus::Exhausted},
    // Reserve 0: warm from 55, hot from 80, exhausted only at 100.
    {"Reserve0At54", quota_opened_with(108), quota_reserve_settings(0), quota_now, 54, QuotaStatus::Ok},
    {"Reserve0At55", quota_opened_with(110), quota_reserve_settings(0), quota_now, 55, QuotaStatus::Warm},
    {"Reserve0At79", quota_opened_with(158), quota_reserve_settings(0), quota_now, 79, QuotaStatus::Warm},
    {"Reserve0At80", quota_opened_with(160), quota_reserve_settings(0), quota_now, 80, QuotaStatus::Hot},
    {"Reserve0At99", quota_opened_with(199), quota_reserve_settings(0), quota_now, 99, QuotaStatus::Hot},
    {"Reserve0At100", quota_opened_with(200), quota_reserve_settings(0), quota_now, 100, QuotaStatus::Exhausted},
    // A reserve of 100 % or more leaves nothing: even a provider never launched is exhausted.
    {"Reserve100", std::nullopt, quota_reserve_settings(100), quota_now, 0, QuotaStatus::Exhausted},
    {"Reserve255", quota_opened_with(1), quota_reserve_settings(255), quota_now, 0, QuotaStatus::Exhausted},
    // Budget 0: nothing is ever consumed, only a limit hit exhausts.
    {"Budget0", quota_opened_with(5000), quota_budget_settings(0), quota_now, 0, QuotaStatus::Ok},
    {"Budget0LimitHit", quota_opened_with(0, true), quota_budget_settings(0), quota_now, 0, QuotaStatus::Exhausted},
    // The window: 604,799 s after it opened it still counts, at 604,800 s it has run out.
    {"LastSecondOfWindow", ProviderQuota{quota_now - quota_week + 1, 170, true}, QuotaSettings{}, quota_now, 85,
     QuotaStatus::Exhausted},
    {"WindowRunOut", ProviderQuota{quota_now - quota_week, 170, true}, QuotaSettings{}, quota_now, 0, QuotaStatus::Ok},
    {"ClockSetBack", ProviderQuota{quota_now + 3600, 170, false}, QuotaSettings{}, quota_now, 85, QuotaStatus::Exhausted},
    {"ZeroHoursNeverRunsOut", ProviderQuota{1, 170, false}, QuotaSettings{.windowHours = 0}, quota_now, 85,
     QuotaStatus::Exhausted},
    // An entry that never opened a window (a file with only `launches`) counts nothing.
    {"OnlyLaunchesStored", ProviderQuota{0, 190, false}, QuotaSettings{}, quota_now, 0, QuotaStatus::Ok},
}), [](const auto& info) { return info.param.name; });

TEST(RoutingQuotaGauges, ListProvidersInByteOrderWithTheirStoredCounts)
{
    Guarded<QuotaStore> store;
    const QuotaSettings settings{.reservePct = 20, .windowHours = 24};
    EXPECT_TRUE(quota_gauges(store, settings, quota_now).empty());

    store.with([](QuotaStore& quota) {
        quota.providers["codex"] = ProviderQuota{quota_now - 100, 150, false};
        quota.providers["claude"] = ProviderQuota{quota_now - 100, 0, true};
        // Ran out a day ago: shown with its stored count, at 0 % and ok.
        quota.providers["antigravity"] = ProviderQuota{quota_now - 2 * 86'400, 199, true};
    });
    const auto gauges = quota_gauges(store, settings, quota_now);
    Json written = Json::array();
    for (const auto& gauge : gauges) written.push_back(encode(gauge));
    EXPECT_EQ(written.dump(),
              R"([{"provider":"antigravity","status":"ok","consumptionPct":0,"reservePct":20,"launches":199,"windowStart":1799827200,"windowHours":24},)"
              R"({"provider":"claude","status":"exhausted","consumptionPct":0,"reservePct":20,"launches":0,"windowStart":1799999900,"windowHours":24},)"
              R"({"provider":"codex","status":"hot","consumptionPct":75,"reservePct":20,"launches":150,"windowStart":1799999900,"windowHours":24}])");
}

TEST(RoutingQuotaLimitHit, IsWrittenOncePerWindow)
{
    tbk::testing::TempFolder root;
    const auto file = root.path() / std::string(quota_file_name);
    Guarded<QuotaStore> store;
    const QuotaSettings settings;

    // A provider without an entry gets a fresh window marked as hit, and the file is written.
    note_limit_hit(store, root.path(), "kimi", settings, quota_now);
    EXPECT_EQ(store.copy().providers.at("kimi"), (ProviderQuota{quota_now, 0, true}));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(load_quota_store(root.path()), store.copy());
    EXPECT_EQ(quota_status(store.copy(), "kimi", settings, quota_now), QuotaStatus::Exhausted);

    // Seen again in the same window: nothing is written (the removed file stays away).
    std::filesystem::remove(file);
    note_limit_hit(store, root.path(), "kimi", settings, quota_now + quota_week - 1);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The window ran out: ok again without any launch, and the next notice opens a new window.
    EXPECT_EQ(quota_status(store.copy(), "kimi", settings, quota_now + quota_week), QuotaStatus::Ok);
    note_limit_hit(store, root.path(), "kimi", settings, quota_now + quota_week);
    EXPECT_EQ(store.copy().providers.at("kimi"), (ProviderQuota{quota_now + quota_week, 0, true}));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(RoutingQuotaLimitHit, AFailedSaveIsReportedAndTheMarkKept)
{
    tbk::testing::TempFolder root;
    const auto blocked = root.path() / "blocked";
    std::ofstream(blocked) << "x"; // a file where the data root should be
    Guarded<QuotaStore> store;
    ::testing::internal::CaptureStderr();
    note_limit_hit(store, blocked, "claude", QuotaSettings{}, quota_now);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("routing: persistance du quota ignorée (")) << log;
    EXPECT_TRUE(store.copy().providers.at("claude").limitHit);
}
