#include "routing/preview.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tbk::routing {

namespace {

const Json* values_of(const std::map<std::string, Json>& provider_values, const std::string& provider)
{
    const auto found = provider_values.find(provider);
    return found == provider_values.end() ? nullptr : &found->second;
}

Tier one_tier_down(Tier tier)
{
    return tier == Tier::Deep ? Tier::Std : Tier::Fast;
}

/// The word score of the brief and the tier it gives alone.
void score_brief(const RoutingSettings& settings, const std::optional<std::string>& brief, RoutingPreview& preview)
{
    preview.heuristic = score_heuristic(brief ? std::string_view(*brief) : std::string_view(), settings);
    preview.heuristicTier = heuristic_tier(preview.heuristic.score, settings.heuristic.thresholds);
}

} // namespace

Json encode(const RoutingPreview& preview)
{
    Json object = Json::object();
    object["decision"] = encode(preview.decision);
    object["heuristic"] = encode(preview.heuristic);
    object["heuristicTier"] = tier_name(preview.heuristicTier);
    if (preview.argv) object["argv"] = tbk::encode(*preview.argv);
    if (preview.argvBaseline) object["argvBaseline"] = tbk::encode(*preview.argvBaseline);
    if (preview.argvError) object["argvError"] = *preview.argvError;
    object["candidates"] = tbk::encode(preview.candidates);
    return object;
}

std::optional<RoutingPreview> pick_route(const RoutingSettings& settings,
                                         const std::map<std::string, Json>& provider_values, const QuotaStore& quota,
                                         const std::vector<std::string>& preferred,
                                         const std::optional<std::string>& brief, std::optional<Tier> requested_tier,
                                         std::uint64_t now_seconds)
{
    const auto inferred = infer_tier(settings, brief, requested_tier);
    if (!inferred.tier) return std::nullopt;
    const Tier first_tier = *inferred.tier;
    Tier tier = first_tier;

    RoutingDecision decision;
    decision.source = inferred.source;
    decision.llmUseful = inferred.llmUseful;
    std::optional<std::string> chosen;
    for (;;) {
        auto candidates = tier_candidates(settings, tier, preferred);
        std::erase_if(candidates, [&](const std::string& id) { return is_model_pinned(values_of(provider_values, id)); });
        if (candidates.empty()) return std::nullopt;
        if (!settings.quota.enabled) {
            chosen = candidates.front();
            break;
        }
        const auto status_of = [&](const std::string& id) { return quota_status(quota, id, settings.quota, now_seconds); };
        auto found = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& id) {
            const auto status = status_of(id);
            return status == QuotaStatus::Ok || status == QuotaStatus::Warm;
        });
        if (found == candidates.end())
            found = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const std::string& id) { return status_of(id) == QuotaStatus::Hot; });
        if (found != candidates.end()) {
            chosen = *found;
            decision.quotaStatus = status_of(*found);
            break;
        }
        if (tier == Tier::Fast) {
            // Every provider of every tier is out: launch anyway, at the cheapest tier, as is.
            decision.provider = candidates.front();
            decision.tier = tier;
            decision.overrides = Json::object();
            decision.mappingEmpty = false;
            decision.quotaStatus = QuotaStatus::Exhausted;
            decision.reason = std::string(pick_exhausted_reason);
            break;
        }
        tier = one_tier_down(tier);
    }
    if (chosen) {
        decision.provider = *chosen;
        decision.tier = tier;
        apply_tier_mapping(settings, tier, *chosen, decision);
        if (tier != first_tier) decision.downgradedFrom = first_tier;
        decision.reason = fmt::format("pick {} tier {} ({})", *chosen, tier_name(tier), source_name(decision.source));
    }
    decision.requestedProvider = decision.provider;

    RoutingPreview preview;
    score_brief(settings, brief, preview);
    const Json* values = values_of(provider_values, decision.provider);
    if (auto argv = preview_argv(decision.provider, values, decision.overrides)) {
        preview.argv = std::move(*argv);
        if (auto baseline = preview_argv(decision.provider, values, Json::object())) preview.argvBaseline = std::move(*baseline);
    } else {
        preview.argvError = argv.error().text;
    }
    preview.candidates = tier_candidates(settings, tier, preferred);
    preview.decision = std::move(decision);
    return preview;
}

RoutingPreview preview_route(const RoutingSettings& settings, const Json* option_values, const QuotaStore& quota,
                             const std::string& provider, const std::optional<std::string>& brief,
                             std::optional<Tier> requested_tier, bool deferrable, std::uint64_t now_seconds)
{
    RoutingPreview preview;
    preview.decision = decide(settings, option_values, quota, provider, brief, requested_tier, deferrable, now_seconds);
    score_brief(settings, brief, preview);
    if (auto argv = preview_argv(preview.decision.provider, option_values, preview.decision.overrides)) {
        preview.argv = std::move(*argv);
        if (auto baseline = preview_argv(provider, option_values, Json::object())) preview.argvBaseline = std::move(*baseline);
    } else {
        preview.argvError = argv.error().text;
    }
    return preview;
}

} // namespace tbk::routing
