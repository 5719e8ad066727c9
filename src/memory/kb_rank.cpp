#include "memory/kb_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <queue>
#include <string>
#include <vector>

namespace tbk::memory {

namespace {

// FTS5's bm25 constants.
constexpr double bm25_k1 = 1.2;
constexpr double bm25_b = 0.75;

/// What one query keeps across its rows: the figures bm25 computes once per query, and the
/// positive scores of the best rows so far (the smallest on top).
struct TopRanking {
    std::vector<double> idf;
    std::vector<double> frequency; ///< Of the current row, per phrase.
    double average_length = 0;
    std::int64_t limit = 0;
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    std::int64_t last_rowid = std::numeric_limits<std::int64_t>::min();
    bool has_last = false;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count)
{
    ++*static_cast<std::int64_t*>(count);
    return SQLITE_OK;
}

void free_ranking(void* ranking)
{
    delete static_cast<TopRanking*>(ranking);
}

/// The query's figures, computed on its first row exactly as bm25 computes them.
int ranking_of(const Fts5ExtensionApi* api, Fts5Context* fts, std::int64_t limit, TopRanking** out)
{
    auto* ranking = static_cast<TopRanking*>(api->xGetAuxdata(fts, 0));
    if (ranking) {
        *out = ranking;
        return SQLITE_OK;
    }
    auto* fresh = new (std::nothrow) TopRanking;
    if (!fresh) return SQLITE_NOMEM;
    const int phrases = api->xPhraseCount(fts);
    fresh->idf.assign(static_cast<std::size_t>(phrases), 0.0);
    fresh->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    fresh->limit = limit;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) fresh->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    for (int phrase = 0; rc == SQLITE_OK && phrase < phrases; ++phrase) {
        std::int64_t hits = 0;
        rc = api->xQueryPhrase(fts, phrase, &hits, count_row);
        if (rc != SQLITE_OK) break;
        // The same expression as bm25's, so that the scores come out bit for bit the same.
        double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        fresh->idf[static_cast<std::size_t>(phrase)] = idf;
    }
    if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, fresh, free_ranking); // frees it on failure
    else delete fresh;
    if (rc != SQLITE_OK) return rc;
    *out = fresh;
    return SQLITE_OK;
}

/// bm25's sum for the current row's phrase frequencies and a row length, positive. Every step
/// is monotonic in the length, so a smaller length never gives a smaller sum.
double positive_score(const TopRanking& ranking, double length)
{
    double score = 0.0;
    for (std::size_t phrase = 0; phrase < ranking.idf.size(); ++phrase) {
        const double frequency = ranking.frequency[phrase];
        score += ranking.idf[phrase]
            * ((frequency * (bm25_k1 + 1.0))
               / (frequency + bm25_k1 * (1 - bm25_b + bm25_b * length / ranking.average_length)));
    }
    return score;
}

void bm25_top(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count, sqlite3_value** values)
{
    if (count != 1) {
        sqlite3_result_error(context, "kb_bm25_top: one argument expected (how many rows are kept)", -1);
        return;
    }
    TopRanking* ranking = nullptr;
    int rc = ranking_of(api, fts, sqlite3_value_int64(values[0]), &ranking);
    int instances = 0;
    if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    std::fill(ranking->frequency.begin(), ranking->frequency.end(), 0.0);
    // The row holds at least as many tokens as the offset of its last instance, plus one.
    int shortest = 0;
    for (int index = 0; index < instances; ++index) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, index, &phrase, &column, &offset);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        ranking->frequency[static_cast<std::size_t>(phrase)] += 1.0;
        shortest = std::max(shortest, offset + 1);
    }
    const bool full = static_cast<std::int64_t>(ranking->best.size()) >= ranking->limit;
    if (full && (ranking->limit <= 0 || positive_score(*ranking, static_cast<double>(shortest)) < ranking->best.top())) {
        sqlite3_result_double(context, 1.0); // cannot be among the best: no length lookup
        return;
    }
    int length = 0;
    rc = api->xColumnSize(fts, -1, &length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    const double score = positive_score(*ranking, static_cast<double>(length));
    // A row scored twice (should the statement ask again) must not take two places.
    const auto rowid = api->xRowid(fts);
    if (!ranking->has_last || rowid != ranking->last_rowid) {
        ranking->has_last = true;
        ranking->last_rowid = rowid;
        if (!full) ranking->best.push(score);
        else if (score > ranking->best.top()) {
            ranking->best.pop();
            ranking->best.push(score);
        }
    }
    sqlite3_result_double(context, -1.0 * score);
}

} // namespace

Result<void> register_bm25_top(sqlite3* db)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (!api) return fail("no FTS5 in this SQLite");
    if (api->xCreateFunction(api, "kb_bm25_top", nullptr, bm25_top, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
    return {};
}

} // namespace tbk::memory
