#include "routing/decision.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace tbk::routing {

std::string_view source_name(RoutingSource source)
{
    switch (source) {
    case RoutingSource::Pinned: return "pinned";
    case RoutingSource::Tag: return "tag";
    case RoutingSource::Heuristic: return "heuristic";
    case RoutingSource::Default: return "default";
    case RoutingSource::Off: return "off";
    }
    return "off";
}

Json encode(const RoutingDecision& decision)
{
    Json object = Json::object();
    object["provider"] = decision.provider;
    object["requestedProvider"] = decision.requestedProvider;
    if (decision.tier) object["tier"] = tier_name(*decision.tier);
    object["source"] = source_name(decision.source);
    object["overrides"] = decision.overrides;
    object["mappingEmpty"] = decision.mappingEmpty;
    object["llmUseful"] = decision.llmUseful;
    object["reason"] = decision.reason;
    return object;
}

bool is_model_pinned(const Json* option_values)
{
    if (!option_values || !option_values->is_object()) return false;
    const auto found = option_values->find("modelPinned");
    return found != option_values->end() && found->is_boolean() && found->get<bool>();
}

namespace {

bool blank(const std::optional<std::string>& text)
{
    return !text || trim_white_space(*text).empty();
}

RoutingDecision fixed_decision(const std::string& provider, RoutingSource source, std::string reason)
{
    RoutingDecision decision;
    decision.provider = provider;
    decision.requestedProvider = provider;
    decision.source = source;
    decision.reason = std::move(reason);
    return decision;
}

} // namespace

bool mapping_is_empty(const TierMapping& mapping)
{
    return blank(mapping.model) && blank(mapping.effort);
}

RoutingDecision decide(const RoutingSettings& settings, const Json* option_values, const QuotaStore&,
                       const std::string& provider, const std::optional<std::string>&,
                       std::optional<Tier> explicit_tier, bool, std::uint64_t)
{
    if (!settings.enabled) return fixed_decision(provider, RoutingSource::Off, "routage désactivé");
    if (is_model_pinned(option_values)) return fixed_decision(provider, RoutingSource::Pinned, "modèle épinglé");

    // TODO: read the brief's tier tags and score its words, and move or downgrade the launch by
    // the provider's quota status; until then the tier is the explicit one or the default one.
    auto source = explicit_tier ? RoutingSource::Tag : RoutingSource::Default;
    const auto tier = explicit_tier ? explicit_tier : settings.defaultTier;
    if (!tier) return fixed_decision(provider, RoutingSource::Default, "aucun tier déduit");

    RoutingDecision decision;
    decision.provider = provider;
    decision.requestedProvider = provider;
    decision.tier = tier;
    decision.source = source;
    decision.llmUseful = source == RoutingSource::Default;
    const TierMapping* mapping = nullptr;
    if (const auto row = settings.map.find(std::string(tier_name(*tier))); row != settings.map.end())
        if (const auto entry = row->second.find(provider); entry != row->second.end()) mapping = &entry->second;
    if (mapping) {
        if (!blank(mapping->model)) decision.overrides["model"] = std::string(trim_white_space(*mapping->model));
        if (!blank(mapping->effort)) decision.overrides["effort"] = std::string(trim_white_space(*mapping->effort));
    }
    decision.mappingEmpty = !mapping || mapping_is_empty(*mapping);
    decision.reason = fmt::format("tier {} ({})", tier_name(*tier), source_name(source));
    if (decision.mappingEmpty) decision.reason += " — table vide, défaut du compte conservé";
    return decision;
}

} // namespace tbk::routing
