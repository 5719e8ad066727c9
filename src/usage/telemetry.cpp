#include "usage/telemetry.hpp"

#include "core/digest.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "usage/usage_db.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <sodium.h>

namespace tbk::usage::telemetry {

namespace {

constexpr std::array<std::string_view, 5> accepted_types{
    "app_opened", "session_started", "campaign_created", "campaign_finished", "feature_used",
};

bool is_accepted(std::string_view type)
{
    return std::find(accepted_types.begin(), accepted_types.end(), type) != accepted_types.end();
}

std::string lower_hex(const unsigned char* bytes, std::size_t size)
{
    std::string out;
    out.reserve(size * 2);
    for (std::size_t index = 0; index < size; ++index) out += fmt::format("{:02x}", bytes[index]);
    return out;
}

/// A version-4 UUID from the system's secure random source: the id leaves the machine with every
/// upload, so it must not be guessable from the time it was made.
std::string random_uuid_v4()
{
    std::array<unsigned char, 16> bytes{};
    // Safe to call more than once and from any thread; the random source works even if it failed.
    [[maybe_unused]] const int ready = sodium_init();
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const auto hex = lower_hex(bytes.data(), bytes.size());
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

} // namespace

bool is_enabled(sqlite3* db)
{
    return meta_get(db, optout_key) != "1";
}

Result<void> set_enabled(sqlite3* db, bool on)
{
    return meta_set(db, optout_key, on ? "0" : "1");
}

bool notice_shown(sqlite3* db)
{
    return meta_get(db, notice_shown_key) == "1";
}

Result<void> enqueue_event(sqlite3* db, std::string_view type, const Json& payload)
{
    if (!is_enabled(db)) return {};
    if (!is_accepted(type)) return fail(fmt::format("event hors catalogue: {}", type));
    auto insert =
        TRY(sqlite::Statement::prepare(db, "INSERT INTO telemetry_outbox(ts, event_type, payload) VALUES (?1, ?2, ?3)"));
    // Keys in ascending byte order: the stored text must not depend on the order in which the
    // caller built the payload.
    const auto text = to_compact_json_sorted(payload);
    insert.bind(1, now_ms()).bind(2, type).bind(3, std::string_view(text));
    return insert.run();
}

std::int64_t pending_count(sqlite3* db)
{
    auto statement = sqlite::prepare_cached(db, "SELECT COUNT(*) FROM telemetry_outbox WHERE sent_at IS NULL");
    if (!statement) return 0;
    const auto row = (*statement)->step();
    if (!row || !*row) return 0;
    return (*statement)->column_int(0);
}

Result<std::vector<OutboxRow>> unsent_batch(sqlite3* db, int limit)
{
    std::vector<OutboxRow> rows;
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT id, event_type, payload, ts FROM telemetry_outbox WHERE sent_at IS NULL ORDER BY id LIMIT ?1"));
    statement.bind(1, static_cast<std::int64_t>(limit));
    for (;;) {
        if (!TRY(statement.step())) break;
        rows.push_back(OutboxRow{
            .id = statement.column_int(0),
            .event_type = statement.column_text(1).value_or(""),
            .payload = statement.column_text(2).value_or("{}"),
            .ts = statement.column_int(3),
        });
    }
    return rows;
}

Result<void> mark_sent(sqlite3* db, const std::vector<std::int64_t>& ids, std::int64_t at_ms)
{
    for (const auto id : ids) {
        auto update = TRY(sqlite::Statement::prepare(db, "UPDATE telemetry_outbox SET sent_at=?1 WHERE id=?2"));
        update.bind(1, at_ms).bind(2, id);
        TRY_VOID(update.run());
    }
    return {};
}

Result<std::int64_t> purge(sqlite3* db)
{
    TRY_VOID(sqlite::exec(db, "DELETE FROM telemetry_outbox"));
    return sqlite::changes(db);
}

std::string install_id(sqlite3* db)
{
    if (auto stored = meta_get(db, install_id_key); stored && !stored->empty()) return std::move(*stored);
    auto created = random_uuid_v4();
    (void)meta_set(db, install_id_key, created);
    return created;
}

std::string short_hash(std::string_view text)
{
    // The first six bytes of the digest.
    return sha256_hex(text).substr(0, 12);
}

Json upload_body(const std::vector<OutboxRow>& rows, std::string_view install_id)
{
    Json events = Json::array();
    for (const auto& row : rows) {
        auto payload = parse_json(row.payload);
        events.push_back(Json{{"eventType", row.event_type},
                              {"payload", payload ? std::move(*payload) : Json::object()},
                              {"ts", row.ts}});
    }
    return Json{{"events", std::move(events)}, {"installId", install_id}};
}

} // namespace tbk::usage::telemetry
