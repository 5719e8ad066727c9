// The provider a scheduled launch starts with under the routing quota: the reroute table.
#include "shell/heartbeat_host.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using routing::QuotaStatus;

namespace {

struct RouteCase {
    std::string_view name;
    bool routing_enabled;
    bool quota_enabled;
    std::map<std::string, QuotaStatus> statuses;
    std::vector<std::string> candidates;
    std::optional<Json> overrides;
    std::string provider;
    std::optional<std::string> reason;
};

class ScheduledLaunchRoute : public ::testing::TestWithParam<RouteCase> {};

} // namespace

TEST_P(ScheduledLaunchRoute, SwitchesOnlyAwayFromAHotOrExhaustedProvider)
{
    const auto& c = GetParam();
    routing::RoutingSettings settings;
    settings.enabled = c.routing_enabled;
    settings.quota.enabled = c.quota_enabled;
    const auto route = heartbeat_host::choose_launch_provider(settings, "claude", c.candidates, c.overrides,
                                                              [&](const std::string& provider) {
                                                                  const auto found = c.statuses.find(provider);
                                                                  return found == c.statuses.end() ? QuotaStatus::Ok
                                                                                                   : found->second;
                                                              });
    EXPECT_EQ(route.provider, c.provider);
    EXPECT_EQ(route.reroute_reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledLaunchRoute,
    ::testing::ValuesIn(std::vector<RouteCase>{
        {"HotMovesToAWarmRefuge", true, true, {{"claude", QuotaStatus::Hot}, {"codex", QuotaStatus::Warm}},
         {"codex"}, std::nullopt, "codex", "claude hot → bascule sur codex"},
        {"ExhaustedSaysSo", true, true, {{"claude", QuotaStatus::Exhausted}}, {"kimi"}, std::nullopt, "kimi",
         "claude exhausted → bascule sur kimi"},
        {"SkipsHotCandidatesAndItself", true, true,
         {{"claude", QuotaStatus::Hot}, {"codex", QuotaStatus::Hot}, {"kimi", QuotaStatus::Ok}},
         {"claude", "codex", "kimi"}, std::nullopt, "kimi", "claude hot → bascule sur kimi"},
        {"EveryCandidateHot", true, true, {{"claude", QuotaStatus::Exhausted}, {"codex", QuotaStatus::Hot}},
         {"codex"}, std::nullopt, "claude", std::nullopt},
        {"WarmStays", true, true, {{"claude", QuotaStatus::Warm}}, {"codex"}, std::nullopt, "claude", std::nullopt},
        {"PinnedModelStays", true, true, {{"claude", QuotaStatus::Hot}}, {"codex"}, Json{{"modelPinned", true}},
         "claude", std::nullopt},
        {"UnpinnedOptionsMove", true, true, {{"claude", QuotaStatus::Hot}}, {"codex"}, Json{{"modelPinned", false}},
         "codex", "claude hot → bascule sur codex"},
        {"RoutingOff", false, true, {{"claude", QuotaStatus::Exhausted}}, {"codex"}, std::nullopt, "claude",
         std::nullopt},
        {"QuotaOff", true, false, {{"claude", QuotaStatus::Exhausted}}, {"codex"}, std::nullopt, "claude",
         std::nullopt},
        {"NoCandidates", true, true, {{"claude", QuotaStatus::Hot}}, {}, std::nullopt, "claude", std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });
