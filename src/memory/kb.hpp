// The knowledge base: excerpts ("chunks") of past agent sessions in memory.db, apart from the
// curated memories. Stores a session's chunks (replacing the earlier ones), searches them by full
// text and by vector nearness fused by reciprocal rank, fills the vector index in batches,
// counts, and deletes. Every operation takes the memory.db connection; in the desktop program the
// caller holds the memory.db guard, and the embedder's own lock is taken inside it. Depends on
// core (json, sqlite, clock) and memory (store, memories, embedder).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "memory/embedder.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::memory {

/// What an excerpt of a transcript is.
enum class SegmentKind {
    UserMsg,  ///< "userMsg": a request the user typed (also a whole stored report).
    FileEdit, ///< "fileEdit": a change the agent made to a file.
    Command,  ///< "command": a tool call or command, or what it printed.
    Error,    ///< "error": a tool call, command or step that failed.
};

/// The kind's stored name.
std::string_view segment_kind_name(SegmentKind kind);

/// One excerpt of an agent transcript.
struct TranscriptSegment {
    std::string content;
    std::int64_t source_start = 0; ///< Byte offset of the excerpt's line in its file.
    std::int64_t source_end = 0;
    SegmentKind kind = SegmentKind::UserMsg;
};

/// The excerpts of one transcript, with where they come from.
struct SegmentedTranscript {
    std::string source; ///< The transcript's (or report's) path.
    std::vector<TranscriptSegment> segments;
    bool truncated = false; ///< Not stored.
};

/// One search result; JSON keys in the order of the fields.
struct KbHit {
    std::int64_t id = 0;
    std::optional<std::string> project;
    std::optional<std::string> sessionId;
    std::string segmentKind;
    std::string content;
    std::optional<std::string> source;
    std::int64_t createdAt = 0;
    double score = 0;
};
Json encode(const KbHit& hit);

struct KbStatus {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> byKind; ///< Only the kinds that have chunks.
    std::int64_t sessions = 0;                  ///< Distinct non-null session ids.
    bool vectorEnabled = false;
    std::int64_t vectors = 0;
    std::int64_t vectorsPending = 0; ///< total - vectors.
};
/// Keys in ascending byte order.
Json encode(const KbStatus& status);

struct BackfillResult {
    std::int64_t encoded = 0;   ///< Chunks taken in this batch.
    std::int64_t remaining = 0; ///< Chunks still without a vector.
};
Json encode(const BackfillResult& result);

/// The chunk `id` with score 0, or nothing when there is none. The error is SQLite's text.
Result<std::optional<KbHit>> query_kb_chunk_by_id(sqlite3* db, std::int64_t id);

/// How many nearest neighbours a search asks the vector index for: 4 x max(top K, 10), within
/// the index's limit of 4096. Pure.
std::int64_t vector_candidates(std::uint64_t top_k);

namespace kb {

/// Deletes every chunk of `session_id` (whatever its project), with their vectors when the
/// vector index is available, then stores one chunk per segment, all stamped with one time.
/// Returns the number stored. Not one transaction: a failure returns at once and keeps what was
/// done; the next store of the session replaces it whole.
Result<std::int64_t> replace_session_chunks(sqlite3* db, std::string_view project, std::string_view session_id,
                                            const SegmentedTranscript& transcript);

/// The best chunks for `text`, best first: the full-text list (64 at most) and, when the vector
/// index is available and the text is not blank, the nearest vectors of `embedder`'s embedding of
/// the text, fused by reciprocal rank; filtered by project (exact) after the fusion; stops once
/// `top_k` hits are in (the test follows each append, so 0 gives at most one). The vector half
/// never fails the search.
Result<std::vector<KbHit>> search(sqlite3* db, const std::optional<std::string>& project, std::string_view text,
                                  std::uint64_t top_k, EmbedderSlot& embedder = memory::embedder());

/// The full-text half of `search`: the ids of the chunks that match `text` (of `project` when
/// given), best bm25 first, 64 at most; empty when the text has no word. The error is SQLite's text.
Result<std::vector<std::int64_t>> full_text_matches(sqlite3* db, const std::optional<std::string>& project,
                                                    std::string_view text);

/// The vector half of `search`: the row ids of the vectors nearest to `embedder`'s embedding of
/// `text`, nearest first, vector_candidates(top_k) at most; empty without the vector index, for a
/// blank text and on any failure.
std::vector<std::int64_t> nearest_chunks(sqlite3* db, std::string_view text, std::uint64_t top_k, EmbedderSlot& embedder);

/// Removes the vectors whose chunk is gone, then embeds up to `batch` chunks that have no vector
/// yet, in sub-batches, and stores their vectors. "vectoriel indisponible (sqlite-vec non
/// chargé)" without the vector index; an embedder error stores nothing of its sub-batch.
Result<BackfillResult> backfill_embeddings(sqlite3* db, std::uint64_t batch, EmbedderSlot& embedder = memory::embedder());

/// The counts of chunks, kinds, sessions and vectors.
Result<KbStatus> kb_status(sqlite3* db);

/// Deletes the chunks of `project`, or every chunk without one, with their vectors when the
/// vector index is available; returns the number of chunks deleted.
Result<std::int64_t> clear(sqlite3* db, const std::optional<std::string>& project);

} // namespace kb

} // namespace tbk::memory
