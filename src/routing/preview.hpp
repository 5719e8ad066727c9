// What routing would do, without launching anything: the pick of a provider, tier and model for
// a task brief across every provider (under the quotas, the project's preferred providers and its
// fallbacks), and the preview of the launch-time decision for one given provider, each with the
// agent command line it would produce. Pure functions of copies of the stores; nothing is counted
// or saved. Depends on core, terminals (the command line) and routing/decision.
#pragma once

#include "core/json.hpp"
#include "routing/decision.hpp"
#include "routing/quota.hpp"
#include "routing/routing_settings.hpp"
#include "routing/tier_inference.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tbk::routing {

/// A routing answer for the page. Members are named as their JSON keys.
struct RoutingPreview {
    RoutingDecision decision;
    HeuristicScore heuristic;  ///< The brief's word score (an empty brief when none is given).
    Tier heuristicTier = Tier::Std; ///< The tier that score alone gives, whatever the layer switches.
    std::optional<std::vector<std::string>> argv;         ///< The command line with the decision's overrides.
    std::optional<std::vector<std::string>> argvBaseline; ///< The same without them.
    std::optional<std::string> argvError;                 ///< Why no command line could be built.
    std::vector<std::string> candidates;                  ///< Providers the page may offer as second opinions.
};

/// Keys in declaration order; absent members are left out.
Json encode(const RoutingPreview& preview);

/// The reason of a pick that found every candidate of every tier exhausted.
inline constexpr std::string_view pick_exhausted_reason = "pick: quotas épuisés, lancement au tier minimal";

/// Chooses a provider for `brief` across every provider the tier map enables: the inferred (or
/// requested) tier's candidates, `preferred` first, without the ones whose option values pin the
/// model; with quotas on, the first ok or warm one, else the first hot one, else the same one
/// tier lower, down to fast where the first candidate is taken anyway. Nothing when no tier is
/// inferred, a tier has no candidate or every candidate is pinned. `provider_values` maps a
/// provider id to its option values. Ignores the routing master switch. Pure.
std::optional<RoutingPreview> pick_route(const RoutingSettings& settings,
                                         const std::map<std::string, Json>& provider_values, const QuotaStore& quota,
                                         const std::vector<std::string>& preferred,
                                         const std::optional<std::string>& brief, std::optional<Tier> requested_tier,
                                         std::uint64_t now_seconds);

/// The launch-time decision for `provider` (whose option values are `option_values`, null for
/// none) with the command line it would give and the one it would have given without routing.
/// No candidates. Pure.
RoutingPreview preview_route(const RoutingSettings& settings, const Json* option_values, const QuotaStore& quota,
                             const std::string& provider, const std::optional<std::string>& brief,
                             std::optional<Tier> requested_tier, bool deferrable, std::uint64_t now_seconds);

} // namespace tbk::routing
