// Routing questions that launch nothing, on a fixed clock: the pick across providers (the tier
// loop with its downgrades, hot against fit providers, every provider exhausted or pinned, quotas
// off, the preferred order, the tier map's overrides) and the preview of one provider's
// launch-time decision, each with its command lines.
#include "routing/routing.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tbk;
using namespace tbk::routing;

namespace {

constexpr std::uint64_t picked_at = 1'700'000'000;

/// A live window opened a minute before the pick, with `launches` counted. With the default
/// budget (200) and reserve (15 %): 100 launches are warm, 136 hot, 170 exhausted.
ProviderQuota pick_window(std::uint32_t launches)
{
    return ProviderQuota{.windowStart = picked_at - 60, .launches = launches, .limitHit = false};
}

TierMapping pick_mapping(std::string model, std::string effort)
{
    return TierMapping{.model = std::move(model), .effort = std::move(effort), .enabled = std::nullopt};
}

struct PickCase {
    std::string name;
    std::function<void(RoutingSettings&, QuotaStore&, std::map<std::string, Json>&)> arrange;
    std::vector<std::string> preferred;
    std::optional<std::string> brief;
    std::optional<Tier> tier;
    /// The encoded decision, or "null" when nothing can be picked.
    std::string decision;
};

void PrintTo(const PickCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingPick : public ::testing::TestWithParam<PickCase> {};

} // namespace

TEST_P(RoutingPick, FollowsTheTierLoop)
{
    const auto& c = GetParam();
    RoutingSettings settings;
    QuotaStore quota;
    std::map<std::string, Json> values;
    if (c.arrange) c.arrange(settings, quota, values);
    const auto picked = pick_route(settings, values, quota, c.preferred, c.brief, c.tier, picked_at);
    EXPECT_EQ(picked ? encode(picked->decision).dump() : std::string("null"), c.decision);
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingPick, ::testing::ValuesIn(std::vector<PickCase>{
    {"NoTierWithoutDefault", nullptr, {}, std::nullopt, std::nullopt, "null"},
    {"BlankBriefWithoutDefault", nullptr, {}, "   ", std::nullopt, "null"},
    {"DefaultTierForABlankBrief",
     [](RoutingSettings& s, QuotaStore&, auto&) { s.defaultTier = Tier::Fast; }, {}, "", std::nullopt,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"default","overrides":{"model":"haiku","effort":"low"},"mappingEmpty":false,"llmUseful":true,"quotaStatus":"ok","reason":"pick claude tier fast (default)"})j"},
    {"FirstFitCandidate", nullptr, {}, "#deep refactor", std::nullopt,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick claude tier deep (tag)"})j"},
    // The master switch does not matter to a pick.
    {"RoutingSwitchedOff", [](RoutingSettings& s, QuotaStore&, auto&) { s.enabled = false; }, {}, std::nullopt, Tier::Std,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"std","source":"tag","overrides":{"model":"sonnet","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick claude tier std (tag)"})j"},
    // A warm provider is fit; a hot one gives way to a later ok one, and is taken when the
    // others are exhausted.
    {"WarmIsFit", [](RoutingSettings&, QuotaStore& q, auto&) { q.providers["claude"] = pick_window(100); }, {},
     std::nullopt, Tier::Std,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"std","source":"tag","overrides":{"model":"sonnet","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"warm","reason":"pick claude tier std (tag)"})j"},
    {"HotGivesWayToOk", [](RoutingSettings&, QuotaStore& q, auto&) { q.providers["claude"] = pick_window(136); }, {},
     std::nullopt, Tier::Std,
     R"j({"provider":"codex","requestedProvider":"codex","tier":"std","source":"tag","overrides":{"model":"gpt-5.6-terra","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick codex tier std (tag)"})j"},
    {"HotBeatsExhausted",
     [](RoutingSettings&, QuotaStore& q, auto&) {
         q.providers["claude"] = pick_window(170);
         q.providers["codex"] = pick_window(136);
     },
     {}, std::nullopt, Tier::Std,
     R"j({"provider":"codex","requestedProvider":"codex","tier":"std","source":"tag","overrides":{"model":"gpt-5.6-terra","effort":"medium"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"hot","reason":"pick codex tier std (tag)"})j"},
    // Deep's candidates are all exhausted, std offers one more that is warm: one step down,
    // whether deep was asked for or inferred from the brief.
    {"DowngradeFromRequestedDeep",
     [](RoutingSettings& s, QuotaStore& q, auto&) {
         q.providers["claude"] = pick_window(170);
         q.providers["codex"] = pick_window(200);
         q.providers["kimi"] = pick_window(100);
         s.map["std"]["kimi"] = pick_mapping("k2", "");
     },
     {}, std::nullopt, Tier::Deep,
     R"j({"provider":"kimi","requestedProvider":"kimi","tier":"std","source":"tag","overrides":{"model":"k2"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"warm","downgradedFrom":"deep","reason":"pick kimi tier std (tag)"})j"},
    {"DowngradeFromInferredDeep",
     [](RoutingSettings& s, QuotaStore& q, auto&) {
         q.providers["claude"] = pick_window(170);
         q.providers["codex"] = pick_window(200);
         q.providers["kimi"] = pick_window(100);
         s.map["std"]["kimi"] = pick_mapping("k2", "");
     },
     {}, "#deep", std::nullopt,
     R"j({"provider":"kimi","requestedProvider":"kimi","tier":"std","source":"tag","overrides":{"model":"k2"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"warm","downgradedFrom":"deep","reason":"pick kimi tier std (tag)"})j"},
    {"TwoStepsDown",
     [](RoutingSettings& s, QuotaStore& q, auto&) {
         q.providers["claude"] = pick_window(170);
         q.providers["codex"] = pick_window(170);
         s.map["fast"]["vibe"] = pick_mapping("", "");
         s.map["fast"]["vibe"].enabled = true;
     },
     {}, std::nullopt, Tier::Deep,
     R"j({"provider":"vibe","requestedProvider":"vibe","tier":"fast","source":"tag","overrides":{},"mappingEmpty":true,"llmUseful":false,"quotaStatus":"ok","downgradedFrom":"deep","reason":"pick vibe tier fast (tag)"})j"},
    // Nothing fit anywhere: the cheapest tier's first candidate, as it is.
    {"EverythingExhausted",
     [](RoutingSettings&, QuotaStore& q, auto&) {
         q.providers["claude"] = pick_window(170);
         q.providers["codex"] = ProviderQuota{.windowStart = picked_at - 60, .launches = 0, .limitHit = true};
     },
     {}, std::nullopt, Tier::Deep,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"tag","overrides":{},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"exhausted","reason":"pick: quotas épuisés, lancement au tier minimal"})j"},
    {"QuotaOffTakesTheFirst",
     [](RoutingSettings& s, QuotaStore& q, auto&) {
         s.quota.enabled = false;
         q.providers["claude"] = pick_window(200);
     },
     {}, std::nullopt, Tier::Deep,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus","effort":"high"},"mappingEmpty":false,"llmUseful":false,"reason":"pick claude tier deep (tag)"})j"},
    // A pinned model keeps a provider out; every candidate pinned gives nothing, even when a
    // lower tier has a free provider.
    {"PinnedSkipped",
     [](RoutingSettings&, QuotaStore&, auto& v) { v["claude"] = Json{{"modelPinned", true}}; }, {}, std::nullopt,
     Tier::Fast,
     R"j({"provider":"codex","requestedProvider":"codex","tier":"fast","source":"tag","overrides":{"model":"gpt-5.6-luna","effort":"low"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick codex tier fast (tag)"})j"},
    {"AllPinned",
     [](RoutingSettings& s, QuotaStore&, auto& v) {
         v["claude"] = Json{{"modelPinned", true}};
         v["codex"] = Json{{"modelPinned", true}};
         s.map["fast"]["kimi"] = pick_mapping("k2", "");
     },
     {}, std::nullopt, Tier::Deep, "null"},
    {"TierWithoutCandidates", [](RoutingSettings& s, QuotaStore&, auto&) { s.map.erase("deep"); }, {}, std::nullopt,
     Tier::Deep, "null"},
    // Learned preferences come before the quota alternates.
    {"PreferredFirst",
     [](RoutingSettings& s, QuotaStore&, auto&) {
         s.quota.alternates = {"kimi"};
         s.map["deep"]["kimi"] = pick_mapping("k2", "");
     },
     {"codex"}, std::nullopt, Tier::Deep,
     R"j({"provider":"codex","requestedProvider":"codex","tier":"deep","source":"tag","overrides":{"model":"gpt-5.6-sol","effort":"high"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick codex tier deep (tag)"})j"},
    {"AlternatesBeforeTheRest",
     [](RoutingSettings& s, QuotaStore&, auto&) {
         s.quota.alternates = {"kimi"};
         s.map["deep"]["kimi"] = pick_mapping("k2", "");
     },
     {"opencode"}, std::nullopt, Tier::Deep,
     R"j({"provider":"kimi","requestedProvider":"kimi","tier":"deep","source":"tag","overrides":{"model":"k2"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick kimi tier deep (tag)"})j"},
    {"ModelTrimmedEffortBlank",
     [](RoutingSettings& s, QuotaStore&, auto&) { s.map["deep"]["claude"] = pick_mapping("  opus ", ""); }, {},
     std::nullopt, Tier::Deep,
     R"j({"provider":"claude","requestedProvider":"claude","tier":"deep","source":"tag","overrides":{"model":"opus"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick claude tier deep (tag)"})j"},
    {"HeuristicSource", [](RoutingSettings&, QuotaStore& q, auto&) { q.providers["claude"] = pick_window(170); }, {},
     "rename the variable", std::nullopt,
     R"j({"provider":"codex","requestedProvider":"codex","tier":"fast","source":"heuristic","overrides":{"model":"gpt-5.6-luna","effort":"low"},"mappingEmpty":false,"llmUseful":false,"quotaStatus":"ok","reason":"pick codex tier fast (heuristic)"})j"},
}), [](const auto& info) { return info.param.name; });

TEST(RoutingPickPreview, GivesTheCommandLinesTheScoreAndTheCandidates)
{
    RoutingSettings settings;
    settings.quota.alternates = {"kimi"};
    settings.map["std"]["kimi"] = TierMapping{.model = "k2", .effort = std::nullopt, .enabled = std::nullopt};
    QuotaStore quota;
    quota.providers["claude"] = pick_window(170);
    quota.providers["codex"] = pick_window(170);
    const std::map<std::string, Json> values = {{"claude", Json{{"verbose", true}}}, {"codex", Json{{"modelPinned", true}}}};

    const auto picked = pick_route(settings, values, quota, {"claude"}, "#deep review the design", std::nullopt, picked_at);
    ASSERT_TRUE(picked.has_value());
    const auto encoded = encode(*picked);
    // Claude's deep and std windows are the same one: the loop lands on kimi at std.
    EXPECT_EQ(encoded["decision"]["provider"], "kimi");
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"decision", "heuristic", "heuristicTier", "argv", "argvBaseline", "candidates"}));
    EXPECT_EQ(encoded["argv"], (Json{"kimi", "--model", "k2"}));
    EXPECT_EQ(encoded["argvBaseline"], (Json{"kimi"}));
    // Candidates of the final tier, pinned and exhausted providers included.
    EXPECT_EQ(encoded["candidates"], (Json{"claude", "kimi", "codex"}));
    EXPECT_EQ(picked->heuristic, score_heuristic("#deep review the design", settings));
    EXPECT_EQ(picked->heuristicTier, heuristic_tier(picked->heuristic.score, settings.heuristic.thresholds));

    // The chosen provider's own option values are in both command lines.
    const auto claude = pick_route(settings, values, QuotaStore{}, {}, std::nullopt, Tier::Deep, picked_at);
    ASSERT_TRUE(claude.has_value());
    EXPECT_EQ(claude->argv, (std::vector<std::string>{"claude", "--model", "opus", "--effort", "high", "--verbose"}));
    EXPECT_EQ(claude->argvBaseline, (std::vector<std::string>{"claude", "--verbose"}));

    // A provider without a program: why, and no command line.
    settings.map["deep"] = {{"gemini", TierMapping{.model = "pro", .effort = std::nullopt, .enabled = std::nullopt}}};
    const auto unknown = pick_route(settings, values, QuotaStore{}, {}, std::nullopt, Tier::Deep, picked_at);
    ASSERT_TRUE(unknown.has_value());
    const auto unknown_encoded = encode(*unknown);
    EXPECT_EQ(unknown_encoded["argvError"], "provider inconnu : gemini");
    EXPECT_FALSE(unknown_encoded.contains("argv"));
    EXPECT_FALSE(unknown_encoded.contains("argvBaseline"));
}

TEST(RoutingPickPreview, HeuristicTierIgnoresTheLayerSwitches)
{
    RoutingSettings settings;
    settings.layers.heuristic = false;
    settings.defaultTier = Tier::Std;
    const std::string brief = "rename the variable and fix a typo";
    const auto picked = pick_route(settings, {}, QuotaStore{}, {}, brief, std::nullopt, picked_at);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->decision.tier, Tier::Std);
    EXPECT_EQ(picked->heuristicTier, Tier::Fast);
}

TEST(RoutingPreviewRoute, ShowsTheLaunchDecisionOfOneProvider)
{
    RoutingSettings settings;
    settings.quota.alternates = {"codex"};
    QuotaStore quota;
    quota.providers["claude"] = pick_window(170);
    const Json values = {{"verbose", true}};

    // The quota moves the launch: the routed line starts codex, the baseline the requested claude.
    const auto moved = preview_route(settings, &values, quota, "claude", std::nullopt, Tier::Deep, false, picked_at);
    EXPECT_EQ(moved.decision.provider, "codex");
    EXPECT_EQ(moved.decision.requestedProvider, "claude");
    ASSERT_TRUE(moved.argv && moved.argvBaseline);
    EXPECT_EQ(moved.argv->front(), "codex");
    EXPECT_EQ(*moved.argvBaseline, (std::vector<std::string>{"claude", "--verbose"}));
    EXPECT_TRUE(moved.candidates.empty());
    EXPECT_EQ(encode(moved)["candidates"], Json::array());

    // Routing off: the decision says so and both lines are the provider's own.
    settings.enabled = false;
    const auto off = preview_route(settings, &values, quota, "claude", "#deep", std::nullopt, false, picked_at);
    EXPECT_EQ(encode(off.decision)["source"], "off");
    EXPECT_EQ(off.argv, off.argvBaseline);
    EXPECT_EQ(off.argv, (std::vector<std::string>{"claude", "--verbose"}));

    // Deferrable work waits instead of being downgraded.
    settings.enabled = true;
    settings.quota.alternates.clear();
    const auto deferred = preview_route(settings, nullptr, quota, "claude", std::nullopt, Tier::Deep, true, picked_at);
    EXPECT_EQ(encode(deferred.decision)["deferred"], "quota_reserved");

    const auto unknown = preview_route(settings, nullptr, QuotaStore{}, "gemini", "#fast", std::nullopt, false, picked_at);
    const auto encoded = encode(unknown);
    EXPECT_EQ(encoded["argvError"], "provider inconnu : gemini");
    EXPECT_FALSE(encoded.contains("argv"));
    EXPECT_FALSE(encoded.contains("argvBaseline"));
}
