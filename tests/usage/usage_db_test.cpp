#include "usage/usage_db.hpp"

#include "memory/sqlite_test_support.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

void expect_usage_schema(sqlite3* db)
{
    const auto tables = object_names(db, "table");
    ASSERT_TRUE(tables.has_value()) << tables.error().text;
    EXPECT_EQ(*tables, (std::vector<std::string>{"cost_rollup_daily", "meta", "orch_events", "orch_rollup_daily",
                                                 "rate_windows", "sqlite_sequence", "sub_usage", "telemetry_outbox"}));

    const auto indexes = query_column(db, "SELECT name || ' ON ' || tbl_name FROM sqlite_master "
                                          "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    ASSERT_TRUE(indexes.has_value()) << indexes.error().text;
    EXPECT_EQ(*indexes, (std::vector<std::string>{"ix_orch_events_ts ON orch_events", "ix_sub_usage_day ON sub_usage",
                                                  "ix_telemetry_outbox_unsent ON telemetry_outbox"}));

    const struct {
        const char* table;
        std::vector<std::string> columns;
    } tables_and_columns[] = {
        {"sub_usage",
         {"id", "provider", "model", "target", "project", "day", "messages", "tokens_in", "tokens_out", "cache_read",
          "cache_write", "tokens_exact", "source", "sampled_at"}},
        {"telemetry_outbox", {"id", "ts", "event_type", "payload", "sent_at"}},
        {"meta", {"k", "v"}},
        {"orch_events",
         {"id", "ts", "kind", "project", "provider", "campaign_id", "session_id", "unit_id", "duration_ms", "meta"}},
    };
    for (const auto& item : tables_and_columns) {
        SCOPED_TRACE(item.table);
        const auto columns = column_names(db, item.table);
        ASSERT_TRUE(columns.has_value()) << columns.error().text;
        EXPECT_EQ(*columns, item.columns);
    }

    // Rollups and rate windows hold one row per key.
    const struct {
        const char* table;
        std::vector<std::string> key;
    } keys[] = {
        {"rate_windows", {"provider", "target"}},
        {"orch_rollup_daily", {"day", "project", "provider"}},
        {"cost_rollup_daily", {"day", "provider"}},
        {"meta", {"k"}},
    };
    for (const auto& item : keys) {
        SCOPED_TRACE(item.table);
        const auto key = query_column(
            db, fmt::format("SELECT name FROM pragma_table_info('{}') WHERE pk > 0 ORDER BY pk", item.table));
        ASSERT_TRUE(key.has_value()) << key.error().text;
        EXPECT_EQ(*key, item.key);
    }
}

} // namespace

TEST(UsageDatabaseOpen, CreatesDataRootAndFullSchema)
{
    TempFolder folder;
    const auto data_root = folder.path() / "root";
    auto db = usage::open_usage_db(data_root);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_TRUE(std::filesystem::is_regular_file(data_root / "usage.db"));
    expect_usage_schema(db->get());
    const auto journal = query_text(db->get(), "PRAGMA journal_mode");
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(*journal, "wal");
}

TEST(UsageDatabaseOpen, InMemoryHasTheSameSchema)
{
    auto db = usage::open_usage_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    expect_usage_schema(db->get());
}

TEST(UsageDatabaseOpen, ColumnsHaveTheirDefaults)
{
    auto db = usage::open_usage_in_memory();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    sqlite3* raw = db->get();
    ASSERT_TRUE(sqlite::exec(raw, R"sql(
        INSERT INTO sub_usage(provider, day, sampled_at) VALUES ('claude', '2025-01-02', 10);
        INSERT INTO rate_windows(provider, detected_at) VALUES ('codex', 11);
        INSERT INTO orch_events(ts, kind) VALUES (12, 'unit_done');
        INSERT INTO orch_rollup_daily(day) VALUES ('2025-01-02');
        INSERT INTO cost_rollup_daily(day, provider) VALUES ('2025-01-02', 'claude');
        INSERT INTO telemetry_outbox(ts, event_type) VALUES (13, 'app_opened');
    )sql"));
    const struct {
        const char* query;
        const char* expected;
    } cases[] = {
        {"SELECT IFNULL(model, 'NULL') || '|' || target || '|' || messages || tokens_in || tokens_out || cache_read "
         "|| cache_write || tokens_exact FROM sub_usage",
         "NULL|local|000000"},
        {"SELECT target || '|' || IFNULL(resume_at, 'NULL') || '|' || IFNULL(capacity_pct, 'NULL') FROM rate_windows",
         "local|NULL|NULL"},
        {"SELECT meta FROM orch_events", "{}"},
        {"SELECT '[' || project || '][' || provider || ']' || sessions || agents_launched || units_done || "
         "units_failed || active_ms FROM orch_rollup_daily",
         "[][]00000"},
        {"SELECT tokens_in + tokens_out + tokens_exact + api_cost_usd + plan_cost_usd + saved_usd FROM "
         "cost_rollup_daily",
         "0.0"},
        {"SELECT payload || '|' || IFNULL(sent_at, 'NULL') FROM telemetry_outbox", "{}|NULL"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.query);
        const auto value = query_text(raw, item.query);
        ASSERT_TRUE(value.has_value()) << value.error().text;
        EXPECT_EQ(*value, item.expected);
    }
    // Each rate window is kept once per provider and target.
    EXPECT_FALSE(sqlite::exec(raw, "INSERT INTO rate_windows(provider, detected_at) VALUES ('codex', 14);"));
}

TEST(UsageDatabaseOpen, OpeningAgainKeepsRowsAndChangesNothing)
{
    TempFolder folder;
    std::string schema_before;
    {
        auto db = usage::open_usage_db(folder.path());
        ASSERT_TRUE(db.has_value()) << db.error().text;
        ASSERT_TRUE(sqlite::exec(db->get(), "INSERT INTO meta(k, v) VALUES ('install_id', 'abc');"));
        schema_before = schema_text(db->get()).value_or("");
        ASSERT_FALSE(schema_before.empty());
    }
    auto db = usage::open_usage_db(folder.path());
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_EQ(schema_text(db->get()).value_or(""), schema_before);
    const auto value = query_text(db->get(), "SELECT v FROM meta WHERE k = 'install_id'");
    ASSERT_TRUE(value.has_value()) << value.error().text;
    EXPECT_EQ(*value, "abc");
    // The schema runs on an already current connection without complaint.
    EXPECT_TRUE(usage::apply_usage_schema(db->get()));
}

TEST(UsageDatabaseOpen, RefusesAFileThatIsNotADatabase)
{
    TempFolder folder;
    const auto garbage = garbage_bytes();
    write_text(folder.path() / "usage.db", garbage);
    const auto db = usage::open_usage_db(folder.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().text.find("not a database"), std::string::npos) << db.error().text;
    EXPECT_EQ(read_text(folder.path() / "usage.db"), garbage);
}
