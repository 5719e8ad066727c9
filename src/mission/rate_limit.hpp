// Usage-limit notices: coding agents print one when their provider's usage limit or quota is
// reached, often with the time it resets. This module finds such a notice among the last lines
// of an agent's screen and reads the reset time from it. Pure. Depends on core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tbk::rate_limit {

/// A usage-limit notice found on a screen.
struct UsageLimitHit {
    std::optional<std::int64_t> reset_at; ///< Unix epoch milliseconds of the reset; absent when none was readable.
    std::string excerpt;                  ///< The first 160 characters of the matching line, lower-cased.
    std::string phrase;                   ///< The phrase that matched.

    friend bool operator==(const UsageLimitHit&, const UsageLimitHit&) = default;
};

/// Looks for a usage-limit notice in the last 16 of `lines` (top to bottom) at `now_ms`. Lines
/// with a link ("http") or a "% left" status are ignored; a message the agent broke onto
/// indented continuation lines is read as one line. A reset is read as "in 2h 30m" or as a clock
/// time "at 14:30" / "at 1:54am", taken as UTC. Thread: any.
std::optional<UsageLimitHit> detect_usage_limit(const std::vector<std::string>& lines, std::int64_t now_ms);

} // namespace tbk::rate_limit
