// Anonymous product telemetry: events wait in usage.db's telemetry_outbox until an upload marks
// them sent. The user's opt-out is the meta key "telemetry_optout"; an opted-out user's events
// are neither queued nor uploaded. Events name an install id, never a person or a path. The
// caller holds the usage database's lock around every call of this header. Depends on
// core/sqlite, core/json and core/clock.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::usage::telemetry {

/// At most this many events go in one upload.
inline constexpr int upload_batch_size = 200;

/// The meta keys of telemetry.
inline constexpr std::string_view install_id_key = "install_id";
inline constexpr std::string_view optout_key = "telemetry_optout";
inline constexpr std::string_view notice_shown_key = "telemetry_notice_shown";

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

/// Switches telemetry on ("telemetry_optout" "0") or off ("1"). The error is SQLite's text.
Result<void> set_enabled(sqlite3* db, bool on);

/// Whether the user acknowledged the telemetry notice ("telemetry_notice_shown" is "1").
bool notice_shown(sqlite3* db);

/// Queues one event stamped with the current time. With telemetry off it succeeds and stores
/// nothing (the type is not even checked). A type outside the catalogue fails with
/// "event hors catalogue: <type>"; a failed insert returns SQLite's text.
Result<void> enqueue_event(sqlite3* db, std::string_view type, const Json& payload);

/// The number of unsent events; 0 when the count cannot be read.
std::int64_t pending_count(sqlite3* db);

/// Up to `limit` unsent events, oldest first. The error is SQLite's text.
Result<std::vector<OutboxRow>> unsent_batch(sqlite3* db, int limit);

/// Stamps the events `ids` as sent at `at_ms`, one by one; the first failure stops it and
/// returns SQLite's text (the events stamped before it stay stamped).
Result<void> mark_sent(sqlite3* db, const std::vector<std::int64_t>& ids, std::int64_t at_ms);

/// Deletes every event, sent or not; returns how many. The error is SQLite's text.
Result<std::int64_t> purge(sqlite3* db);

/// This installation's id: the stored "install_id", or a new random version-4 UUID (lower-case,
/// 8-4-4-4-12) stored for next time. A failed store still returns the new id.
std::string install_id(sqlite3* db);

/// The first 6 bytes of the SHA-256 of `text`, as 12 lower-case hexadecimal digits: what
/// payloads carry in place of a project path.
std::string short_hash(std::string_view text);

/// The body of one upload: {"events": [{"eventType", "payload", "ts"}...], "installId"}, events
/// in the order given; a stored payload that is not JSON goes as an empty object.
Json upload_body(const std::vector<OutboxRow>& rows, std::string_view install_id);

} // namespace tbk::usage::telemetry
