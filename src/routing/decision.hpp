// The routing decision of one agent launch: which tier the task gets and which model and
// reasoning effort the provider is started with, explained in one line. The decision is a value
// computed from copies; it changes no store. This build settles the tier from an explicit tier
// or the settings' default tier; the tags and the word heuristic of the brief are not read yet.
// Depends on core and routing/routing_settings, routing/quota.
#pragma once

#include "core/json.hpp"
#include "routing/quota.hpp"
#include "routing/routing_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tbk::routing {

/// Where the tier of a decision, or the lack of routing, came from.
enum class RoutingSource { Pinned, Tag, Heuristic, Default, Off };

std::string_view source_name(RoutingSource source);

/// The outcome of routing one launch. Members are named as their JSON keys.
struct RoutingDecision {
    std::string provider;          ///< The provider the decision settles on.
    std::string requestedProvider; ///< The provider the caller asked for.
    std::optional<Tier> tier;
    RoutingSource source = RoutingSource::Off;
    /// "model" and "effort" to lay over the provider's option values, each only when the tier
    /// map gives a non-blank text.
    Json overrides = Json::object();
    bool mappingEmpty = false;
    bool llmUseful = false;
    std::string reason;
};

/// The decision with its keys in declared order; absent members are left out.
Json encode(const RoutingDecision& decision);

/// Whether the option values hold "modelPinned" with the JSON value true.
bool is_model_pinned(const Json* option_values);

/// Whether the mapping gives neither a model nor an effort that is non-blank after trimming.
bool mapping_is_empty(const TierMapping& mapping);

/// Routes a launch of `provider` (whose option values are `option_values`, null when it has
/// none) under `settings`. Off when routing is disabled; pinned when the values pin the model;
/// otherwise the tier is `explicit_tier`, else the default tier, and the tier map gives the
/// overrides. `quota`, `brief`, `deferrable` and `now_seconds` are taken for the quota and brief
/// rules, which this build does not apply. Never fails. Pure.
RoutingDecision decide(const RoutingSettings& settings, const Json* option_values, const QuotaStore& quota,
                       const std::string& provider, const std::optional<std::string>& brief,
                       std::optional<Tier> explicit_tier, bool deferrable, std::uint64_t now_seconds);

} // namespace tbk::routing
