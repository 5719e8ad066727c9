// The routing policy: the `routing` block of the settings, its defaults (the built-in tier map and
// word lists) and its JSON form in both directions. The block is read and written as part of the
// whole settings object; a value that breaks the rules below makes the reader fail, and the caller
// then refuses the whole settings object. Members are named exactly as their JSON keys.
// Depends on core/json only.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// The effort class of a task, cheapest first.
enum class Tier {
    Fast, ///< Mechanical edits: renames, formatting, typos.
    Std,  ///< Ordinary work.
    Deep, ///< Analysis, design and cross-cutting changes.
};

/// The wire name of `tier`: "fast", "std" or "deep".
std::string_view tier_name(Tier tier);

/// The tier whose wire name is exactly `name` (no other spelling or letter case); nothing otherwise.
std::optional<Tier> tier_from_name(std::string_view name);

/// What one tier emits for one provider. Every member is optional; absent ones are not written.
struct TierMapping {
    std::optional<std::string> model;  ///< Model the provider is launched with for this tier.
    std::optional<std::string> effort; ///< Reasoning effort the provider is launched with for this tier.
    std::optional<bool> enabled;       ///< Whether the provider may take this tier; absent: decided by model/effort.

    bool operator==(const TierMapping&) const = default;
};

/// Tier name -> provider id -> mapping. Keys are free text: unknown tiers and providers are kept.
using TierMap = std::map<std::string, std::map<std::string, TierMapping>>;

/// The built-in map: fast/std/deep for claude and codex, `enabled` absent everywhere.
TierMap default_tier_map();

/// The built-in words that count towards the fast tier, in their fixed order (duplicates kept).
std::vector<std::string> default_fast_words();

/// The built-in words that count towards the deep tier, in their fixed order (duplicates kept).
std::vector<std::string> default_deep_words();

/// Which decision layers may settle a tier.
struct RoutingLayers {
    bool tag = true;       ///< Explicit "tier:" lines and #fast/#std/#deep tags in the brief.
    bool heuristic = true; ///< The deterministic word heuristic.
    bool llm = true;       ///< Whether the backend's tier verdict may be asked for.

    bool operator==(const RoutingLayers&) const = default;
};

/// Score bounds of the heuristic: at or below `low` is fast, at or above `high` is deep.
struct HeuristicThresholds {
    std::int32_t low = -1;
    std::int32_t high = 2;

    bool operator==(const HeuristicThresholds&) const = default;
};

/// Word lists and bounds of the heuristic. An empty list stays empty here; the scorer then uses
/// the built-in list in its place.
struct HeuristicSettings {
    std::vector<std::string> deepWords = default_deep_words(); ///< Words and phrases that count towards deep.
    std::vector<std::string> fastWords = default_fast_words(); ///< Words and phrases that count towards fast.
    HeuristicThresholds thresholds;

    bool operator==(const HeuristicSettings&) const = default;
};

/// How provider quotas are counted and where launches go when a provider runs low.
struct QuotaSettings {
    bool enabled = true;
    std::uint8_t reservePct = 15;        ///< Share of each window kept in reserve, in percent.
    std::uint64_t windowHours = 168;     ///< Length of the rolling window; 0 never runs out.
    std::uint32_t windowBudget = 200;    ///< Launches a full window allows.
    std::vector<std::string> alternates; ///< Fallback provider ids, tried in this order.

    bool operator==(const QuotaSettings&) const = default;
};

/// The policy version the start-up migration brings every block to.
inline constexpr std::uint32_t current_policy_version = 3;

/// The whole routing block. A default-constructed block is the one used when the settings have none.
struct RoutingSettings {
    bool enabled = true; ///< Master switch: when false, launches keep their own arguments.
    RoutingLayers layers;
    TierMap map = default_tier_map();
    HeuristicSettings heuristic;
    std::optional<Tier> defaultTier; ///< Used when no layer settles a tier.
    QuotaSettings quota;
    /// Version the block was last migrated to. A block read without it is version 0, so that the
    /// start-up migration upgrades it.
    std::uint32_t policyVersion = current_policy_version;

    bool operator==(const RoutingSettings&) const = default;
};

/// The block used when the settings have no `routing` key (policy version 3).
RoutingSettings default_routing_settings();

/// The start-up migration of a block older than the current policy version, in place: version 0
/// turns quotas on; versions 0 and 1 turn routing and the backend layer on; every older version
/// gives each codex entry of the fast, std and deep tiers that has no effort (or a blank one) the
/// default map's effort for its tier. No model is ever changed, no entry added, other providers
/// and tier keys are left alone. Returns whether the block was migrated (and must be saved).
bool migrate_policy(RoutingSettings& settings);

/// Whether the object at `path` inside a routing block (steps from the block to it) may repeat a
/// key: the tier map and each of its tiers, where the last occurrence of a tier or provider
/// counts. Everywhere else a repeated key refuses the settings.
bool repeated_key_allowed(std::span<const JsonPathStep> path);

// Reading. Each overload replaces `out` only on success; the error text names the member at fault
// ("... at `quota.reservePct`"). Records also read from an array listing their members in
// declaration order; null is accepted only where a member is optional.

/// A tier from its name, or from an object whose one key is the name and whose value is null.
Result<void> decode(const Json& value, Tier& out);
Result<void> decode(const Json& value, TierMapping& out);
Result<void> decode(const Json& value, RoutingLayers& out);
Result<void> decode(const Json& value, HeuristicThresholds& out);
Result<void> decode(const Json& value, HeuristicSettings& out);
Result<void> decode(const Json& value, QuotaSettings& out);
/// A missing `policyVersion` reads as 0 (every other missing member takes its default).
Result<void> decode(const Json& value, RoutingSettings& out);

// Writing: camelCase keys in declaration order; absent optional members are left out, lists and
// objects are written even when empty.

Json encode(Tier tier);
Json encode(const TierMapping& mapping);
Json encode(const TierMap& map);
Json encode(const RoutingLayers& layers);
Json encode(const HeuristicThresholds& thresholds);
Json encode(const HeuristicSettings& heuristic);
Json encode(const QuotaSettings& quota);
Json encode(const RoutingSettings& settings);

} // namespace tbk::routing
