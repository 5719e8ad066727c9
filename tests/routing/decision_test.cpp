// The routing decision of a launch: off, pinned, no tier, and the tier map's overrides.
#include "routing/decision.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::routing;

TEST(RoutingDecide, FixedDecisionsAndTierMapOverrides)
{
    const QuotaStore quota;
    RoutingSettings off;
    off.enabled = false;
    const Json pinned = {{"modelPinned", true}};
    const Json pinned_text = {{"modelPinned", "true"}};
    RoutingSettings deep;
    deep.defaultTier = Tier::Deep;
    RoutingSettings blank_map;
    blank_map.defaultTier = Tier::Fast;
    blank_map.map["fast"]["claude"] = TierMapping{std::string("  "), std::string(" low "), std::nullopt};

    struct Case {
        std::string name;
        const RoutingSettings* settings;
        const Json* values;
        std::optional<Tier> tier;
        std::string provider;
        std::string expected; // the encoded decision
    };
    const RoutingSettings defaults;
    const std::vector<Case> cases = {
        {"Off", &off, &pinned, Tier::Deep, "claude",
         R"J({"provider":"claude","requestedProvider":"claude","source":"off","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"routage désactivé"})J"},
        {"Pinned", &deep, &pinned, std::nullopt, "claude",
         R"J({"provider":"claude","requestedProvider":"claude","source":"pinned","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"modèle épinglé"})J"},
        {"NoTier", &defaults, &pinned_text, std::nullopt, "claude",
         R"J({"provider":"claude","requestedProvider":"claude","source":"default","overrides":{},"mappingEmpty":false,"llmUseful":false,"reason":"aucun tier déduit"})J"},
        {"DefaultTier", &deep, nullptr, std::nullopt, "codex",
         R"J({"provider":"codex","requestedProvider":"codex","tier":"deep","source":"default","overrides":{"model":"gpt-5.6-sol","effort":"high"},"mappingEmpty":false,"llmUseful":true,"reason":"tier deep (default)"})J"},
        {"ExplicitTier", &defaults, nullptr, Tier::Fast, "claude",
         R"J({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"tag","overrides":{"model":"haiku","effort":"low"},"mappingEmpty":false,"llmUseful":false,"reason":"tier fast (tag)"})J"},
        {"NoEntry", &deep, nullptr, std::nullopt, "kimi",
         R"J({"provider":"kimi","requestedProvider":"kimi","tier":"deep","source":"default","overrides":{},"mappingEmpty":true,"llmUseful":true,"reason":"tier deep (default) — table vide, défaut du compte conservé"})J"},
        {"BlankModelTrimmedEffort", &blank_map, nullptr, std::nullopt, "claude",
         R"J({"provider":"claude","requestedProvider":"claude","tier":"fast","source":"default","overrides":{"effort":"low"},"mappingEmpty":false,"llmUseful":true,"reason":"tier fast (default)"})J"},
    };
    for (const auto& item : cases) {
        const auto decision = decide(*item.settings, item.values, quota, item.provider, std::nullopt, item.tier, false, 1000);
        EXPECT_EQ(encode(decision).dump(), item.expected) << item.name;
    }
}
