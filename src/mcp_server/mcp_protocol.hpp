// The memory server's MCP side: JSON-RPC 2.0 over one line per message, protocol version
// "2024-11-05", the methods initialize, ping, tools/list and tools/call, and one tool per mode:
// search_history over the knowledge base of memory.db, or search_project_memory over the
// approved facts of one project store. Stateless: each line is answered on its own. Depends on
// core (json, result) and memory (kb, project_store, project_facts).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "memory/project_store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::lorecask_mcp {

/// Which MCP tool a server offers.
enum class McpMode {
    Memory,  ///< search_history over memory.db.
    Project, ///< search_project_memory over one project store.
};

/// The one error code of every MCP error reply.
inline constexpr int mcp_error_code = -32603;

/// The deepest nesting of arrays and objects a request may have. The JSON library reads, copies
/// and writes nested values recursively, and a line of some tens of thousands of brackets
/// overflows the stack; no client nests a request anywhere near this deep.
inline constexpr std::size_t max_request_nesting = 1000;

/// Whether the JSON text `line` opens more than `limit` arrays and objects inside one another
/// (brackets inside strings are not counted). Pure.
bool nested_deeper_than(std::string_view line, std::size_t limit);

/// The `tools/list` definition of the mode's tool.
Json mcp_tool_definition(McpMode mode);

/// A tool result: `content` holding one text item.
Json mcp_text_result(std::string text);

/// The integer in `value` when it is a JSON integer written without sign or fraction (0 to
/// 2^64-1), else `fallback`. Pure.
std::uint64_t unsigned_or(const Json* value, std::uint64_t fallback);

/// Runs a `tools/call` of search_history: the hybrid knowledge-base search of the `query`
/// argument (project filter and topK optional) on `db`, the hits as "[kind] content" joined by
/// a blank line. The error is "outil inconnu: <name>" or the search's text.
Result<Json> call_search_history(sqlite3* db, const Json& params);

/// The tool result of the fact search: each fact as "[kind] content", one per line, or the
/// no-fact text. Pure.
Json format_project_facts(const std::vector<project_memory::ProjectFact>& facts);

/// Runs a `tools/call` of search_project_memory on the project store `db`. The error is
/// "outil inconnu: <name>" or the search's text.
Result<Json> call_search_project_memory(sqlite3* db, const Json& params);

/// Answers one input line: the reply text (compact, keys in ascending byte order, no line feed),
/// or nothing for a line that is not JSON, not an object, or has no `id` or a null one
/// (notifications and batches). Never fails: a failing method becomes an error reply.
std::optional<std::string> handle_mcp_line(std::string_view line, McpMode mode, sqlite3* db);

} // namespace tbk::lorecask_mcp
