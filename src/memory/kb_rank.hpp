// The knowledge base's full-text ranking: FTS5's bm25 for the best N matches only. A query that
// orders a common word's matches by bm25 pays one document-length lookup per match; most of
// those matches cannot reach the best N, and an upper bound of their score, computed from what
// the match itself holds, tells so without the lookup. Depends on SQLite (FTS5).
#pragma once

#include "core/result.hpp"

struct sqlite3;

namespace tbk::memory {

/// Registers on `db` the FTS5 auxiliary function kb_bm25_top(table, n). For a match among the
/// n best of the query so far it returns exactly bm25(table); for any other it returns 1.0,
/// which sorts after every bm25 score (all negative), so "ORDER BY kb_bm25_top(t, n) LIMIT n"
/// gives the rows, scores and order of "ORDER BY bm25(t) LIMIT n" (rows of equal score in no
/// defined order in both). The error is SQLite's text.
Result<void> register_bm25_top(sqlite3* db);

} // namespace tbk::memory
