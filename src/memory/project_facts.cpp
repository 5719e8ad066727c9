#include "memory/project_facts.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "memory/project_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

namespace tbk::project_memory {

namespace {

constexpr std::array<std::string_view, 4> fact_statuses = {"pending", "approved", "rejected", "stale"};
constexpr std::array<std::string_view, 3> link_relations = {"references", "supersedes", "contradicts"};

std::optional<std::string> nullable_fact_text(const sqlite::Statement& row, int index)
{
    if (row.column_is_null(index)) return std::nullopt;
    return row.column_text(index);
}

Result<void> require_fact_column(const sqlite::Statement& row, bool ok, int index)
{
    if (ok) return {};
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", row.column_type_name(index), index,
                            row.column_name(index)));
}

Result<FactLink> link_from_row(const sqlite::Statement& row)
{
    for (const int index : {0, 1, 2, 3, 4, 7, 8}) {
        const bool text = index == 3 || index == 4;
        TRY_VOID(require_fact_column(row, text ? row.column_is_text(index) : row.column_is_integer(index), index));
    }
    FactLink link;
    link.id = row.column_int(0);
    link.fromFactId = row.column_int(1);
    link.toFactId = row.column_int(2);
    link.relation = row.column_text(3).value_or("");
    link.status = row.column_text(4).value_or("");
    link.reason = nullable_fact_text(row, 5);
    link.sourceAgent = nullable_fact_text(row, 6);
    link.createdAt = row.column_int(7);
    link.updatedAt = row.column_int(8);
    return link;
}

void bind_optional_fact_text(sqlite::Statement& statement, int index, const std::optional<std::string>& value)
{
    if (value) statement.bind(index, std::string_view(*value));
    else statement.bind_null(index);
}

Result<std::vector<ProjectFact>> read_fact_rows(sqlite::Statement& statement)
{
    std::vector<ProjectFact> facts;
    while (TRY(statement.step())) facts.push_back(TRY(fact_from_row(statement)));
    return facts;
}

std::int64_t clamp_fact_count(std::uint64_t value, std::uint64_t most)
{
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(value, 1, most));
}

Result<std::uint64_t> count_store_rows(sqlite3* db, std::string_view sql)
{
    auto statement = TRY(sqlite::Statement::prepare(db, sql));
    return static_cast<std::uint64_t>(TRY(query_scalar(statement, {})));
}

/// Reads the four members shared by both status changes.
template <class Input>
Result<void> decode_status_input(const Json& value, Input& out, std::string_view record)
{
    auto reader = TRY(FieldReader::of(value, record, Positional::Allowed));
    TRY_VOID(reader.required("project", out.project));
    TRY_VOID(reader.required("id", out.id));
    TRY_VOID(reader.required("status", out.status));
    return reader.finish();
}

Result<bool> change_store_status(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                           const ProjectRef& project, std::string_view sql, std::int64_t id, std::string_view status)
{
    TRY_VOID(validate_fact_status(status));
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    auto update = TRY(sqlite::Statement::prepare(opened.db.get(), sql));
    update.bind(1, status).bind(2, now_ms()).bind(3, id);
    TRY_VOID(update.run());
    return sqlite::changes(opened.db.get()) == 1;
}

} // namespace

Json encode(const ProjectFact& fact)
{
    Json json = Json::object();
    json["id"] = fact.id;
    json["kind"] = fact.kind;
    json["content"] = fact.content;
    json["status"] = fact.status;
    json["sourceAgent"] = tbk::encode(fact.sourceAgent);
    json["sourceSessionId"] = tbk::encode(fact.sourceSessionId);
    json["sourceRef"] = tbk::encode(fact.sourceRef);
    json["sourceDigest"] = tbk::encode(fact.sourceDigest);
    json["confidence"] = fact.confidence && std::isfinite(*fact.confidence) ? Json(*fact.confidence) : Json(nullptr);
    json["createdAt"] = fact.createdAt;
    json["updatedAt"] = fact.updatedAt;
    return json;
}

Result<ProjectFact> fact_from_row(const sqlite::Statement& row)
{
    // In column order, so that the error names the first column that does not map.
    for (const int index : {0, 1, 2, 3, 9, 10}) {
        const bool text = index >= 1 && index <= 3;
        TRY_VOID(require_fact_column(row, text ? row.column_is_text(index) : row.column_is_integer(index), index));
    }
    ProjectFact fact;
    fact.id = row.column_int(0);
    fact.kind = row.column_text(1).value_or("");
    fact.content = row.column_text(2).value_or("");
    fact.status = row.column_text(3).value_or("");
    fact.sourceAgent = nullable_fact_text(row, 4);
    fact.sourceSessionId = nullable_fact_text(row, 5);
    fact.sourceRef = nullable_fact_text(row, 6);
    fact.sourceDigest = nullable_fact_text(row, 7);
    if (!row.column_is_null(8)) fact.confidence = row.column_double(8);
    fact.createdAt = row.column_int(9);
    fact.updatedAt = row.column_int(10);
    return fact;
}

Json encode(const FactLink& link)
{
    Json json = Json::object();
    json["id"] = link.id;
    json["fromFactId"] = link.fromFactId;
    json["toFactId"] = link.toFactId;
    json["relation"] = link.relation;
    json["status"] = link.status;
    json["reason"] = tbk::encode(link.reason);
    json["sourceAgent"] = tbk::encode(link.sourceAgent);
    json["createdAt"] = link.createdAt;
    json["updatedAt"] = link.updatedAt;
    return json;
}

Json encode(const ProjectMemoryStatus& status)
{
    Json json = Json::object();
    json["project"] = encode(status.project);
    json["facts"] = status.facts;
    json["pending"] = status.pending;
    json["approved"] = status.approved;
    json["rejected"] = status.rejected;
    json["stale"] = status.stale;
    json["links"] = status.links;
    json["chunks"] = status.chunks;
    json["databasePath"] = status.databasePath;
    return json;
}

Result<void> decode(const Json& value, ProjectFactInput& out)
{
    auto reader = TRY(FieldReader::of(value, "ProjectFactInput", Positional::Allowed));
    TRY_VOID(reader.required("project", out.project));
    TRY_VOID(reader.required("kind", out.kind));
    TRY_VOID(reader.required("content", out.content));
    TRY_VOID(reader.field("status", out.status));
    TRY_VOID(reader.field("sourceAgent", out.sourceAgent));
    TRY_VOID(reader.field("sourceSessionId", out.sourceSessionId));
    TRY_VOID(reader.field("sourceRef", out.sourceRef));
    TRY_VOID(reader.field("sourceDigest", out.sourceDigest));
    TRY_VOID(reader.field("confidence", out.confidence));
    return reader.finish();
}

Result<void> decode(const Json& value, ProjectLinkInput& out)
{
    auto reader = TRY(FieldReader::of(value, "ProjectLinkInput", Positional::Allowed));
    TRY_VOID(reader.required("project", out.project));
    TRY_VOID(reader.required("fromFactId", out.fromFactId));
    TRY_VOID(reader.required("toFactId", out.toFactId));
    TRY_VOID(reader.required("relation", out.relation));
    TRY_VOID(reader.field("reason", out.reason));
    TRY_VOID(reader.field("sourceAgent", out.sourceAgent));
    return reader.finish();
}

Result<void> decode(const Json& value, ProjectFactStatusInput& out)
{
    return decode_status_input(value, out, "ProjectFactStatusInput");
}

Result<void> decode(const Json& value, ProjectLinkStatusInput& out)
{
    return decode_status_input(value, out, "ProjectLinkStatusInput");
}

Result<void> validate_fact_status(std::string_view status)
{
    if (std::ranges::find(fact_statuses, status) != fact_statuses.end()) return {};
    return fail(fmt::format("statut de fait invalide: {}", status));
}

std::vector<std::string> quoted_terms(std::string_view query)
{
    std::vector<std::string> terms;
    std::optional<std::string> word; // Open while inside a word.
    const auto close_word = [&] {
        if (word) terms.push_back("\"" + *word + "\"");
        word.reset();
    };
    while (!query.empty()) {
        const auto [code, length] = unicode::first_code_point(query);
        // An ill-formed byte is not white space: it stays in the word as it is.
        const auto bytes = query.substr(0, std::max<std::size_t>(length, 1));
        query.remove_prefix(bytes.size());
        if (is_unicode_white_space(code)) {
            close_word();
            continue;
        }
        if (!word) word.emplace();
        if (bytes != "\"") word->append(bytes);
    }
    close_word();
    return terms;
}

Result<std::vector<ProjectFact>> search_facts(sqlite3* db, std::string_view query, std::uint64_t top_k)
{
    const auto limit = clamp_fact_count(top_k, 100);
    const auto terms = quoted_terms(query);
    if (terms.empty()) {
        auto newest = TRY(sqlite::prepare_cached(
            db, fmt::format("SELECT {} FROM facts WHERE deleted_at IS NULL AND status='approved' "
                            "ORDER BY updated_at DESC LIMIT ?1",
                            fact_columns)));
        newest->bind(1, limit);
        return read_fact_rows(*newest);
    }
    std::string match;
    for (const auto& term : terms) {
        if (!match.empty()) match += " AND ";
        match += term;
    }
    auto matching = TRY(sqlite::prepare_cached(
        db, fmt::format("SELECT {} FROM facts WHERE deleted_at IS NULL AND status='approved' "
                        "AND id IN (SELECT rowid FROM facts_fts WHERE facts_fts MATCH ?1) "
                        "ORDER BY updated_at DESC LIMIT ?2",
                        fact_columns)));
    matching->bind(1, std::string_view(match)).bind(2, limit);
    return read_fact_rows(*matching);
}

Result<std::vector<ProjectFact>> search_facts(const std::filesystem::path& data_root,
                                              Guarded<sqlite::Database>& registry, const ProjectRef& project,
                                              std::string_view query, std::optional<std::uint64_t> top_k)
{
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    return search_facts(opened.db.get(), query, top_k.value_or(20));
}

Result<std::vector<ProjectFact>> list_facts(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                            const ProjectRef& project, const std::optional<std::string>& status,
                                            std::optional<std::uint64_t> limit)
{
    if (status) TRY_VOID(validate_fact_status(*status));
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    const auto most = clamp_fact_count(limit.value_or(200), 1000);
    if (!status) {
        auto select = TRY(sqlite::Statement::prepare(
            opened.db.get(),
            fmt::format("SELECT {} FROM facts WHERE deleted_at IS NULL ORDER BY updated_at DESC LIMIT ?1", fact_columns)));
        select.bind(1, most);
        return read_fact_rows(select);
    }
    auto select = TRY(sqlite::Statement::prepare(
        opened.db.get(), fmt::format("SELECT {} FROM facts WHERE deleted_at IS NULL AND status=?1 "
                                     "ORDER BY updated_at DESC LIMIT ?2",
                                     fact_columns)));
    select.bind(1, std::string_view(*status)).bind(2, most);
    return read_fact_rows(select);
}

Result<std::vector<FactLink>> list_links(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                         const ProjectRef& project, const std::optional<std::string>& status)
{
    if (status) TRY_VOID(validate_fact_status(*status));
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    constexpr std::string_view columns =
        "id, from_fact_id, to_fact_id, relation, status, reason, source_agent, created_at, updated_at";
    auto select = TRY(sqlite::Statement::prepare(
        opened.db.get(), status ? fmt::format("SELECT {} FROM fact_links WHERE status=?1 ORDER BY updated_at DESC", columns)
                                : fmt::format("SELECT {} FROM fact_links ORDER BY updated_at DESC", columns)));
    if (status) select.bind(1, std::string_view(*status));
    std::vector<FactLink> links;
    while (TRY(select.step())) links.push_back(TRY(link_from_row(select)));
    return links;
}

Result<std::int64_t> create_fact(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                 const ProjectFactInput& input)
{
    const auto content = trim_white_space(input.content);
    if (content.empty()) return fail("contenu du fait vide");
    const std::string status = input.status.value_or("pending");
    TRY_VOID(validate_fact_status(status));
    auto opened = TRY(open_store_for_project(data_root, registry, input.project));
    const auto now = now_ms();
    auto insert = TRY(sqlite::Statement::prepare(
        opened.db.get(), "INSERT INTO facts(kind, content, status, source_agent, source_session_id, source_ref, "
                         "source_digest, confidence, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)"));
    insert.bind(1, trim_white_space(input.kind)).bind(2, content).bind(3, std::string_view(status));
    bind_optional_fact_text(insert, 4, input.sourceAgent);
    bind_optional_fact_text(insert, 5, input.sourceSessionId);
    bind_optional_fact_text(insert, 6, input.sourceRef);
    bind_optional_fact_text(insert, 7, input.sourceDigest);
    if (input.confidence) insert.bind(8, *input.confidence);
    else insert.bind_null(8);
    insert.bind(9, now);
    TRY_VOID(insert.run());
    return sqlite::last_insert_id(opened.db.get());
}

Result<std::int64_t> create_link(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                 const ProjectLinkInput& input)
{
    if (std::ranges::find(link_relations, input.relation) == link_relations.end())
        return fail(fmt::format("relation invalide: {}", input.relation));
    auto opened = TRY(open_store_for_project(data_root, registry, input.project));
    const auto now = now_ms();
    auto insert = TRY(sqlite::Statement::prepare(
        opened.db.get(), "INSERT INTO fact_links(from_fact_id, to_fact_id, relation, status, reason, source_agent, "
                         "created_at, updated_at) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?6)"));
    insert.bind(1, input.fromFactId).bind(2, input.toFactId).bind(3, std::string_view(input.relation));
    bind_optional_fact_text(insert, 4, input.reason);
    bind_optional_fact_text(insert, 5, input.sourceAgent);
    insert.bind(6, now);
    TRY_VOID(insert.run());
    return sqlite::last_insert_id(opened.db.get());
}

Result<bool> set_fact_status(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                             const ProjectFactStatusInput& input)
{
    return change_store_status(data_root, registry, input.project,
                         "UPDATE facts SET status=?1, updated_at=?2 WHERE id=?3 AND deleted_at IS NULL", input.id,
                         input.status);
}

Result<bool> set_link_status(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                             const ProjectLinkStatusInput& input)
{
    return change_store_status(data_root, registry, input.project, "UPDATE fact_links SET status=?1, updated_at=?2 WHERE id=?3",
                         input.id, input.status);
}

Result<ProjectMemoryStatus> store_status(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                         const ProjectRef& project)
{
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    sqlite3* db = opened.db.get();
    ProjectMemoryStatus status;
    status.links = TRY(count_store_rows(db, "SELECT COUNT(*) FROM fact_links"));
    status.chunks = TRY(count_store_rows(db, "SELECT COUNT(*) FROM kb_chunks"));
    status.databasePath = sanitised_utf8(store_db_path(data_root, opened.project.storeKey).string());
    status.facts = TRY(count_facts(db, std::nullopt));
    status.pending = TRY(count_facts(db, "pending"));
    status.approved = TRY(count_facts(db, "approved"));
    status.rejected = TRY(count_facts(db, "rejected"));
    status.stale = TRY(count_facts(db, "stale"));
    status.project = std::move(opened.project);
    return status;
}

Result<std::uint64_t> count_facts(sqlite3* db, std::optional<std::string_view> status)
{
    if (!status) return count_store_rows(db, "SELECT COUNT(*) FROM facts WHERE deleted_at IS NULL");
    auto statement = TRY(sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM facts WHERE deleted_at IS NULL AND status=?1"));
    return static_cast<std::uint64_t>(TRY(query_scalar(statement, {std::string(*status)})));
}

Result<std::int64_t> query_scalar(sqlite::Statement& statement, const std::vector<std::string>& parameters)
{
    return sqlite::query_first_integer(statement, parameters);
}

} // namespace tbk::project_memory
