// Routing outcomes: per project, what the user did with the routing proposals (took the proposed
// provider, forced another, asked a second opinion, raised the tier), oldest first. Plain data kept
// in routing_outcome.json in the data root; the caller owns the store and guards it with its own
// mutex. From the outcomes come the project's preferred providers, which routing tries first.
// Members are named exactly as their JSON keys. Depends on core/json, core/json_file and
// routing/provider_usage (the project key).
#pragma once

#include "core/guarded.hpp"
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

/// The most outcomes kept per project; older ones drop out as new ones arrive.
inline constexpr std::size_t outcome_cap = 50;

/// What a project's outcomes say. JSON keys in the order `observed`, `preferred`, `disagreements`.
struct OutcomeSummary {
    std::vector<std::string> preferred; ///< As outcome_preferences gives them.
    std::uint64_t observed = 0;         ///< Outcomes stored for the project.
    std::uint64_t disagreements = 0;    ///< Of them, the forced ones and the second opinions.

    bool operator==(const OutcomeSummary&) const = default;
};

Json encode(const OutcomeSummary& summary);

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

/// Adds `outcome` at the end of `project`'s outcomes (by project key), drops the oldest beyond
/// the newest outcome_cap, and saves the file; a failed save is reported on standard error and
/// the change kept. Thread: any.
void append_outcome(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project,
                    Outcome outcome);

/// Removes every outcome of `project` and saves the file, also when it had none. Thread: any.
void forget_outcomes(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project);

/// The outcome kind a note from the page records: "forced", "second_opinion" and "upgraded" as
/// written (letter case included); any other text is an accepted proposal. Pure.
OutcomeKind noted_outcome_kind(std::string_view kind_text);

/// Records what the user did with a proposal at `now_ms`: the kind from `kind_text` (see
/// noted_outcome_kind), the texts stored as given. Thread: any.
void note_outcome(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project,
                  std::string_view kind_text, std::string provider, std::optional<std::string> proposed,
                  std::optional<std::string> tier, std::int64_t now_ms);

/// The providers the user leans to on `project`, best first: a forced launch gives its provider
/// 2 and takes 1 from the proposed one, a second opinion gives its provider 1; providers scoring
/// above 0, by score, equal scores by provider id in byte order. Ids are compared as stored.
/// Empty for an unknown project. Locks the store. Thread: any.
std::vector<std::string> outcome_preferences(const Guarded<RoutingOutcomes>& store, std::string_view project);

/// The preferences of `project` and the counts of its outcomes, read under two locks one after
/// the other. Thread: any.
OutcomeSummary outcome_summary(const Guarded<RoutingOutcomes>& store, std::string_view project);

} // namespace tbk::routing
