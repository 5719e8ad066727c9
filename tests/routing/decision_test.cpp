// The routing decision of a launch on a fixed clock: off, pinned, no tier, the quota steps
// (reroute, downgrade, deferral), the tier map's overrides; the candidates of a tier and the
// command-line preview.
#include "routing/decision.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tbk;
using namespace tbk::routing;

namespace {

constexpr std::uint64_t decided_at = 1'700'000'000;
constexpr std::uint64_t decision_week = 168 * 3600;

/// A live window opened ten seconds before the decision, with `launches` counted.
ProviderQuota decision_window_with(std::uint32_t launches, bool limit_hit = false)
{
    return ProviderQuota{.windowStart = decided_at - 10, .launches = launches, .limitHit = limit_hit};
}

// With the default budget (200) and reserve (15 %): 100 launches are warm, 136 hot, 170 exhausted.
const ProviderQuota warm_window = decision_window_with(100);
const ProviderQuota hot_window = decision_window_with(136);
const ProviderQuota exhausted_window = decision_window_with(170);
const ProviderQuota limit_hit_window = decision_window_with(0, true);

struct RoutingDecisionCase {
    std::string name;
    std::function<void(RoutingSettings&, QuotaStore&)> arrange; ///< Changes to the defaults and an empty store.
    std::optional<Json> values;                                  ///< The requested provider's option values.
    std::optional<std::string> brief;
    std::optional<Tier> explicit_tier;
    bool deferrable;
    std::string expected; ///< The encoded decision.
};

void PrintTo(const RoutingDecisionCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingDecide : public ::testing::TestWithParam<RoutingDecisionCase> {};

} // namespace

TEST_P(RoutingDecide, FollowsTheDecisionTable)
{
    const auto& c = GetParam();
    RoutingSettings settings;
    QuotaStore quota;
    if (c.arrange) c.arrange(settings, quota);
    const auto before = quota;
    const auto decision = decide(settings, c.values ? &*c.values : nullptr, quota, "claude", c.brief, c.explicit_tier,
                                 c.deferrable, decided_at);
    EXPECT_EQ(encode(decision).dump(), c.expected);
    EXPECT_EQ(quota, before); // a decision never changes the store
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingDecide, ::testing::ValuesIn(std::vector<RoutingDecisionCase>{
    {"Off",
     [](RoutingSettings& s, QuotaStore& q) {
         s.enabled = false;
         q.providers["claude"] = limit_hit_window;
     },
     Json{{"modelPinned", true}}, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","source":"off","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"routage désactivé"})J"},
    // A pinned model is never routed, even with the quota exhausted and alternates free.
    {"PinnedEvenWhenExhausted",
     [](RoutingSettings& s, QuotaStore& q) {
         q.providers["claude"] = limit_hit_window;
         s.quota.alternates = {"codex"};
     },
     Json{{"modelPinned", true}}, "#deep", std::nullopt, true,
     R"J({"provider":"claude","requestedProvider":"claude","source":"pinned","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"modèle épinglé"})J"},
    {"PinnedAsTextDoesNotPin", nullptr, Json{{"modelPinned", "true"}}, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"tier deep (tag)"})J"},
    {"NoTier",
     [](RoutingSettings& s, QuotaStore& q) {
         s.layers.heuristic = false;
         q.providers["claude"] = limit_hit_window;
     },
     std::nullopt, "plain words", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","source":"default","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"aucun tier déduit"})J"},
    {"ExplicitTierWinsOverTheBrief", nullptr, std::nullopt, "#deep", Tier::Fast, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"tag","overrides":{"model":"haiku","effort":"low"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"tier fast (tag)"})J"},
    {"Warm", [](RoutingSettings&, QuotaStore& q) { q.providers["claude"] = warm_window; }, std::nullopt, "#deep",
     std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"warm","reason":"tier deep (tag)"})J"},
    // Hot: the first fit alternate other than the requested provider takes the launch.
    {"HotReroutesPastTheRequestedProvider",
     [](RoutingSettings& s, QuotaStore& q) {
         q.providers["claude"] = hot_window;
         s.quota.alternates = {"claude", "codex"};
     },
     std::nullopt, "#deep", std::nullopt, false,
     R"J({"provider":"codex","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"gpt-5.6-sol","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"hot","reason":"tier deep (tag) · quota claude hot → bascule sur codex"})J"},
    {"HotSkipsAnUnfitAlternate",
     [](RoutingSettings& s, QuotaStore& q) {
         q.providers["claude"] = hot_window;
         q.providers["codex"] = hot_window;
         q.providers["kimi"] = warm_window;
         s.quota.alternates = {"codex", "kimi"};
     },
     std::nullopt, "#fast", std::nullopt, false,
     R"J({"provider":"kimi","requestedProvider":"claude","tier":"fast","source":"tag","overrides":{},"mappingEmpty":true,"llmUseful":false,"quotaStatus":"hot","reason":"tier fast (tag) — table vide, défaut du compte conservé · quota claude hot → bascule sur kimi"})J"},
    {"HotWithoutAlternateKeepsTheTier", [](RoutingSettings&, QuotaStore& q) { q.providers["claude"] = hot_window; },
     std::nullopt, "#deep", std::nullopt, true,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"hot","reason":"tier deep (tag) · quota claude tendu, tier conservé"})J"},
    // Exhausted with no fit alternate: one tier down, or parked when the work can wait.
    {"ExhaustedDowngrades",
     [](RoutingSettings& s, QuotaStore& q) {
         q.providers["claude"] = limit_hit_window;
         q.providers["codex"] = exhausted_window;
         s.quota.alternates = {"codex"};
     },
     std::nullopt, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"std","source":"tag","overrides":{"model":"sonnet","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"exhausted","downgradedFrom":"deep","reason":"tier std (tag) · quota claude épuisé → tier std au lieu de deep"})J"},
    {"ExhaustedFastStaysFast", [](RoutingSettings&, QuotaStore& q) { q.providers["claude"] = exhausted_window; },
     std::nullopt, "#fast", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"tag","overrides":{"model":"haiku","effort":"low"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"exhausted","downgradedFrom":"fast","reason":"tier fast (tag) · quota claude épuisé → tier fast au lieu de fast"})J"},
    {"ExhaustedDeferrableIsParked", [](RoutingSettings&, QuotaStore& q) { q.providers["claude"] = exhausted_window; },
     std::nullopt, "#deep", std::nullopt, true,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"deferred":"quota_reserved","mappingEmpty":false,"llmUseful":false,"quotaStatus":"exhausted","reason":"tier deep (tag) · quota claude épuisé → unité garée"})J"},
    // An alternate without any quota entry is ok and qualifies.
    {"ExhaustedReroutesToUnusedAlternate",
     [](RoutingSettings& s, QuotaStore& q) {
         q.providers["claude"] = exhausted_window;
         s.quota.alternates = {"codex"};
     },
     std::nullopt, "#std", std::nullopt, true,
     R"J({"provider":"codex","requestedProvider":"claude","tier":"std","source":"tag","overrides":{"model":"gpt-5.6-terra","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"exhausted","reason":"tier std (tag) · quota claude exhausted → bascule sur codex"})J"},
    // The window of the exhausted count ran out one second ago: the provider is ok again.
    {"RunOutWindowIsIgnored",
     [](RoutingSettings&, QuotaStore& q) {
         q.providers["claude"] = ProviderQuota{.windowStart = decided_at - decision_week, .launches = 170, .limitHit = true};
     },
     std::nullopt, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"tier deep (tag)"})J"},
    {"QuotaOffAtFullConsumption",
     [](RoutingSettings& s, QuotaStore& q) {
         s.quota.enabled = false;
         s.quota.alternates = {"codex"};
         q.providers["claude"] = decision_window_with(250, true);
     },
     std::nullopt, "#deep", std::nullopt, true,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"reason":"tier deep (tag)"})J"},
    // The tier map: empty, blank, disabled, trimmed.
    {"EmptyMapKeepsTheAccountDefault", [](RoutingSettings& s, QuotaStore&) { s.map.clear(); }, std::nullopt,
     "please look at the login page of the application", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"std","source":"heuristic","overrides":{},"mappingEmpty":true,"llmUseful":true,"quotaStatus":"ok","reason":"tier std (heuristic) — table vide, défaut du compte conservé"})J"},
    {"BlankMapping",
     [](RoutingSettings& s, QuotaStore&) { s.map["deep"]["claude"] = TierMapping{.model = " ", .effort = "\t"}; },
     std::nullopt, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{},"mappingEmpty":true,"llmUseful":false,"quotaStatus":"ok","reason":"tier deep (tag) — table vide, défaut du compte conservé"})J"},
    {"DisabledEntryStillGivesItsModel",
     [](RoutingSettings& s, QuotaStore&) {
         s.map["deep"]["claude"] = TierMapping{.model = "  opus  ", .enabled = false};
     },
     std::nullopt, "#deep", std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"tier deep (tag)"})J"},
    {"DefaultTierWhenNoLayerSettles",
     [](RoutingSettings& s, QuotaStore&) {
         s.layers.heuristic = false;
         s.defaultTier = Tier::Std;
     },
     std::nullopt, std::nullopt, std::nullopt, false,
     R"J({"provider":"claude","requestedProvider":"claude","tier":"std","source":"default","overrides":{"model":"sonnet","effort":"medium"},"mappingEmpty":false,"llmUseful":true,"quotaStatus":"ok","reason":"tier std (default)"})J"},
}), [](const auto& info) { return info.param.name; });

TEST(RoutingModelPin, OnlyTheJsonValueTruePins)
{
    const std::vector<std::pair<Json, bool>> cases{
        {Json{{"modelPinned", true}}, true},      {Json{{"modelPinned", false}}, false},
        {Json{{"modelPinned", "true"}}, false},   {Json{{"modelPinned", 1}}, false},
        {Json{{"model", "opus"}}, false},         {Json::array({true}), false},
        {Json(nullptr), false},
    };
    for (const auto& [values, pinned] : cases) {
        SCOPED_TRACE(values.dump());
        EXPECT_EQ(is_model_pinned(&values), pinned);
    }
    EXPECT_FALSE(is_model_pinned(nullptr));
}

TEST(RoutingTierCandidates, PreferredThenAlternatesThenTheRest)
{
    RoutingSettings settings;
    settings.map["deep"] = {
        {"vibe", TierMapping{.model = "m"}},
        {"kimi", TierMapping{.effort = "high"}},
        {"codex", TierMapping{.enabled = true}},
        {"claude", TierMapping{.model = "opus"}},
        {"cursor", TierMapping{.model = "x", .enabled = false}}, // disabled: never offered
        {"opencode", TierMapping{.model = " "}},                 // nothing to emit: not eligible
        {"agy", TierMapping{}},
    };
    settings.quota.alternates = {"kimi", "cursor"};
    EXPECT_EQ(tier_candidates(settings, Tier::Deep, {"codex"}),
              (std::vector<std::string>{"codex", "kimi", "claude", "vibe"}));
    EXPECT_EQ(tier_candidates(settings, Tier::Deep, {"opencode", "nobody", "vibe", "vibe"}),
              (std::vector<std::string>{"vibe", "kimi", "claude", "codex"}));
    // The defaults offer claude and codex for every tier.
    EXPECT_EQ(tier_candidates(RoutingSettings{}, Tier::Fast, {}), (std::vector<std::string>{"claude", "codex"}));
    settings.map.erase("std");
    EXPECT_TRUE(tier_candidates(settings, Tier::Std, {"claude"}).empty());
    settings.map.clear();
    EXPECT_TRUE(tier_candidates(settings, Tier::Deep, {"claude"}).empty());
}

TEST(RoutingPreviewArgv, LaysTheOverridesOverACopyOfTheValues)
{
    const Json values = {{"model", "sonnet"}, {"verbose", true}};
    const auto routed = preview_argv("claude", &values, Json{{"model", "opus"}, {"effort", "high"}});
    ASSERT_TRUE(routed.has_value()) << routed.error().text;
    EXPECT_EQ(*routed, (std::vector<std::string>{"claude", "--model", "opus", "--effort", "high", "--verbose"}));
    const auto baseline = preview_argv("claude", &values, Json::object());
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(*baseline, (std::vector<std::string>{"claude", "--model", "sonnet", "--verbose"}));
    EXPECT_EQ(values["model"], "sonnet");
    const auto bare = preview_argv("codex", nullptr, Json::object());
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, (std::vector<std::string>{"codex"}));

    const auto unknown = preview_argv("gemini", nullptr, Json::object());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text, "provider inconnu : gemini");
}
