#include "mcp_server/line_protocol.hpp"

#include "core/result.hpp"
#include "mcp_server/mcp_protocol.hpp"
#include "memory/inject.hpp"
#include "memory/ingest_providers.hpp"
#include "memory/kb.hpp"
#include "memory/memories.hpp"
#include "memory/transcripts.hpp"

#include <fmt/format.h>

namespace tbk::lorecask_mcp {

namespace {

/// A member of `params` when `params` is an object; wrong types are the caller's to refuse.
const Json* line_param(const Json& params, const std::string& key)
{
    if (!params.is_object()) return nullptr;
    const auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

std::optional<std::string> line_text_param(const Json& params, const std::string& key)
{
    const Json* value = line_param(params, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

/// A kind written as {"user": null} becomes "user"; anything else stays for the reader to judge.
void kind_object_as_name(Json& kind)
{
    if (kind.is_object() && kind.size() == 1 && kind.begin().value().is_null()) kind = kind.begin().key();
}

/// The kinds of a RememberInput (`kind`, position 1) or a Query (`kinds`, position 3) in their
/// object form turned into names, so that both forms read alike.
Json with_kind_names(Json params, std::string_view method)
{
    const bool remember = method == "remember";
    const std::string key = remember ? "kind" : "kinds";
    const std::size_t position = remember ? 1 : 3;
    Json* kinds = nullptr;
    if (params.is_object() && params.contains(key)) kinds = &params[key];
    else if (params.is_array() && params.size() > position) kinds = &params[position];
    if (!kinds) return params;
    if (remember) kind_object_as_name(*kinds);
    else if (kinds->is_array())
        for (auto& kind : *kinds) kind_object_as_name(kind);
    return params;
}

Result<Json> line_remember(sqlite3* db, const Json& params)
{
    memory::RememberInput input;
    TRY_VOID(decode(with_kind_names(params, "remember"), input));
    const auto id = TRY(memory::store::insert(db, input));
    return Json{{"id", id}};
}

Result<Json> line_recall(sqlite3* db, const Json& params)
{
    memory::Query query;
    TRY_VOID(decode(with_kind_names(params, "recall"), query));
    const auto found = TRY(memory::store::search(db, query));
    return encode(found);
}

Result<Json> line_forget(sqlite3* db, const Json& params)
{
    // Any JSON integer of the signed 64-bit range; texts, fractions and larger values are missing.
    const Json* id = line_param(params, "id");
    if (!id || !id->is_number_integer()
        || (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return fail("param `id` manquant");
    const auto forgotten = TRY(memory::store::forget(db, id->get<std::int64_t>()));
    return Json{{"forgotten", forgotten}};
}

Result<Json> line_inject(sqlite3* db, const Json& params)
{
    const auto cwd = line_text_param(params, "cwd");
    if (!cwd) return fail("param `cwd` manquant");
    const auto provider = line_text_param(params, "provider").value_or("claude");
    const auto top_k = unsigned_or(line_param(params, "topK"), 8);
    TRY_VOID(memory::inject::inject_for_provider(db, provider, *cwd, top_k));
    return Json{{"guidanceFile", memory::inject::instruction_file_path(provider, *cwd).string()}};
}

Result<Json> line_kb_search(sqlite3* db, const Json& params)
{
    const auto text = line_text_param(params, "text").value_or("");
    const auto project = line_text_param(params, "project");
    const auto top_k = unsigned_or(line_param(params, "topK"), 15);
    const auto hits = TRY(memory::kb::search(db, project, text, top_k));
    return encode(hits);
}

Result<Json> line_kb_backfill(sqlite3* db, const Json& params)
{
    const auto batch = unsigned_or(line_param(params, "batch"), 256);
    const auto result = TRY(memory::kb::backfill_embeddings(db, batch));
    return encode(result);
}

/// Stores the project's Claude Code transcripts, one session each; a transcript that cannot be
/// read or stored is passed over without a word.
Result<Json> line_ingest_project(sqlite3* db, const Json& params)
{
    const auto project = line_text_param(params, "project");
    if (!project) return fail("param `project` manquant");
    const auto transcripts = memory::claude_transcripts_for_project(*project);
    std::int64_t sessions = 0;
    std::int64_t chunks = 0;
    for (const auto& [session_id, file] : transcripts) {
        const auto segmented = memory::parse_claude_transcript(file, memory::ingest_providers::session_budget_bytes);
        if (!segmented) continue;
        const auto stored = memory::kb::replace_session_chunks(db, *project, session_id, *segmented);
        if (!stored || *stored <= 0) continue;
        ++sessions;
        chunks += *stored;
    }
    return Json{{"chunks", chunks}, {"sessionsIngested", sessions},
                {"transcriptsFound", static_cast<std::int64_t>(transcripts.size())}};
}

Result<Json> run_line_method(std::string_view method, const Json& params, sqlite3* db)
{
    if (method == "remember") return line_remember(db, params);
    if (method == "recall") return line_recall(db, params);
    if (method == "forget") return line_forget(db, params);
    if (method == "inject") return line_inject(db, params);
    if (method == "kb_search") return line_kb_search(db, params);
    if (method == "kb_status") return encode(TRY(memory::kb::kb_status(db)));
    if (method == "kb_backfill") return line_kb_backfill(db, params);
    if (method == "memory_status") return encode(TRY(memory::store::counts_by_kind(db)));
    if (method == "ingest_project") return line_ingest_project(db, params);
    if (method == "initialize") return Json{{"serverInfo", {{"name", "lorecask-mcp"}, {"version", "0.1.0-stub"}}}};
    if (method == "tools/list") return Json{{"tools", Json::array({"remember", "recall", "forget", "memory_status"})}};
    return fail(fmt::format("méthode inconnue: {}", method));
}

} // namespace

std::string line_error_reply(const Json& id, std::string_view message)
{
    return to_compact_json_sorted(Json{{"id", id}, {"error", {{"message", message}}}});
}

std::string handle_line_request(std::string_view line, sqlite3* db)
{
    if (nested_deeper_than(line, max_request_nesting))
        return line_error_reply(nullptr, fmt::format("JSON invalide: nesting deeper than {} levels", max_request_nesting));
    auto request = parse_json(line);
    if (!request) return line_error_reply(nullptr, fmt::format("JSON invalide: {}", request.error().text));

    Json id = nullptr;
    std::string method;
    Json params = Json::object();
    if (request->is_object()) {
        if (const auto found = request->find("id"); found != request->end()) id = *found;
        if (const auto found = request->find("method"); found != request->end() && found->is_string())
            method = found->get<std::string>();
        if (const auto found = request->find("params"); found != request->end()) params = *found;
    }

    auto outcome = run_line_method(method, params, db);
    if (!outcome) return line_error_reply(id, outcome.error().text);
    return to_compact_json_sorted(Json{{"id", id}, {"result", std::move(*outcome)}});
}

} // namespace tbk::lorecask_mcp
