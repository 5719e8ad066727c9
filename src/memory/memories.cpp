#include "memory/memories.hpp"

#include "core/clock.hpp"
#include "core/json_variants.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <unordered_map>

namespace tbk::memory {

namespace {

constexpr EnumNames<MemoryKind, 4> kind_names{{
    {"user", MemoryKind::User},
    {"feedback", MemoryKind::Feedback},
    {"project", MemoryKind::Project},
    {"reference", MemoryKind::Reference},
}};

/// The search reads at most this many full-text candidates, whatever the query's top K.
constexpr std::int64_t candidate_cap = 64;

constexpr const char* record_columns = "SELECT id, project, kind, content, metadata, created_at, updated_at, deleted_at";

/// One row of `record_columns`.
MemoryRecord read_record(const sqlite::Statement& row)
{
    MemoryRecord record;
    record.id = row.column_int(0);
    record.project = row.column_text(1);
    record.kind = store::kind_from_str(row.column_text(2).value_or(""));
    record.content = row.column_text(3).value_or("");
    auto metadata = parse_json(row.column_text(4).value_or(""));
    record.metadata = metadata ? std::move(*metadata) : Json::object();
    record.createdAt = row.column_int(5);
    record.updatedAt = row.column_int(6);
    if (!row.column_is_null(7)) record.deletedAt = row.column_int(7);
    return record;
}

Result<std::vector<MemoryRecord>> read_records(sqlite::Statement& statement)
{
    std::vector<MemoryRecord> records;
    while (TRY(statement.step())) records.push_back(read_record(statement));
    return records;
}

void bind_project(sqlite::Statement& statement, int index, const std::optional<std::string>& project)
{
    if (project)
        statement.bind(index, *project);
    else
        statement.bind_null(index);
}

/// A count from the page may be any u64; SQLite counts in i64.
std::int64_t saturated_limit(std::uint64_t limit)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

/// Decodes the code point at `position` of valid UTF-8 and moves past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& position)
{
    const auto lead = static_cast<unsigned char>(text[position]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code_point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t index = 1; index < length && position + index < text.size(); ++index)
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[position + index]) & 0x3F);
    position += length;
    return code_point;
}

Result<std::int64_t> insert_row(sqlite3* db, const RememberInput& input, const std::optional<std::string_view>& status)
{
    const auto now = now_ms();
    const auto metadata = to_compact_json(input.metadata);
    auto statement = TRY(sqlite::Statement::prepare(
        db, status ? "INSERT INTO memories(project, kind, content, metadata, status, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"
                   : "INSERT INTO memories(project, kind, content, metadata, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
    bind_project(statement, 1, input.project);
    statement.bind(2, kind_name(input.kind)).bind(3, input.content).bind(4, metadata);
    if (status)
        statement.bind(5, *status).bind(6, now);
    else
        statement.bind(5, now);
    TRY_VOID(statement.run());
    return sqlite::last_insert_id(db);
}

Result<bool> update_one(sqlite3* db, std::string_view sql, const std::function<void(sqlite::Statement&)>& bind)
{
    auto statement = TRY(sqlite::Statement::prepare(db, sql));
    bind(statement);
    TRY_VOID(statement.run());
    return sqlite::changes(db) > 0;
}

} // namespace

std::string_view kind_name(MemoryKind kind)
{
    return enum_name(kind_names, kind);
}

Result<void> decode(const Json& value, MemoryKind& out)
{
    return decode_name(value, kind_names, "MemoryKind", out, EnumForms::NameOnly);
}

Json encode(MemoryKind kind)
{
    return encode_name(kind_names, kind);
}

Result<void> decode(const Json& value, RememberInput& out)
{
    auto reader = TRY(FieldReader::of(value, "RememberInput", Positional::Allowed));
    RememberInput input;
    TRY_VOID(reader.field("project", input.project));
    TRY_VOID(reader.required("kind", input.kind));
    TRY_VOID(reader.required("content", input.content));
    TRY_VOID(reader.field("metadata", input.metadata));
    TRY_VOID(reader.finish());
    out = std::move(input);
    return {};
}

Result<void> decode(const Json& value, Query& out)
{
    auto reader = TRY(FieldReader::of(value, "Query", Positional::Allowed));
    Query query;
    TRY_VOID(reader.field("project", query.project));
    TRY_VOID(reader.required("text", query.text));
    TRY_VOID(reader.field("topK", query.topK));
    TRY_VOID(reader.field("kinds", query.kinds));
    TRY_VOID(reader.finish());
    out = std::move(query);
    return {};
}

Json encode(const MemoryRecord& record)
{
    Json out = Json::object();
    out["id"] = record.id;
    out["project"] = tbk::encode(record.project);
    out["kind"] = encode(record.kind);
    out["content"] = record.content;
    out["metadata"] = record.metadata;
    out["createdAt"] = record.createdAt;
    out["updatedAt"] = record.updatedAt;
    out["deletedAt"] = tbk::encode(record.deletedAt);
    return out;
}

Json encode(const ScoredMemory& scored)
{
    Json out = Json::object();
    out["memory"] = encode(scored.memory);
    out["score"] = scored.score;
    return out;
}

Json encode(const MemoryStatus& status)
{
    Json out = Json::object();
    out["total"] = status.total;
    Json by_kind = Json::object();
    for (const auto& [kind, count] : status.byKind) by_kind[kind] = count;
    out["byKind"] = std::move(by_kind);
    out["vectorEnabled"] = status.vectorEnabled;
    return out;
}

std::vector<std::string> fts_terms(std::string_view text)
{
    const std::string valid = sanitised_utf8(text);
    std::vector<std::string> terms;
    std::string current;
    const auto close_term = [&] {
        if (current.empty()) return;
        terms.push_back('"' + current + '"');
        current.clear();
    };
    for (std::size_t position = 0; position < valid.size();) {
        const auto start = position;
        if (unicode::is_alphanumeric(next_code_point(valid, position)))
            current.append(valid, start, position - start);
        else
            close_term();
    }
    close_term();
    return terms;
}

std::optional<std::string> fts_query(std::string_view text)
{
    const auto terms = fts_terms(text);
    if (terms.empty()) return std::nullopt;
    std::string query;
    for (std::size_t index = 0; index < terms.size() && index < max_query_terms; ++index) {
        if (!query.empty()) query += " OR ";
        query += terms[index];
    }
    return query;
}

std::vector<std::pair<std::int64_t, double>> rrf_fuse(const std::vector<std::vector<std::int64_t>>& ranked_lists)
{
    constexpr double k = 60.0;
    std::unordered_map<std::int64_t, double> scores;
    std::vector<std::int64_t> order; // first appearance, so equal scores keep a stable order
    for (const auto& list : ranked_lists) {
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const auto [entry, inserted] = scores.try_emplace(list[rank], 0.0);
            if (inserted) order.push_back(list[rank]);
            entry->second += 1.0 / (static_cast<double>(rank) + k + 1.0);
        }
    }
    std::vector<std::pair<std::int64_t, double>> fused;
    fused.reserve(order.size());
    for (const auto id : order) fused.emplace_back(id, scores[id]);
    std::stable_sort(fused.begin(), fused.end(), [](const auto& left, const auto& right) { return left.second > right.second; });
    return fused;
}

namespace {

const std::string& lookup_sql()
{
    static const std::string sql = fmt::format("{} FROM memories WHERE id = ?1 AND deleted_at IS NULL", record_columns);
    return sql;
}

Result<std::optional<MemoryRecord>> look_up(sqlite::Statement& lookup, std::int64_t id)
{
    lookup.reset();
    lookup.bind(1, id);
    if (!TRY(lookup.step())) return std::optional<MemoryRecord>{};
    return std::optional<MemoryRecord>(read_record(lookup));
}

} // namespace

Result<std::optional<MemoryRecord>> query_memory_by_id(sqlite3* db, std::int64_t id)
{
    auto lookup = TRY(sqlite::prepare_cached(db, lookup_sql()));
    return look_up(*lookup, id);
}

namespace store {

MemoryKind kind_from_str(std::string_view text)
{
    if (text == "user") return MemoryKind::User;
    if (text == "feedback") return MemoryKind::Feedback;
    if (text == "reference") return MemoryKind::Reference;
    return MemoryKind::Project;
}

Result<std::int64_t> insert(sqlite3* db, const RememberInput& input)
{
    return insert_row(db, input, std::nullopt);
}

Result<std::int64_t> insert_with_status(sqlite3* db, const RememberInput& input, std::string_view status)
{
    return insert_row(db, input, status);
}

Result<std::vector<ScoredMemory>> search(sqlite3* db, const Query& query)
{
    const auto match = fts_query(query.text);
    if (!match) return std::vector<ScoredMemory>{};

    auto candidates = TRY(sqlite::prepare_cached(db, "SELECT m.id FROM memories_fts f "
                                                    "JOIN memories m ON m.id = f.rowid "
                                                    "WHERE memories_fts MATCH ?1 "
                                                    "AND m.deleted_at IS NULL "
                                                    "AND (?2 IS NULL OR m.project = ?2 OR m.project IS NULL) "
                                                    "ORDER BY bm25(memories_fts) "
                                                    "LIMIT ?3"));
    candidates->bind(1, *match);
    bind_project(*candidates, 2, query.project);
    candidates->bind(3, candidate_cap);
    std::vector<std::int64_t> ids;
    while (TRY(candidates->step())) ids.push_back(candidates->column_int(0));

    // The top K only stops the walk: it never sizes anything, so any value is safe.
    std::vector<ScoredMemory> hits;
    auto lookup = TRY(sqlite::prepare_cached(db, lookup_sql()));
    for (const auto& [id, score] : rrf_fuse({ids})) {
        auto record = TRY(look_up(*lookup, id));
        if (!record) continue;
        if (!query.kinds.empty() && std::find(query.kinds.begin(), query.kinds.end(), record->kind) == query.kinds.end())
            continue;
        hits.push_back({std::move(*record), score});
        if (hits.size() >= query.topK) break;
    }
    return hits;
}

Result<std::vector<MemoryRecord>> list_pending(sqlite3* db, const std::optional<std::string>& project)
{
    static const std::string sql =
        fmt::format("{} FROM memories WHERE status='pending' AND deleted_at IS NULL "
                    "AND (?1 IS NULL OR project = ?1 OR project IS NULL) ORDER BY updated_at DESC",
                    record_columns);
    auto statement = TRY(sqlite::prepare_cached(db, sql));
    bind_project(*statement, 1, project);
    return read_records(*statement);
}

Result<std::vector<MemoryRecord>> list_approved(sqlite3* db, const std::optional<std::string>& project,
                                                std::uint64_t limit)
{
    static const std::string sql =
        fmt::format("{} FROM memories WHERE deleted_at IS NULL AND status='approved' "
                    "AND (?1 IS NULL OR project = ?1 OR project IS NULL) ORDER BY updated_at DESC LIMIT ?2",
                    record_columns);
    auto statement = TRY(sqlite::prepare_cached(db, sql));
    bind_project(*statement, 1, project);
    statement->bind(2, saturated_limit(limit));
    return read_records(*statement);
}

Result<bool> set_status(sqlite3* db, std::int64_t id, std::string_view status)
{
    return update_one(db, "UPDATE memories SET status=?1, updated_at=?2 WHERE id=?3",
                      [&](sqlite::Statement& statement) { statement.bind(1, status).bind(2, now_ms()).bind(3, id); });
}

Result<bool> forget(sqlite3* db, std::int64_t id)
{
    return update_one(db, "UPDATE memories SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                      [&](sqlite::Statement& statement) { statement.bind(1, now_ms()).bind(2, id); });
}

Result<bool> restore(sqlite3* db, std::int64_t id)
{
    return update_one(db, "UPDATE memories SET deleted_at = NULL, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NOT NULL",
                      [&](sqlite::Statement& statement) { statement.bind(1, now_ms()).bind(2, id); });
}

Result<MemoryStatus> counts_by_kind(sqlite3* db)
{
    auto statement =
        TRY(sqlite::Statement::prepare(db, "SELECT kind, COUNT(*) FROM memories WHERE deleted_at IS NULL GROUP BY kind"));
    MemoryStatus status;
    while (TRY(statement.step())) {
        const auto count = static_cast<std::uint64_t>(statement.column_int(1));
        status.byKind.emplace_back(statement.column_text(0).value_or(""), count);
        status.total += count;
    }
    return status;
}

std::vector<ScoredMemory> scored_by_position(std::vector<MemoryRecord> records)
{
    std::vector<ScoredMemory> scored;
    scored.reserve(records.size());
    for (std::size_t position = 0; position < records.size(); ++position)
        scored.push_back({std::move(records[position]), 1.0 / (static_cast<double>(position) + 1.0)});
    return scored;
}

} // namespace store

LockedStore::LockedStore(MemoryDb& owner)
    : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions_at_lock(std::uncaught_exceptions())
{
}

LockedStore::LockedStore(LockedStore&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_lock(std::move(other.m_lock)),
      m_exceptions_at_lock(other.m_exceptions_at_lock)
{
}

LockedStore::~LockedStore()
{
    if (m_owner && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_lock) m_owner->m_poisoned = true;
}

sqlite3* LockedStore::db() const
{
    return m_owner ? m_owner->m_db.get() : nullptr;
}

Result<LockedStore> MemoryDb::lock()
{
    LockedStore locked(*this);
    if (m_poisoned) return fail("verrou mémoire empoisonné");
    return Result<LockedStore>(std::move(locked));
}

void MemoryDb::replace(sqlite::Database db)
{
    std::lock_guard lock(m_mutex);
    m_db = std::move(db);
}

bool MemoryDb::poisoned() const
{
    std::lock_guard lock(m_mutex);
    return m_poisoned;
}

Result<LockedStore> lock_store(MemoryDb& store)
{
    return store.lock();
}

} // namespace tbk::memory
