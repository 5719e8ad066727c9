#include "usage/telemetry.hpp"

#include "core/clock.hpp"
#include "core/sqlite.hpp"

#include <algorithm>
#include <array>

namespace tbk::usage::telemetry {

namespace {

constexpr std::array<std::string_view, 5> accepted_types{
    "app_opened", "session_started", "campaign_created", "campaign_finished", "feature_used",
};

bool is_accepted(std::string_view type)
{
    return std::find(accepted_types.begin(), accepted_types.end(), type) != accepted_types.end();
}

/// A copy of `value` whose objects, at every depth, list their keys in ascending byte order:
/// the stored text must not depend on the order in which the caller built the payload.
Json with_sorted_keys(const Json& value)
{
    if (value.is_array()) {
        Json array = Json::array();
        for (const auto& element : value) array.push_back(with_sorted_keys(element));
        return array;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    std::sort(keys.begin(), keys.end());
    Json object = Json::object();
    for (const auto& key : keys) object[key] = with_sorted_keys(value.at(key));
    return object;
}

} // namespace

bool is_enabled(sqlite3* db)
{
    auto statement = sqlite::Statement::prepare(db, "SELECT v FROM meta WHERE k=?1");
    if (!statement) return true;
    statement->bind(1, std::string_view("telemetry_optout"));
    const auto row = statement->step();
    if (!row || !*row) return true;
    return statement->column_text(0) != "1";
}

Result<void> enqueue_event(sqlite3* db, std::string_view type, const Json& payload)
{
    if (!is_enabled(db)) return {};
    if (!is_accepted(type)) return fail(fmt::format("event hors catalogue: {}", type));
    auto insert =
        TRY(sqlite::Statement::prepare(db, "INSERT INTO telemetry_outbox(ts, event_type, payload) VALUES (?1, ?2, ?3)"));
    const auto text = to_compact_json(with_sorted_keys(payload));
    insert.bind(1, now_ms()).bind(2, type).bind(3, std::string_view(text));
    return insert.run();
}

std::vector<OutboxRow> unsent_batch(sqlite3* db, int limit)
{
    std::vector<OutboxRow> rows;
    auto statement = sqlite::Statement::prepare(
        db, "SELECT id, event_type, payload, ts FROM telemetry_outbox WHERE sent_at IS NULL ORDER BY id LIMIT ?1");
    if (!statement) return rows;
    statement->bind(1, static_cast<std::int64_t>(limit));
    for (;;) {
        const auto row = statement->step();
        if (!row) return {};
        if (!*row) break;
        rows.push_back(OutboxRow{
            .id = statement->column_int(0),
            .event_type = statement->column_text(1).value_or(""),
            .payload = statement->column_text(2).value_or("{}"),
            .ts = statement->column_int(3),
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

} // namespace tbk::usage::telemetry
