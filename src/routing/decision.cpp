#include "routing/decision.hpp"

#include "core/text.hpp"
#include "terminals/agent_command.hpp"
#include "terminals/provider_spec.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tbk::routing {

namespace {

bool blank_text(const std::optional<std::string>& text)
{
    return !text || trim_white_space(*text).empty();
}

/// The decision of a launch that routing leaves alone: no tier, no overrides, no quota.
RoutingDecision fixed_decision(const std::string& provider, RoutingSource source, std::string reason)
{
    RoutingDecision decision;
    decision.provider = provider;
    decision.requestedProvider = provider;
    decision.source = source;
    decision.reason = std::move(reason);
    return decision;
}

/// The tier map's entry of (`tier`, `provider`), if any. Only the three tier names are looked up.
const TierMapping* mapping_of(const RoutingSettings& settings, Tier tier, const std::string& provider)
{
    const auto row = settings.map.find(std::string(tier_name(tier)));
    if (row == settings.map.end()) return nullptr;
    const auto entry = row->second.find(provider);
    return entry == row->second.end() ? nullptr : &entry->second;
}

bool fit_for_launches(QuotaStatus status)
{
    return status == QuotaStatus::Ok || status == QuotaStatus::Warm;
}

Tier one_step_down(Tier tier)
{
    return tier == Tier::Deep ? Tier::Std : Tier::Fast;
}

bool eligible(const TierMapping& mapping)
{
    if (mapping.enabled) return *mapping.enabled;
    return !mapping_is_empty(mapping);
}

} // namespace

Json encode(const RoutingDecision& decision)
{
    Json object = Json::object();
    object["provider"] = decision.provider;
    object["requestedProvider"] = decision.requestedProvider;
    if (decision.tier) object["tier"] = tier_name(*decision.tier);
    object["source"] = source_name(decision.source);
    object["overrides"] = decision.overrides;
    if (decision.deferred) object["deferred"] = "quota_reserved";
    object["mappingEmpty"] = decision.mappingEmpty;
    object["llmUseful"] = decision.llmUseful;
    if (decision.quotaStatus) object["quotaStatus"] = quota_status_name(*decision.quotaStatus);
    if (decision.downgradedFrom) object["downgradedFrom"] = tier_name(*decision.downgradedFrom);
    object["reason"] = decision.reason;
    return object;
}

bool is_model_pinned(const Json* option_values)
{
    if (!option_values || !option_values->is_object()) return false;
    const auto found = option_values->find("modelPinned");
    return found != option_values->end() && found->is_boolean() && found->get<bool>();
}

bool mapping_is_empty(const TierMapping& mapping)
{
    return blank_text(mapping.model) && blank_text(mapping.effort);
}

void apply_tier_mapping(const RoutingSettings& settings, Tier tier, const std::string& provider,
                        RoutingDecision& decision)
{
    // The entry's `enabled` is not consulted here: it only decides who is offered a tier.
    const auto* mapping = mapping_of(settings, tier, provider);
    decision.overrides = Json::object();
    if (mapping) {
        if (!blank_text(mapping->model)) decision.overrides["model"] = std::string(trim_white_space(*mapping->model));
        if (!blank_text(mapping->effort))
            decision.overrides["effort"] = std::string(trim_white_space(*mapping->effort));
    }
    decision.mappingEmpty = !mapping || mapping_is_empty(*mapping);
}

RoutingDecision decide(const RoutingSettings& settings, const Json* option_values, const QuotaStore& quota,
                       const std::string& provider, const std::optional<std::string>& brief,
                       std::optional<Tier> explicit_tier, bool deferrable, std::uint64_t now_seconds)
{
    if (!settings.enabled) return fixed_decision(provider, RoutingSource::Off, "routage désactivé");
    if (is_model_pinned(option_values)) return fixed_decision(provider, RoutingSource::Pinned, "modèle épinglé");
    const auto inferred = infer_tier(settings, brief, explicit_tier);
    if (!inferred.tier) return fixed_decision(provider, RoutingSource::Default, "aucun tier déduit");

    RoutingDecision decision;
    decision.provider = provider;
    decision.requestedProvider = provider;
    decision.tier = inferred.tier;
    decision.source = inferred.source;
    decision.llmUseful = inferred.llmUseful;
    std::string note;
    if (settings.quota.enabled) {
        const auto status = quota_status(quota, provider, settings.quota, now_seconds);
        decision.quotaStatus = status;
        if (!fit_for_launches(status)) {
            const auto alternate = std::find_if(
                settings.quota.alternates.begin(), settings.quota.alternates.end(), [&](const std::string& candidate) {
                    return candidate != provider
                        && fit_for_launches(quota_status(quota, candidate, settings.quota, now_seconds));
                });
            if (alternate != settings.quota.alternates.end()) {
                decision.provider = *alternate;
                note = fmt::format("quota {} {} → bascule sur {}", provider, quota_status_name(status), *alternate);
            } else if (status == QuotaStatus::Exhausted && deferrable) {
                decision.deferred = DeferReason::QuotaReserved;
                note = fmt::format("quota {} épuisé → unité garée", provider);
            } else if (status == QuotaStatus::Exhausted) {
                decision.downgradedFrom = decision.tier;
                decision.tier = one_step_down(*decision.tier);
                note = fmt::format("quota {} épuisé → tier {} au lieu de {}", provider, tier_name(*decision.tier),
                                   tier_name(*decision.downgradedFrom));
            } else {
                note = fmt::format("quota {} tendu, tier conservé", provider);
            }
        }
    }

    apply_tier_mapping(settings, *decision.tier, decision.provider, decision);
    decision.reason = fmt::format("tier {} ({})", tier_name(*decision.tier), source_name(decision.source));
    if (decision.mappingEmpty) decision.reason += " — table vide, défaut du compte conservé";
    if (!note.empty()) decision.reason += " · " + note;
    return decision;
}

std::vector<std::string> tier_candidates(const RoutingSettings& settings, Tier tier,
                                         const std::vector<std::string>& preferred)
{
    const auto row = settings.map.find(std::string(tier_name(tier)));
    if (row == settings.map.end()) return {};
    // The map's keys are ordered byte by byte already.
    std::vector<std::string> eligible_providers;
    for (const auto& [provider, mapping] : row->second)
        if (eligible(mapping)) eligible_providers.push_back(provider);

    std::vector<std::string> candidates;
    const auto offer = [&](const std::string& provider) {
        const bool is_eligible
            = std::find(eligible_providers.begin(), eligible_providers.end(), provider) != eligible_providers.end();
        if (is_eligible && std::find(candidates.begin(), candidates.end(), provider) == candidates.end())
            candidates.push_back(provider);
    };
    for (const auto& provider : preferred) offer(provider);
    for (const auto& provider : settings.quota.alternates) offer(provider);
    for (const auto& provider : eligible_providers) offer(provider);
    return candidates;
}

Result<std::vector<std::string>> preview_argv(const std::string& provider, const Json* option_values,
                                              const Json& overrides)
{
    auto arguments = TRY(scheduler::agent_launch_argv(provider, std::nullopt, false));
    Json values = option_values && option_values->is_object() ? *option_values : Json::object();
    if (overrides.is_object())
        for (const auto& [key, value] : overrides.items()) values[key] = value;
    std::vector<provider_spec::EnvPair> dropped_environment;
    provider_spec::build_option_args(provider, values, arguments, dropped_environment);
    return arguments;
}

} // namespace tbk::routing
