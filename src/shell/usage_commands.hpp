// The usage commands of the usage dashboard: the usage report (after a refresh of everything,
// or as the database stands), the pricing settings, and the record of a feature the user used.
// The refresh gathers here what usage collection needs from the other subsystems: the project's
// transcripts, the campaign spool's activity and the usage-limit notices of the live screens.
// Depends on shell/commands, core/http_client, memory/ingest_providers, heartbeat (spool,
// units), mission/rate_limit, terminals/screen and usage.
#pragma once

#include "core/result.hpp"
#include "usage/collect_subscription.hpp"
#include "usage/pricing.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::spool {
struct Spool;
}
namespace tbk::screen {
class Store;
}

namespace tbk::commands {

class Dispatcher;

/// The bounds of one download of the price catalogue.
inline constexpr std::chrono::milliseconds catalog_fetch_limit{10000};
inline constexpr std::size_t catalog_max_bytes = std::size_t{20} << 20;

/// The transcripts of `project` as usage collection reads them.
std::vector<usage::collect_subscription::Transcript> usage_transcripts(std::string_view project);

/// The activity of every campaign of the spool at `now_ms`, per (project, provider); nothing
/// when either spool lock is held elsewhere or poisoned (it is only tried, never waited for).
std::optional<usage::collect_subscription::Activity> campaign_activity(spool::Spool& spool, std::int64_t now_ms);

/// Replaces the activity rollup with today's campaign activity; a busy spool leaves the previous
/// rollup (success). The error is the database's text.
Result<void> rebuild_orch_rollup(sqlite3* db, spool::Spool& spool);

/// What each live agent screen shows of its provider's usage limit at `now_ms`.
std::vector<usage::pricing::ScreenLimit> screen_limits(const screen::Store& screens, std::int64_t now_ms);

void register_usage_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
