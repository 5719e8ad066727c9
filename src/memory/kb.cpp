#include "memory/kb.hpp"

#include "core/clock.hpp"
#include "core/json_variants.hpp"
#include "core/sqlite.hpp"
#include "memory/memories.hpp"
#include "memory/store.hpp"

#include <algorithm>
#include <limits>

namespace tbk::memory {

namespace {

/// The full-text half reads at most this many candidates.
constexpr std::int64_t full_text_cap = 64;
/// sqlite-vec refuses a k above this.
constexpr std::int64_t vector_k_limit = 4096;
/// Chunks embedded and stored together by a backfill: what one batch keeps in memory at once.
constexpr std::int64_t backfill_step = 256;

const std::string& chunk_lookup_sql()
{
    static const std::string sql = "SELECT id, project, session_id, segment_kind, content, source, created_at "
                                   "FROM kb_chunks WHERE id = ?1";
    return sql;
}

std::int64_t saturated(std::uint64_t count)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int64_t>::max()));
}

void bind_optional(sqlite::Statement& statement, int index, const std::optional<std::string>& value)
{
    if (value) statement.bind(index, *value);
    else statement.bind_null(index);
}

KbHit read_hit(const sqlite::Statement& row)
{
    KbHit hit;
    hit.id = row.column_int(0);
    hit.project = row.column_text(1);
    hit.sessionId = row.column_text(2);
    hit.segmentKind = row.column_text(3).value_or("");
    hit.content = row.column_text(4).value_or("");
    hit.source = row.column_text(5);
    hit.createdAt = row.column_int(6);
    return hit;
}

Result<std::optional<KbHit>> look_up_chunk(sqlite::Statement& lookup, std::int64_t id)
{
    lookup.reset();
    lookup.bind(1, id);
    if (!TRY(lookup.step())) return std::optional<KbHit>{};
    return std::optional<KbHit>(read_hit(lookup));
}

Result<std::vector<std::int64_t>> read_ids(sqlite::Statement& statement)
{
    std::vector<std::int64_t> ids;
    while (TRY(statement.step())) ids.push_back(statement.column_int(0));
    return ids;
}

/// Deletes the vectors of `ids`, one point delete each (the index answers a rowid at once). A
/// connection whose file has the index but which lacks the module (a program without
/// sqlite-vec) cannot: the chunks are deleted all the same, and the next backfill removes the
/// vectors left without a chunk.
void delete_vectors(sqlite3* db, const std::vector<std::int64_t>& ids)
{
    if (ids.empty()) return;
    auto remove = sqlite::Statement::prepare(db, "DELETE FROM vec_kb WHERE rowid = ?1");
    if (!remove) return;
    for (const auto id : ids) {
        remove->reset();
        remove->bind(1, id);
        if (!remove->run()) return;
    }
}

/// Groups the writes of one operation into one commit, which is what makes them fast on a file
/// (one sync instead of one per row), and keeps whatever was written when the operation stops
/// early on an error: the savepoint is released, never rolled back.
class GroupedWrites {
public:
    explicit GroupedWrites(sqlite3* db) : m_db(db), m_open(sqlite::exec(db, "SAVEPOINT kb_writes").has_value()) {}
    ~GroupedWrites()
    {
        if (m_open) (void)sqlite::exec(m_db, "RELEASE kb_writes");
    }
    GroupedWrites(const GroupedWrites&) = delete;
    GroupedWrites& operator=(const GroupedWrites&) = delete;

private:
    sqlite3* m_db;
    bool m_open;
};

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char character) {
        return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\f'
            || character == '\v';
    });
}

} // namespace

std::string_view segment_kind_name(SegmentKind kind)
{
    switch (kind) {
    case SegmentKind::UserMsg: return "userMsg";
    case SegmentKind::FileEdit: return "fileEdit";
    case SegmentKind::Command: return "command";
    case SegmentKind::Error: return "error";
    }
    return "userMsg";
}

Json encode(const KbHit& hit)
{
    Json out = Json::object();
    out["id"] = hit.id;
    out["project"] = tbk::encode(hit.project);
    out["sessionId"] = tbk::encode(hit.sessionId);
    out["segmentKind"] = hit.segmentKind;
    out["content"] = hit.content;
    out["source"] = tbk::encode(hit.source);
    out["createdAt"] = hit.createdAt;
    out["score"] = hit.score;
    return out;
}

Json encode(const KbStatus& status)
{
    Json by_kind = Json::object();
    for (const auto& [kind, count] : status.byKind) by_kind[kind] = count;
    Json out = Json::object();
    out["byKind"] = std::move(by_kind);
    out["sessions"] = status.sessions;
    out["total"] = status.total;
    out["vectorEnabled"] = status.vectorEnabled;
    out["vectors"] = status.vectors;
    out["vectorsPending"] = status.vectorsPending;
    return out;
}

Json encode(const BackfillResult& result)
{
    Json out = Json::object();
    out["encoded"] = result.encoded;
    out["remaining"] = result.remaining;
    return out;
}

std::int64_t vector_candidates(std::uint64_t top_k)
{
    const auto wanted = std::max<std::uint64_t>(top_k, 10);
    // Compared before multiplying: a huge top K must not wrap around.
    return wanted >= static_cast<std::uint64_t>(vector_k_limit) / 4 ? vector_k_limit : static_cast<std::int64_t>(4 * wanted);
}

Result<std::optional<KbHit>> query_kb_chunk_by_id(sqlite3* db, std::int64_t id)
{
    auto lookup = TRY(sqlite::prepare_cached(db, chunk_lookup_sql()));
    return look_up_chunk(*lookup, id);
}

namespace kb {

Result<std::int64_t> replace_session_chunks(sqlite3* db, std::string_view project, std::string_view session_id,
                                            const SegmentedTranscript& transcript)
{
    const GroupedWrites grouped(db);
    // The session's vectors go first, while their chunks still say which they are: left behind,
    // they would crowd the nearest-neighbour list with dead copies at every new ingest.
    if (vector_index_available()) {
        auto ids = TRY(sqlite::Statement::prepare(db, "SELECT id FROM kb_chunks WHERE session_id = ?1"));
        ids.bind(1, session_id);
        delete_vectors(db, TRY(read_ids(ids)));
    }
    auto remove = TRY(sqlite::Statement::prepare(db, "DELETE FROM kb_chunks WHERE session_id = ?1"));
    remove.bind(1, session_id);
    TRY_VOID(remove.run());

    const auto created_at = now_ms();
    auto insert = TRY(sqlite::Statement::prepare(
        db, "INSERT INTO kb_chunks(project, session_id, segment_kind, content, source, source_start, source_end, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    std::int64_t stored = 0;
    for (const auto& segment : transcript.segments) {
        insert.reset();
        insert.bind(1, project).bind(2, session_id).bind(3, segment_kind_name(segment.kind)).bind(4, segment.content);
        insert.bind(5, transcript.source).bind(6, segment.source_start).bind(7, segment.source_end).bind(8, created_at);
        TRY_VOID(insert.run());
        ++stored;
    }
    return stored;
}

Result<std::vector<std::int64_t>> full_text_matches(sqlite3* db, const std::optional<std::string>& project,
                                                    std::string_view text)
{
    const auto match = fts_query(text);
    if (!match) return std::vector<std::int64_t>{};
    // kb_bm25_top orders as bm25 does, but skips the length lookup of the matches that cannot
    // reach the 64 best (see kb_rank.hpp).
    if (!project) {
        // Without a project the join to kb_chunks would only confirm that each match has its
        // chunk, which the triggers already guarantee: one row lookup fewer per match, and a
        // common word matches most of the chunks.
        auto statement = TRY(sqlite::prepare_cached(db, "SELECT rowid FROM kb_fts WHERE kb_fts MATCH ?1 "
                                                        "ORDER BY kb_bm25_top(kb_fts, ?2) LIMIT ?2"));
        statement->bind(1, *match).bind(2, full_text_cap);
        return read_ids(*statement);
    }
    // The project's ids are gathered once into a small index, instead of reading the chunk of
    // every match (the unary plus keeps the full-text index from being asked once per id).
    auto statement = TRY(sqlite::prepare_cached(db, "SELECT rowid FROM kb_fts WHERE kb_fts MATCH ?1 "
                                                    "AND +rowid IN (SELECT id FROM kb_chunks WHERE project = ?2) "
                                                    "ORDER BY kb_bm25_top(kb_fts, ?3) LIMIT ?3"));
    statement->bind(1, *match).bind(2, *project).bind(3, full_text_cap);
    return read_ids(*statement);
}

std::vector<std::int64_t> nearest_chunks(sqlite3* db, std::string_view text, std::uint64_t top_k, EmbedderSlot& embedder)
{
    if (!vector_index_available() || is_blank(text)) return {};
    const auto embedding = embedder.embed_query(text);
    if (!embedding) return {};
    auto statement =
        sqlite::prepare_cached(db, "SELECT rowid FROM vec_kb WHERE embedding MATCH ?1 AND k = ?2 ORDER BY distance");
    if (!statement) return {};
    (*statement)->bind_blob(1, embedding_blob(*embedding)).bind(2, vector_candidates(top_k));
    auto ids = read_ids(**statement);
    return ids ? std::move(*ids) : std::vector<std::int64_t>{};
}

Result<std::vector<KbHit>> search(sqlite3* db, const std::optional<std::string>& project, std::string_view text,
                                  std::uint64_t top_k, EmbedderSlot& embedder)
{
    const auto full_text = TRY(full_text_matches(db, project, text));
    const auto nearest = nearest_chunks(db, text, top_k, embedder);
    if (full_text.empty() && nearest.empty()) return std::vector<KbHit>{};

    std::vector<KbHit> hits;
    auto lookup = TRY(sqlite::prepare_cached(db, chunk_lookup_sql()));
    for (const auto& [id, score] : rrf_fuse({full_text, nearest})) {
        auto hit = TRY(look_up_chunk(*lookup, id));
        if (!hit) continue; // a vector that outlived its chunk
        if (project && hit->project != project) continue;
        hit->score = score;
        hits.push_back(std::move(*hit));
        if (hits.size() >= top_k) break;
    }
    return hits;
}

Result<BackfillResult> backfill_embeddings(sqlite3* db, std::uint64_t batch, EmbedderSlot& embedder)
{
    if (!vector_index_available()) return fail("vectoriel indisponible (sqlite-vec non chargé)");
    // Vectors whose chunk was deleted without them (by a connection without the vector module).
    TRY_VOID(sqlite::exec(db, "DELETE FROM vec_kb WHERE rowid NOT IN (SELECT id FROM kb_chunks)"));

    const auto wanted = saturated(batch);
    auto pending = TRY(sqlite::Statement::prepare(
        db, "SELECT id, content FROM kb_chunks WHERE id > ?1 AND id NOT IN (SELECT rowid FROM vec_kb) ORDER BY id LIMIT ?2"));
    auto insert = TRY(sqlite::Statement::prepare(db, "INSERT INTO vec_kb(rowid, embedding) VALUES (?1, ?2)"));
    BackfillResult result;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (result.encoded < wanted) {
        pending.reset();
        pending.bind(1, after).bind(2, std::min(backfill_step, wanted - result.encoded));
        std::vector<std::int64_t> ids;
        std::vector<std::string> contents;
        while (TRY(pending.step())) {
            ids.push_back(pending.column_int(0));
            contents.push_back(pending.column_text(1).value_or(""));
        }
        if (ids.empty()) break;
        result.encoded += static_cast<std::int64_t>(ids.size());
        after = ids.back();
        const auto embeddings = TRY(embedder.embed_batch(contents));
        const GroupedWrites grouped(db);
        for (std::size_t index = 0; index < ids.size() && index < embeddings.size(); ++index) {
            insert.reset();
            insert.bind(1, ids[index]).bind_blob(2, embedding_blob(embeddings[index]));
            TRY_VOID(insert.run());
        }
    }
    auto remaining = TRY(sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM kb_chunks WHERE id NOT IN (SELECT rowid FROM vec_kb)"));
    if (TRY(remaining.step())) result.remaining = remaining.column_int(0);
    return result;
}

Result<KbStatus> kb_status(sqlite3* db)
{
    KbStatus status;
    auto kinds = TRY(sqlite::Statement::prepare(db, "SELECT segment_kind, COUNT(*) FROM kb_chunks GROUP BY segment_kind"));
    while (TRY(kinds.step())) {
        const auto count = kinds.column_int(1);
        status.byKind[kinds.column_text(0).value_or("")] += count;
        status.total += count;
    }
    auto sessions = TRY(sqlite::Statement::prepare(db, "SELECT COUNT(DISTINCT session_id) FROM kb_chunks"));
    if (TRY(sessions.step())) status.sessions = sessions.column_int(0);
    status.vectorEnabled = vector_index_available();
    if (status.vectorEnabled) {
        auto vectors = sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM vec_kb");
        if (vectors) {
            const auto row = vectors->step();
            if (row && *row) status.vectors = vectors->column_int(0);
        }
    }
    status.vectorsPending = status.total - status.vectors;
    return status;
}

Result<std::int64_t> clear(sqlite3* db, const std::optional<std::string>& project)
{
    if (vector_index_available()) {
        if (project) {
            auto ids = TRY(sqlite::Statement::prepare(db, "SELECT id FROM kb_chunks WHERE project = ?1"));
            ids.bind(1, *project);
            delete_vectors(db, TRY(read_ids(ids)));
        } else {
            (void)sqlite::exec(db, "DELETE FROM vec_kb"); // as delete_vectors: the backfill finishes the job
        }
    }
    auto remove = TRY(sqlite::Statement::prepare(db, "DELETE FROM kb_chunks WHERE (?1 IS NULL OR project = ?1)"));
    bind_optional(remove, 1, project);
    TRY_VOID(remove.run());
    return sqlite::changes(db);
}

} // namespace kb

} // namespace tbk::memory
