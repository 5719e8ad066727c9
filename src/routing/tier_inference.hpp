// Tier inference: sorts a task into fast, std or deep from its brief. Three local layers in a
// fixed order: a tier the caller gives outright, the tags written in the brief ("tier:" lines and
// #fast/#std/#deep), and a deterministic word heuristic; the settings' default tier is the last
// resort. Everything here is pure and never fails. Lower-casing means ASCII lower-casing only;
// trimming removes Unicode white space.
// Depends on core and routing/routing_settings.
#pragma once

#include "core/json.hpp"
#include "routing/routing_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// Where the tier of a decision, or the lack of routing, came from.
enum class RoutingSource {
    Pinned,    ///< The provider's options pin the model: no routing.
    Tag,       ///< A tier given by the caller, a "tier:" line or a hashtag.
    Heuristic, ///< The word heuristic.
    Default,   ///< The settings' default tier, or no tier at all.
    Off,       ///< Routing is switched off.
};

/// The wire name: "pinned", "tag", "heuristic", "default" or "off".
std::string_view source_name(RoutingSource source);

/// A tier word typed by a person: trimmed, any ASCII letter case, "standard" for std.
/// Anything else, the empty text included, is no tier.
std::optional<Tier> parse_tier(std::string_view text);

/// The word heuristic's reading of a brief. Members are named as their JSON keys.
struct HeuristicScore {
    std::int32_t score = 0;
    std::vector<std::string> deepHits; ///< Deep-list entries found, trimmed, lower-cased, sorted.
    std::vector<std::string> fastHits; ///< Fast-list entries found, trimmed, lower-cased, sorted.
    std::uint64_t scopeFiles = 0;      ///< Words of the brief that look like file names.
    std::uint64_t length = 0;          ///< Characters (code points) of the brief.
    bool interrogative = false;        ///< The brief is phrased as a question.
    bool confident = false;            ///< The word hits point one way clearly enough to trust the score.

    bool operator==(const HeuristicScore&) const = default;
};

/// Members in declaration order.
Json encode(const HeuristicScore& score);

/// Scores `brief` (possibly empty) with the settings' word lists, or the built-in list in place
/// of an empty one.
HeuristicScore score_heuristic(std::string_view brief, const RoutingSettings& settings);

/// The tier a score gives under `thresholds`: not above `low` is fast, else below `high` is std,
/// else deep.
Tier heuristic_tier(std::int32_t score, const HeuristicThresholds& thresholds);

/// The outcome of the inference.
struct TierInference {
    std::optional<Tier> tier;                    ///< None when no layer settled one and no default is set.
    RoutingSource source = RoutingSource::Default;
    bool llmUseful = false;                      ///< The backend's verdict could improve the answer.

    bool operator==(const TierInference&) const = default;
};

/// Settles the tier of a task: `explicit_tier` when given, else the brief's tags (tag layer on),
/// else the heuristic (heuristic layer on, brief not blank), else the default tier.
TierInference infer_tier(const RoutingSettings& settings, const std::optional<std::string>& brief,
                         std::optional<Tier> explicit_tier);

} // namespace tbk::routing
