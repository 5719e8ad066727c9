#include "usage/usage_db.hpp"

#include "core/files.hpp"

namespace tbk::usage {

namespace {

// Runs on every open, so every statement is IF NOT EXISTS. Days are "YYYY-MM-DD" in UTC; times
// are Unix epoch milliseconds. The rollup keys use '' rather than NULL for "no project" or "no
// provider", because NULLs never collide in a primary key.
constexpr const char* usage_schema = R"sql(
CREATE TABLE IF NOT EXISTS sub_usage (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    provider     TEXT NOT NULL,
    model        TEXT,
    target       TEXT NOT NULL DEFAULT 'local',
    project      TEXT,
    day          TEXT NOT NULL,
    messages     INTEGER NOT NULL DEFAULT 0,
    tokens_in    INTEGER NOT NULL DEFAULT 0,
    tokens_out   INTEGER NOT NULL DEFAULT 0,
    cache_read   INTEGER NOT NULL DEFAULT 0,
    cache_write  INTEGER NOT NULL DEFAULT 0,
    tokens_exact INTEGER NOT NULL DEFAULT 0,
    source       TEXT,
    sampled_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_sub_usage_day ON sub_usage(provider, day);
CREATE TABLE IF NOT EXISTS rate_windows (
    provider     TEXT NOT NULL,
    target       TEXT NOT NULL DEFAULT 'local',
    resume_at    INTEGER,
    detected_at  INTEGER NOT NULL,
    capacity_pct INTEGER,
    PRIMARY KEY (provider, target)
);
CREATE TABLE IF NOT EXISTS orch_events (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    ts          INTEGER NOT NULL,
    kind        TEXT NOT NULL,
    project     TEXT,
    provider    TEXT,
    campaign_id TEXT,
    session_id  TEXT,
    unit_id     TEXT,
    duration_ms INTEGER,
    meta        TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ix_orch_events_ts ON orch_events(ts);
CREATE TABLE IF NOT EXISTS orch_rollup_daily (
    day             TEXT NOT NULL,
    project         TEXT NOT NULL DEFAULT '',
    provider        TEXT NOT NULL DEFAULT '',
    sessions        INTEGER NOT NULL DEFAULT 0,
    agents_launched INTEGER NOT NULL DEFAULT 0,
    units_done      INTEGER NOT NULL DEFAULT 0,
    units_failed    INTEGER NOT NULL DEFAULT 0,
    active_ms       INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, project, provider)
);
CREATE TABLE IF NOT EXISTS cost_rollup_daily (
    day           TEXT NOT NULL,
    provider      TEXT NOT NULL,
    tokens_in     INTEGER NOT NULL DEFAULT 0,
    tokens_out    INTEGER NOT NULL DEFAULT 0,
    api_cost_usd  REAL NOT NULL DEFAULT 0,
    plan_cost_usd REAL NOT NULL DEFAULT 0,
    saved_usd     REAL NOT NULL DEFAULT 0,
    tokens_exact  INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, provider)
);
CREATE TABLE IF NOT EXISTS telemetry_outbox (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    ts         INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    payload    TEXT NOT NULL DEFAULT '{}',
    sent_at    INTEGER
);
-- The engine counts the unsent events on every tick; sent rows stay until purged.
CREATE INDEX IF NOT EXISTS ix_telemetry_outbox_unsent ON telemetry_outbox(sent_at, id);
CREATE TABLE IF NOT EXISTS meta (
    k TEXT PRIMARY KEY,
    v TEXT
);
)sql";

} // namespace

Result<void> apply_usage_schema(sqlite3* db)
{
    return sqlite::exec(db, usage_schema);
}

Result<sqlite::Database> open_usage_db(const std::filesystem::path& data_root)
{
    TRY_VOID(create_folder(data_root));
    return sqlite::open_database((data_root / "usage.db").string(), apply_usage_schema, sqlite::Journal::Wal);
}

Result<sqlite::Database> open_usage_in_memory()
{
    return sqlite::open_database(":memory:", apply_usage_schema, sqlite::Journal::Default);
}

std::optional<std::string> meta_get(sqlite3* db, std::string_view key)
{
    auto statement = sqlite::prepare_cached(db, "SELECT v FROM meta WHERE k=?1");
    if (!statement) return std::nullopt;
    (*statement)->bind(1, key);
    const auto row = (*statement)->step();
    if (!row || !*row) return std::nullopt;
    return (*statement)->column_text(0);
}

Result<void> meta_set(sqlite3* db, std::string_view key, std::string_view value)
{
    auto statement =
        TRY(sqlite::prepare_cached(db, "INSERT INTO meta(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v"));
    statement->bind(1, key).bind(2, value);
    return statement->run();
}

} // namespace tbk::usage
