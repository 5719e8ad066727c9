#include "mcp_server/mcp_protocol.hpp"

#include "memory/kb.hpp"
#include "memory/project_facts.hpp"

#include <fmt/format.h>

namespace tbk::lorecask_mcp {

namespace {

constexpr std::string_view mcp_protocol_version = "2024-11-05";

struct McpIdentity {
    std::string_view name;
    std::string_view version;
    std::string_view tool;
};

McpIdentity mcp_identity(McpMode mode)
{
    if (mode == McpMode::Project) return {"tbk-project-memory", "1.0.0", "search_project_memory"};
    return {"lorecask", "0.2.0", "search_history"};
}

/// The `name` of a tools/call: the text when `params` is an object holding one, else empty.
std::string mcp_called_tool(const Json& params)
{
    if (!params.is_object()) return {};
    const auto name = params.find("name");
    return name != params.end() && name->is_string() ? name->get<std::string>() : std::string();
}

/// The members of the call's `arguments`; arguments that are not an object have none.
const Json& mcp_call_arguments(const Json& params)
{
    static const Json none = Json::object();
    const auto arguments = params.find("arguments");
    if (arguments == params.end() || !arguments->is_object()) return none;
    return *arguments;
}

const Json* mcp_member(const Json& object, std::string_view key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string mcp_text_argument(const Json& arguments, std::string_view key)
{
    const Json* value = mcp_member(arguments, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

Result<Json> run_mcp_method(std::string_view method, const Json& params, McpMode mode, sqlite3* db)
{
    const auto identity = mcp_identity(mode);
    if (method == "initialize") {
        return Json{{"protocolVersion", mcp_protocol_version},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", identity.name}, {"version", identity.version}}}};
    }
    if (method == "ping") return Json::object();
    if (method == "tools/list") return Json{{"tools", Json::array({mcp_tool_definition(mode)})}};
    if (method == "tools/call") {
        return mode == McpMode::Project ? call_search_project_memory(db, params) : call_search_history(db, params);
    }
    return fail(fmt::format("méthode MCP inconnue: {}", method));
}

} // namespace

bool nested_deeper_than(std::string_view line, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char character : line) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (character == '\\') escaped = true;
            else if (character == '"') in_string = false;
            continue;
        }
        if (character == '"') {
            in_string = true;
        } else if (character == '[' || character == '{') {
            if (++depth > limit) return true;
        } else if ((character == ']' || character == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Json mcp_tool_definition(McpMode mode)
{
    if (mode == McpMode::Project) {
        return Json{{"name", "search_project_memory"},
                    {"description", "Recherche dans la connaissance validée du projet courant."},
                    {"inputSchema",
                     {{"type", "object"},
                      {"properties", {{"query", {{"type", "string"}}}, {"topK", {{"type", "integer"}, {"default", 8}}}}},
                      {"required", Json::array({"query"})}}}};
    }
    return Json{
        {"name", "search_history"},
        {"description",
         "Recherche dans la base de connaissance locale des sessions passées (échanges, décisions, commandes, "
         "erreurs+correctifs, éditions de fichiers). Utilise-le pour retrouver ce qui a déjà été fait, décidé ou "
         "corrigé, au lieu de repartir de zéro."},
        {"inputSchema",
         {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"description", "termes ou question en langage naturel"}}},
            {"project", {{"type", "string"}, {"description", "chemin du projet (optionnel ; sinon toute la base)"}}},
            {"topK", {{"type", "integer"}, {"description", "nombre de résultats (défaut 8)"}}}}},
          {"required", Json::array({"query"})}}}};
}

Json mcp_text_result(std::string text)
{
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

std::uint64_t unsigned_or(const Json* value, std::uint64_t fallback)
{
    // The reader keeps integers written without a minus sign apart (is_number_unsigned); "-0",
    // "3.5" and "1e2" are not counts.
    return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : fallback;
}

Result<Json> call_search_history(sqlite3* db, const Json& params)
{
    const auto tool = mcp_called_tool(params);
    if (tool != "search_history") return fail(fmt::format("outil inconnu: {}", tool));
    const Json& arguments = mcp_call_arguments(params);
    const auto query = mcp_text_argument(arguments, "query");
    std::optional<std::string> project;
    if (const Json* value = mcp_member(arguments, "project"); value && value->is_string()) project = value->get<std::string>();
    const auto top_k = unsigned_or(mcp_member(arguments, "topK"), 8);

    const auto hits = TRY(memory::kb::search(db, project, query, top_k));
    if (hits.empty()) return mcp_text_result("Aucun résultat dans l'historique.");
    std::string text;
    for (const auto& hit : hits) {
        if (!text.empty()) text += "\n\n";
        text += fmt::format("[{}] {}", hit.segmentKind, hit.content);
    }
    return mcp_text_result(std::move(text));
}

Json format_project_facts(const std::vector<project_memory::ProjectFact>& facts)
{
    if (facts.empty()) return mcp_text_result("Aucun fait validé dans la base de ce projet.");
    std::string text;
    for (const auto& fact : facts) {
        if (!text.empty()) text += '\n';
        text += fmt::format("[{}] {}", fact.kind, fact.content);
    }
    return mcp_text_result(std::move(text));
}

Result<Json> call_search_project_memory(sqlite3* db, const Json& params)
{
    const auto tool = mcp_called_tool(params);
    if (tool != "search_project_memory") return fail(fmt::format("outil inconnu: {}", tool));
    const Json& arguments = mcp_call_arguments(params);
    const auto query = mcp_text_argument(arguments, "query");
    const auto top_k = unsigned_or(mcp_member(arguments, "topK"), 8);
    const auto facts = TRY(project_memory::search_facts(db, query, top_k));
    return format_project_facts(facts);
}

std::optional<std::string> handle_mcp_line(std::string_view line, McpMode mode, sqlite3* db)
{
    // Too deep to read safely: answered as any line that is not JSON, that is not at all.
    if (nested_deeper_than(line, max_request_nesting)) return std::nullopt;
    auto request = parse_json(line);
    if (!request || !request->is_object()) return std::nullopt;
    const auto id = request->find("id");
    if (id == request->end() || id->is_null()) return std::nullopt;

    std::string method;
    if (const auto found = request->find("method"); found != request->end() && found->is_string())
        method = found->get<std::string>();
    const auto found_params = request->find("params");
    const Json params = found_params == request->end() ? Json::object() : *found_params;

    auto outcome = run_mcp_method(method, params, mode, db);
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;
    if (outcome) reply["result"] = std::move(*outcome);
    else reply["error"] = Json{{"code", mcp_error_code}, {"message", outcome.error().text}};
    return to_compact_json_sorted(reply);
}

} // namespace tbk::lorecask_mcp
