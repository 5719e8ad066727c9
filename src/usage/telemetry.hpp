// Anonymous product telemetry: events wait in usage.db's telemetry_outbox until an upload marks
// them sent. The user's opt-out is the meta key "telemetry_optout". The caller holds the usage
// database's lock around every call. Depends on core/sqlite, core/json and core/clock.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::usage::telemetry {

/// One queued event, as the upload reads it.
struct OutboxRow {
    std::int64_t id = 0;     ///< Row id: mark_sent takes it back.
    std::string event_type;  ///< One of the accepted event types.
    std::string payload;     ///< Compact JSON text, object keys in ascending byte order.
    std::int64_t ts = 0;     ///< When it was queued, Unix epoch milliseconds.
};

/// Whether telemetry is on: only a stored "telemetry_optout" of "1" switches it off; no row,
/// any other value or a failed read leaves it on.
bool is_enabled(sqlite3* db);

/// Queues one event stamped with the current time. With telemetry off it succeeds and stores
/// nothing (the type is not even checked). A type outside the catalogue fails with
/// "event hors catalogue: <type>"; a failed insert returns SQLite's text.
Result<void> enqueue_event(sqlite3* db, std::string_view type, const Json& payload);

/// Up to `limit` unsent events, oldest first. A failed read gives an empty batch: the events
/// stay queued for the next upload.
std::vector<OutboxRow> unsent_batch(sqlite3* db, int limit);

/// Stamps the events `ids` as sent at `at_ms`, one by one; the first failure stops it and
/// returns SQLite's text (the events stamped before it stay stamped).
Result<void> mark_sent(sqlite3* db, const std::vector<std::int64_t>& ids, std::int64_t at_ms);

} // namespace tbk::usage::telemetry
