#include "routing/routing_settings.hpp"

#include "core/json_variants.hpp"
#include "core/text.hpp"

#include <utility>

namespace tbk::routing {

namespace {

constexpr EnumNames<Tier, 3> tier_names{{
    {"fast", Tier::Fast},
    {"std", Tier::Std},
    {"deep", Tier::Deep},
}};

TierMapping mapping(std::string model, std::string effort)
{
    return TierMapping{.model = std::move(model), .effort = std::move(effort), .enabled = std::nullopt};
}

} // namespace

std::string_view tier_name(Tier tier)
{
    return enum_name(tier_names, tier);
}

std::optional<Tier> tier_from_name(std::string_view name)
{
    return enum_from_name(tier_names, name);
}

TierMap default_tier_map()
{
    return TierMap{
        {"fast", {{"claude", mapping("haiku", "low")}, {"codex", mapping("gpt-5.6-luna", "low")}}},
        {"std", {{"claude", mapping("sonnet", "medium")}, {"codex", mapping("gpt-5.6-terra", "medium")}}},
        {"deep", {{"claude", mapping("opus", "high")}, {"codex", mapping("gpt-5.6-sol", "high")}}},
    };
}

std::vector<std::string> default_fast_words()
{
    // French, then English, then Spanish. Words two languages share stand once per language, so
    // that each language's list stays whole when it is edited.
    return {
        "renomme", "renommer", "remplace", "remplacer", "corrige la faute", "faute de frappe", "typo",
        "orthographe", "formate", "formater", "reformate", "uniformise", "aligne", "indente", "majuscule",
        "minuscule", "gras", "italique", "espacement", "marge", "raccourcis", "tronque", "supprime la ligne",
        "ajoute un commentaire", "bump", "incrémente la version", "couleur", "libellé", "libelle",
        // English.
        "rename", "replace", "typo", "spelling", "format", "reformat", "align", "indent", "uppercase",
        "lowercase", "bold", "italic", "whitespace", "spacing", "margin", "shorten", "truncate", "bump", "colour",
        "color", "label", "wording",
        // Spanish.
        "renombra", "reemplaza", "corrige la falta", "formatea", "alinea", "acorta", "mayúscula", "mayuscula",
        "minúscula", "minuscula", "color",
    };
}

std::vector<std::string> default_deep_words()
{
    // Phrasing words (French, English, Spanish), then technical words. "every " keeps its trailing
    // blank so that it does not match inside "everything".
    return {
        "analyse", "analyser", "compare", "comparer", "évalue", "evalue", "explique", "expliquer", "comprendre",
        "comprends", "explore", "explorer", "audite", "audit", "diagnostique", "investigue", "enquête", "enquete",
        "restructure", "réorganise", "reorganise", "repense", "conçois", "concois", "arbitre", "recense",
        "cartographie", "synthèse", "synthese", "résume", "resume", "revue", "critique", "élabore", "elabore",
        "stratégie", "strategie", "argumente", "démontre", "demontre", "prouve", "pourquoi", "à quoi sert",
        "a quoi sert", "de quoi parle", "comment fonctionne", "faut-il", "vaut-il mieux", "qu'en penses",
        "vue d'ensemble", "état des lieux", "etat des lieux", "panorama", "tout le", "toute la", "toutes les",
        "tous les", "l'ensemble", "partout",
        // English.
        "analyse", "analyze", "compare", "assess", "evaluate", "explain", "understand", "explore", "audit",
        "diagnose", "investigate", "restructure", "redesign", "rethink", "review", "critique", "devise", "strategy",
        "why does", "why is", "what does", "what is this", "how does", "should we", "walk me through", "overview",
        "summarize", "summarise", "the whole", "the entire", "all the", "every ", "across the",
        // Spanish.
        "analiza", "compara", "evalúa", "evalua", "explica", "entender", "audita", "diagnostica", "reestructura",
        "replantea", "diseña", "disena", "por qué", "por que", "para qué", "para que", "cómo funciona",
        "como funciona", "todo el", "toda la", "todas las", "todos los",
        // Technical.
        "race condition", "deadlock", "concurrence", "concurrency", "thread safety", "fuite mémoire",
        "fuite memoire", "memory leak", "architecture", "architect", "algorithme", "algorithm", "cryptograph",
        "injection sql", "sql injection", "refactor", "refactorisation", "transverse", "cross-cutting",
        "distributed", "sécurité", "securite", "security", "performance", "latence", "latency",
    };
}

RoutingSettings default_routing_settings()
{
    return RoutingSettings{};
}

bool migrate_policy(RoutingSettings& settings)
{
    const auto version = settings.policyVersion;
    if (version >= current_policy_version) return false;
    if (version == 0) settings.quota.enabled = true;
    if (version <= 1) {
        settings.enabled = true;
        settings.layers.llm = true;
    }
    // Codex entries saved before efforts were mapped would start codex at its own effort
    // whatever the tier: give them the default effort of their tier. The model stays the user's.
    const auto defaults = default_tier_map();
    for (auto& [tier, providers] : settings.map) {
        const auto codex = providers.find("codex");
        if (codex == providers.end()) continue;
        auto& effort = codex->second.effort;
        if (effort && !trim_white_space(*effort).empty()) continue;
        const auto default_tier = defaults.find(tier);
        if (default_tier == defaults.end()) continue;
        const auto default_codex = default_tier->second.find("codex");
        if (default_codex == default_tier->second.end() || !default_codex->second.effort) continue;
        effort = default_codex->second.effort;
    }
    settings.policyVersion = current_policy_version;
    return true;
}

bool repeated_key_allowed(std::span<const JsonPathStep> path)
{
    if (path.empty() || path.size() > 2) return false;
    // The map is the member "map" of the block, or its third value when the block is an array.
    const auto& first = path.front();
    const bool is_map = (std::holds_alternative<std::string>(first) && std::get<std::string>(first) == "map")
        || (std::holds_alternative<std::size_t>(first) && std::get<std::size_t>(first) == 2);
    return is_map && (path.size() == 1 || std::holds_alternative<std::string>(path[1]));
}

// Reading. Each record is decoded into a fresh default value and moved into `out` only once every
// member has been read, so a refused document never leaves a half-read block behind.

Result<void> decode(const Json& value, Tier& out)
{
    // "deep", or the externally tagged form of a unit variant: {"deep": null}.
    return decode_name(value, tier_names, "Tier", out, EnumForms::NameOrObject);
}

Result<void> decode(const Json& value, TierMapping& out)
{
    auto reader = TRY(FieldReader::of(value, "TierMapping", Positional::Allowed));
    TierMapping parsed;
    TRY_VOID(reader.field("model", parsed.model));
    TRY_VOID(reader.field("effort", parsed.effort));
    TRY_VOID(reader.field("enabled", parsed.enabled));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Result<void> decode(const Json& value, RoutingLayers& out)
{
    auto reader = TRY(FieldReader::of(value, "RoutingLayers", Positional::Allowed));
    RoutingLayers parsed;
    TRY_VOID(reader.field("tag", parsed.tag));
    TRY_VOID(reader.field("heuristic", parsed.heuristic));
    TRY_VOID(reader.field("llm", parsed.llm));
    TRY_VOID(reader.finish());
    out = parsed;
    return {};
}

Result<void> decode(const Json& value, HeuristicThresholds& out)
{
    auto reader = TRY(FieldReader::of(value, "HeuristicThresholds", Positional::Allowed));
    HeuristicThresholds parsed;
    TRY_VOID(reader.field("low", parsed.low));
    TRY_VOID(reader.field("high", parsed.high));
    TRY_VOID(reader.finish());
    out = parsed;
    return {};
}

Result<void> decode(const Json& value, HeuristicSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "HeuristicSettings", Positional::Allowed));
    HeuristicSettings parsed;
    TRY_VOID(reader.field("deepWords", parsed.deepWords));
    TRY_VOID(reader.field("fastWords", parsed.fastWords));
    TRY_VOID(reader.field("thresholds", parsed.thresholds));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Result<void> decode(const Json& value, QuotaSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "QuotaSettings", Positional::Allowed));
    QuotaSettings parsed;
    TRY_VOID(reader.field("enabled", parsed.enabled));
    TRY_VOID(reader.field("reservePct", parsed.reservePct));
    TRY_VOID(reader.field("windowHours", parsed.windowHours));
    TRY_VOID(reader.field("windowBudget", parsed.windowBudget));
    TRY_VOID(reader.field("alternates", parsed.alternates));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Result<void> decode(const Json& value, RoutingSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "RoutingSettings", Positional::Allowed));
    RoutingSettings parsed;
    // A block written before policy versions existed has no `policyVersion`: it must read as 0 so
    // that the start-up migration brings it up to date, unlike a block that is missing altogether.
    parsed.policyVersion = 0;
    TRY_VOID(reader.field("enabled", parsed.enabled));
    TRY_VOID(reader.field("layers", parsed.layers));
    TRY_VOID(reader.field("map", parsed.map));
    TRY_VOID(reader.field("heuristic", parsed.heuristic));
    TRY_VOID(reader.field("defaultTier", parsed.defaultTier));
    TRY_VOID(reader.field("quota", parsed.quota));
    TRY_VOID(reader.field("policyVersion", parsed.policyVersion));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

// Writing.

Json encode(Tier tier)
{
    return encode_name(tier_names, tier);
}

Json encode(const TierMapping& mapping)
{
    Json object = Json::object();
    if (mapping.model) object["model"] = *mapping.model;
    if (mapping.effort) object["effort"] = *mapping.effort;
    if (mapping.enabled) object["enabled"] = *mapping.enabled;
    return object;
}

Json encode(const TierMap& map)
{
    Json tiers = Json::object();
    for (const auto& [tier, providers] : map) {
        Json entries = Json::object();
        for (const auto& [provider, entry] : providers) entries[provider] = encode(entry);
        tiers[tier] = std::move(entries);
    }
    return tiers;
}

Json encode(const RoutingLayers& layers)
{
    Json object = Json::object();
    object["tag"] = layers.tag;
    object["heuristic"] = layers.heuristic;
    object["llm"] = layers.llm;
    return object;
}

Json encode(const HeuristicThresholds& thresholds)
{
    Json object = Json::object();
    object["low"] = thresholds.low;
    object["high"] = thresholds.high;
    return object;
}

Json encode(const HeuristicSettings& heuristic)
{
    Json object = Json::object();
    object["deepWords"] = tbk::encode(heuristic.deepWords);
    object["fastWords"] = tbk::encode(heuristic.fastWords);
    object["thresholds"] = encode(heuristic.thresholds);
    return object;
}

Json encode(const QuotaSettings& quota)
{
    Json object = Json::object();
    object["enabled"] = quota.enabled;
    // Widened so that the byte-sized percentage is written as a number on every library version.
    object["reservePct"] = static_cast<std::uint32_t>(quota.reservePct);
    object["windowHours"] = quota.windowHours;
    object["windowBudget"] = quota.windowBudget;
    object["alternates"] = tbk::encode(quota.alternates);
    return object;
}

Json encode(const RoutingSettings& settings)
{
    Json object = Json::object();
    object["enabled"] = settings.enabled;
    object["layers"] = encode(settings.layers);
    object["map"] = encode(settings.map);
    object["heuristic"] = encode(settings.heuristic);
    if (settings.defaultTier) object["defaultTier"] = encode(*settings.defaultTier);
    object["quota"] = encode(settings.quota);
    object["policyVersion"] = settings.policyVersion;
    return object;
}

} // namespace tbk::routing
