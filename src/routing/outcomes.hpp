// Routing outcomes: per project, what the user did with the routing proposals (took the proposed
// provider, forced another, asked a second opinion, raised the tier), oldest first. Plain data kept
// in routing_outcome.json in the data root; the caller owns the store and guards it with its own
// mutex. Members are named exactly as their JSON keys.
// Depends on core/json and core/json_file.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// What the user did with one proposal.
enum class OutcomeKind {
    Accepted,      ///< "accepted": launched the proposed provider.
    Forced,        ///< "forced": launched another provider than the proposed one.
    SecondOpinion, ///< "second_opinion": asked another provider in addition.
    Upgraded,      ///< "upgraded": raised the proposed tier.
};

/// The wire name of `kind`.
std::string_view outcome_kind_name(OutcomeKind kind);

/// The kind whose wire name is exactly `name`; nothing otherwise.
std::optional<OutcomeKind> outcome_kind_from_name(std::string_view name);

/// One recorded decision.
struct Outcome {
    std::int64_t atMs = 0; ///< Unix epoch ms when it was recorded.
    OutcomeKind kind = OutcomeKind::Accepted;
    std::string provider;                ///< The provider the user launched or asked.
    std::optional<std::string> proposed; ///< The provider routing had proposed.
    std::optional<std::string> tier;     ///< The tier text as the caller passed it.

    bool operator==(const Outcome&) const = default;
};

/// Project key -> that project's outcomes, oldest first.
struct RoutingOutcomes {
    std::map<std::string, std::vector<Outcome>> projects;

    bool operator==(const RoutingOutcomes&) const = default;
};

/// Name of the store's file in the data root.
inline constexpr std::string_view outcome_file_name = "routing_outcome.json";

/// A kind from its wire name; any other text is an error.
Result<void> decode(const Json& value, OutcomeKind& out);
/// `atMs`, `kind` and `provider` are required; `proposed` and `tier` may be missing or null.
Result<void> decode(const Json& value, Outcome& out);
Result<void> decode(const Json& value, RoutingOutcomes& out);
Json encode(OutcomeKind kind);
/// `proposed` and `tier` are written only when present.
Json encode(const Outcome& outcome);
Json encode(const RoutingOutcomes& store);

/// Reads routing_outcome.json from `data_root`. Never fails: a missing file gives an empty store,
/// and so does a file that cannot be read or breaks the format (one bad outcome is enough; a copy
/// of the file is kept aside). Thread: any.
RoutingOutcomes load_outcomes(const std::filesystem::path& data_root);

/// Writes the whole store to routing_outcome.json in `data_root` (pretty JSON, replaced
/// atomically), creating the folder when missing. The error is the OS error text. Thread: any; the
/// caller holds the store's lock so that two saves never interleave.
Result<void> save_outcomes(const RoutingOutcomes& store, const std::filesystem::path& data_root);

} // namespace tbk::routing
