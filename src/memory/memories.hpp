// Curated memories: short facts for the coding agents, each global or tied to one project, kept
// in the `memories` table of memory.db. Insert, search (full text fused by reciprocal rank),
// soft delete and restore, review status, lists and counts; the records that leave the store and
// the two inputs the commands and the memory server read. Also the desktop program's guard of its
// one memory.db connection. Depends on core (json, sqlite, clock, unicode).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tbk::memory {

enum class MemoryKind {
    User,      ///< "user": about the user.
    Feedback,  ///< "feedback": how the user wants the work done.
    Project,   ///< "project": about the project.
    Reference, ///< "reference": where something is to be found.
};

/// The kind's stored and JSON name.
std::string_view kind_name(MemoryKind kind);

/// Reads a kind from JSON: exactly one of the four lower-case names, else the unknown-variant error.
Result<void> decode(const Json& value, MemoryKind& out);
Json encode(MemoryKind kind);

/// A memory to store. Read from an object, or from the array [project, kind, content, metadata].
struct RememberInput {
    std::optional<std::string> project; ///< Nothing for a global memory.
    MemoryKind kind = MemoryKind::Project;
    std::string content;
    Json metadata; ///< Any value; null when absent, stored as the text "null".
};
Result<void> decode(const Json& value, RememberInput& out);

/// A search. Read from an object, or from the array [project, text, topK, kinds].
struct Query {
    std::optional<std::string> project; ///< Nothing searches every project.
    std::string text;
    std::uint64_t topK = 8;
    std::vector<MemoryKind> kinds; ///< Empty keeps every kind.
};
Result<void> decode(const Json& value, Query& out);

/// A memory as it leaves the store; the review status is not part of it.
struct MemoryRecord {
    std::int64_t id = 0;
    std::optional<std::string> project;
    MemoryKind kind = MemoryKind::Project;
    std::string content;
    Json metadata; ///< The stored text parsed; text that does not parse reads as {}.
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::optional<std::int64_t> deletedAt;
};
Json encode(const MemoryRecord& record);

struct ScoredMemory {
    MemoryRecord memory;
    double score = 0;
};
Json encode(const ScoredMemory& scored);

/// The counts of live memories (pending ones included).
struct MemoryStatus {
    std::uint64_t total = 0;
    std::vector<std::pair<std::string, std::uint64_t>> byKind; ///< Kind text as stored, to its count.
    bool vectorEnabled = false; ///< Always false: curated memories have no vector index.
};
Json encode(const MemoryStatus& status);

/// The words of `text` as full-text terms: the runs of letters, digits and in-word marks, each
/// between double quotes (no quote can occur inside one). Ill-formed UTF-8 is replaced first. Pure.
std::vector<std::string> fts_terms(std::string_view text);

/// How many of a text's terms a query keeps. Every term is one more list for the full-text index
/// to rank: a pasted page of text (a thousand words) made one search hold the memory lock for a
/// minute and more, and agent launches wait on that lock.
inline constexpr std::size_t max_query_terms = 64;

/// The first max_query_terms terms joined by " OR ", or nothing when the text has no word. The
/// result can always be given to MATCH: operators, quotes and stars of the user's text never
/// reach the query. Pure.
std::optional<std::string> fts_query(std::string_view text);

/// Reciprocal-rank fusion with the constant 60: each id earns 1 / (rank + 61) from every list it
/// appears in (rank from 0); best first, ties in no defined order. Pure.
std::vector<std::pair<std::int64_t, double>> rrf_fuse(const std::vector<std::vector<std::int64_t>>& ranked_lists);

/// The live memory of `id`, or nothing. The error is SQLite's text.
Result<std::optional<MemoryRecord>> query_memory_by_id(sqlite3* db, std::int64_t id);

// The store operations. Each takes the memory.db connection; in the desktop program the caller
// holds the connection's guard (lock_store). Errors are SQLite's text; no operation retries.
namespace store {

/// "user", "feedback" and "reference" give those kinds; every other text gives project. Never fails.
MemoryKind kind_from_str(std::string_view text);

/// Stores an approved memory; returns its id.
Result<std::int64_t> insert(sqlite3* db, const RememberInput& input);
/// Stores a memory with the given status text ("pending" for distillation); returns its id.
Result<std::int64_t> insert_with_status(sqlite3* db, const RememberInput& input, std::string_view status);

/// The best full-text matches among the 64 best-ranked candidates of the project and the global
/// memories (all when no project), pending ones included, best first. The kinds filter runs after
/// that cap; the count test follows each append, so a top K of 0 still gives one hit. A text
/// without any word gives an empty list without touching the database.
Result<std::vector<ScoredMemory>> search(sqlite3* db, const Query& query);

/// Live pending memories of the project and the global ones (all when no project), newest change first.
Result<std::vector<MemoryRecord>> list_pending(sqlite3* db, const std::optional<std::string>& project);
/// Live approved memories, as list_pending, at most `limit` (saturated to what SQLite can count).
Result<std::vector<MemoryRecord>> list_approved(sqlite3* db, const std::optional<std::string>& project,
                                                std::uint64_t limit);

/// Sets the status text of the memory, deleted or not; whether a row was updated.
Result<bool> set_status(sqlite3* db, std::int64_t id, std::string_view status);
/// Soft-deletes a live memory; whether one changed.
Result<bool> forget(sqlite3* db, std::int64_t id);
/// Brings a soft-deleted memory back with its status; whether one changed.
Result<bool> restore(sqlite3* db, std::int64_t id);

Result<MemoryStatus> counts_by_kind(sqlite3* db);

/// Scores records by their position: 1 / (p + 1). Pure.
std::vector<ScoredMemory> scored_by_position(std::vector<MemoryRecord> records);

} // namespace store

class MemoryDb;

/// The connection of a MemoryDb while its mutex is held. Leaving it through an exception poisons
/// the MemoryDb for the rest of the process: whatever was half done cannot be trusted.
class LockedStore {
public:
    LockedStore(LockedStore&& other) noexcept;
    LockedStore& operator=(LockedStore&&) = delete;
    ~LockedStore();

    /// The connection; null only in a state that start-up did not build (some tests).
    sqlite3* db() const;

private:
    friend class MemoryDb;
    explicit LockedStore(MemoryDb& owner);

    MemoryDb* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions_at_lock;
};

/// The desktop program's one memory.db connection behind the memory database's mutex. The
/// connection has no SQLite mutex of its own: every use goes through lock() or with().
/// Thread: any.
class MemoryDb {
public:
    MemoryDb() = default;
    MemoryDb(const MemoryDb&) = delete;
    MemoryDb& operator=(const MemoryDb&) = delete;

    /// The connection, locked; "verrou mémoire empoisonné" once a holder left by an exception.
    Result<LockedStore> lock();

    /// Runs `action` on the connection under the mutex, whatever the poison; an exception that
    /// leaves `action` poisons the store. For callers that already report their own failures.
    template <class Action>
    decltype(auto) with(Action&& action)
    {
        std::unique_lock lock(m_mutex);
        struct PoisonOnThrow {
            MemoryDb& owner;
            int exceptions = std::uncaught_exceptions();
            ~PoisonOnThrow()
            {
                if (std::uncaught_exceptions() > exceptions) owner.m_poisoned = true;
            }
        } guard{*this};
        return std::forward<Action>(action)(m_db);
    }

    /// Sets the connection (start-up, tests).
    void replace(sqlite::Database db);

    bool poisoned() const;

private:
    friend class LockedStore;
    mutable std::mutex m_mutex;
    bool m_poisoned = false; ///< Written and read under m_mutex.
    sqlite::Database m_db;
};

/// store.lock(): the locked memory.db connection, or "verrou mémoire empoisonné".
Result<LockedStore> lock_store(MemoryDb& store);

} // namespace tbk::memory
