// The routing decision of one agent launch: which tier the task gets, which provider takes it
// (the requested one, or an alternate when its quota runs low), and which model and reasoning
// effort that provider is started with, explained in one French line. The decision is a value
// computed from copies; it changes no store.
// Depends on core, terminals (the launch's command line) and routing/routing_settings, routing/quota,
// routing/tier_inference.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "routing/quota.hpp"
#include "routing/routing_settings.hpp"
#include "routing/tier_inference.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tbk::routing {

/// Why a launch should wait.
enum class DeferReason {
    QuotaReserved, ///< "quota_reserved": the quota is exhausted, no alternate is free, the work can wait.
};

/// The outcome of routing one launch. Members are named as their JSON keys.
struct RoutingDecision {
    std::string provider;          ///< The provider the decision settles on.
    std::string requestedProvider; ///< The provider the caller asked for.
    std::optional<Tier> tier;      ///< The final tier, after any quota downgrade.
    RoutingSource source = RoutingSource::Off;
    /// "model" and "effort" to lay over the provider's option values, each only when the tier
    /// map gives a non-blank text for the final tier and provider.
    Json overrides = Json::object();
    std::optional<DeferReason> deferred;
    bool mappingEmpty = false;
    bool llmUseful = false;
    std::optional<QuotaStatus> quotaStatus; ///< The requested provider's, when quotas were consulted.
    std::optional<Tier> downgradedFrom;     ///< The tier before a quota downgrade.
    std::string reason;
};

/// The decision with its keys in declared order; absent members are left out.
Json encode(const RoutingDecision& decision);

/// Whether the option values hold "modelPinned" with the JSON value true (the text "true" does
/// not pin).
bool is_model_pinned(const Json* option_values);

/// Whether the mapping gives neither a model nor an effort that is non-blank after trimming.
bool mapping_is_empty(const TierMapping& mapping);

/// Sets the decision's `overrides` (the trimmed non-blank model and effort) and `mappingEmpty`
/// from the tier map's entry of (`tier`, `provider`). Pure.
void apply_tier_mapping(const RoutingSettings& settings, Tier tier, const std::string& provider,
                        RoutingDecision& decision);

/// Routes a launch of `provider` (whose option values are `option_values`, null when it has
/// none) under `settings`: off when routing is disabled, pinned when the values pin the model,
/// otherwise the inferred tier, moved to the first fit alternate, downgraded or deferred by the
/// quota status at `now_seconds` when quotas are on, and the tier map's overrides for the final
/// tier and provider. Never fails; changes nothing. Pure.
RoutingDecision decide(const RoutingSettings& settings, const Json* option_values, const QuotaStore& quota,
                       const std::string& provider, const std::optional<std::string>& brief,
                       std::optional<Tier> explicit_tier, bool deferrable, std::uint64_t now_seconds);

/// The providers that may take `tier`, best first: those of `preferred`, then of the quota
/// alternates, then the other eligible ones by byte order. A pair is eligible when its `enabled`
/// is true, or absent with a non-blank model or effort. Pure.
std::vector<std::string> tier_candidates(const RoutingSettings& settings, Tier tier,
                                         const std::vector<std::string>& preferred);

/// The arguments a launch of `provider` would get (program, then option flags; no conversation
/// and no resume), with `overrides` laid over a copy of its option values (null for none). The
/// environment pairs the options ask for are left out. The error is the unknown-provider text.
/// Pure.
Result<std::vector<std::string>> preview_argv(const std::string& provider, const Json* option_values,
                                              const Json& overrides);

} // namespace tbk::routing
