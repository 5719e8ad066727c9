// The statement cache of a connection: a query run again reuses its prepared statement, the cache
// never holds more than its capacity, a statement comes back clean, and a lent statement outliving
// its connection is harmless.
#include "core/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace tbk;

namespace {

sqlite::Database open_cache_fixture()
{
    auto db = sqlite::open_database(":memory:", [](sqlite3* raw) {
        return sqlite::exec(raw, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT);"
                                 "INSERT INTO items(label) VALUES ('one'), ('two'), ('three');");
    }, sqlite::Journal::Default, sqlite::VectorExtension::AsIs);
    EXPECT_TRUE(db.has_value());
    return std::move(db).value();
}

std::optional<std::string> label_of(sqlite3* db, std::int64_t id)
{
    auto statement = sqlite::prepare_cached(db, "SELECT label FROM items WHERE id = ?1");
    EXPECT_TRUE(statement.has_value());
    (*statement)->bind(1, id);
    if (!(*statement)->step().value_or(false)) return std::nullopt;
    return (*statement)->column_text(0);
}

} // namespace

TEST(StatementCache, ARepeatedQueryReusesOneStatement)
{
    auto db = open_cache_fixture();
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(label_of(db.get(), 2), "two");
        EXPECT_EQ(label_of(db.get(), 3), "three");
    }
    EXPECT_EQ(sqlite::cached_statement_count(db.get()), 1u);
    EXPECT_EQ(sqlite::open_statement_count(db.get()), 1u);
}

TEST(StatementCache, StaysBoundedAndKeepsTheMostRecentlyUsed)
{
    auto db = open_cache_fixture();
    const auto query = [](int number) { return fmt::format("SELECT {} + id FROM items WHERE id = 1", number); };
    for (int number = 0; number < 40; ++number) {
        auto statement = sqlite::prepare_cached(db.get(), query(number));
        ASSERT_TRUE(statement.has_value());
        ASSERT_TRUE((*statement)->step().value_or(false));
        EXPECT_EQ((*statement)->column_int(0), number + 1);
        // Query 0 is used all along: it must survive the evictions.
        if (number % 4 == 3) {
            ASSERT_TRUE(sqlite::prepare_cached(db.get(), query(0)).has_value());
        }
    }
    EXPECT_EQ(sqlite::cached_statement_count(db.get()), sqlite::statement_cache_capacity);
    EXPECT_EQ(sqlite::open_statement_count(db.get()), sqlite::statement_cache_capacity);

    // The most recent query and the one kept in use are served from the cache: no new statement.
    {
        auto recent = sqlite::prepare_cached(db.get(), query(39));
        auto kept = sqlite::prepare_cached(db.get(), query(0));
        ASSERT_TRUE(recent.has_value() && kept.has_value());
        EXPECT_EQ(sqlite::open_statement_count(db.get()), sqlite::statement_cache_capacity);
    }
    // An early query was evicted: it is prepared anew, and handing it back evicts another.
    {
        auto early = sqlite::prepare_cached(db.get(), query(1));
        ASSERT_TRUE(early.has_value());
        EXPECT_EQ(sqlite::open_statement_count(db.get()), sqlite::statement_cache_capacity + 1);
    }
    EXPECT_EQ(sqlite::cached_statement_count(db.get()), sqlite::statement_cache_capacity);
    EXPECT_EQ(sqlite::open_statement_count(db.get()), sqlite::statement_cache_capacity);
}

TEST(StatementCache, AReturnedStatementIsResetAndForgetsItsBindings)
{
    auto db = open_cache_fixture();
    {
        auto statement = sqlite::prepare_cached(db.get(), "SELECT count(*) FROM items WHERE ?1 IS NULL OR id = ?1");
        ASSERT_TRUE(statement.has_value());
        (*statement)->bind(1, std::int64_t{2});
        // Left in the middle of its rows.
        ASSERT_TRUE((*statement)->step().value_or(false));
        EXPECT_EQ((*statement)->column_int(0), 1);
    }
    auto again = sqlite::prepare_cached(db.get(), "SELECT count(*) FROM items WHERE ?1 IS NULL OR id = ?1");
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE((*again)->step().value_or(false));
    EXPECT_EQ((*again)->column_int(0), 3);
}

TEST(StatementCache, TwoLentStatementsOfOneTextBothWork)
{
    auto db = open_cache_fixture();
    constexpr const char* sql = "SELECT label FROM items ORDER BY id";
    {
        auto outer = sqlite::prepare_cached(db.get(), sql);
        ASSERT_TRUE(outer.has_value());
        ASSERT_TRUE((*outer)->step().value_or(false));
        auto inner = sqlite::prepare_cached(db.get(), sql);
        ASSERT_TRUE(inner.has_value());
        ASSERT_TRUE((*inner)->step().value_or(false));
        ASSERT_TRUE((*inner)->step().value_or(false));
        EXPECT_EQ((*inner)->column_text(0), "two");
        EXPECT_EQ((*outer)->column_text(0), "one");
        EXPECT_EQ(sqlite::open_statement_count(db.get()), 2u);
    }
    EXPECT_EQ(sqlite::cached_statement_count(db.get()), 1u);
    EXPECT_EQ(sqlite::open_statement_count(db.get()), 1u);
}

TEST(StatementCache, AFailedPrepareIsReportedAndCachesNothing)
{
    auto db = open_cache_fixture();
    const auto statement = sqlite::prepare_cached(db.get(), "SELECT label FROM missing_table");
    ASSERT_FALSE(statement.has_value());
    EXPECT_NE(statement.error().text.find("missing_table"), std::string::npos) << statement.error().text;
    EXPECT_EQ(sqlite::cached_statement_count(db.get()), 0u);
}

TEST(StatementCache, AStatementOutlivingItsConnectionIsFinalizedQuietly)
{
    auto db = open_cache_fixture();
    std::optional<sqlite::CachedStatement> lent;
    {
        auto statement = sqlite::prepare_cached(db.get(), "SELECT label FROM items");
        ASSERT_TRUE(statement.has_value());
        lent.emplace(std::move(*statement));
    }
    (void)label_of(db.get(), 1); // a second, cached statement
    db.reset();
    // Handing the statement back must not touch the closed connection's cache (the sanitizer
    // build checks this); the connection itself goes once its last statement is finalized.
    lent.reset();
    SUCCEED();
}
