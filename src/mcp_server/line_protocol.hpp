// The memory server's private line protocol, spoken when it starts without a mode word: one
// JSON request per line ({id, method, params}), one reply per line ({id, result} or
// {error: {message}, id}), over the curated memories, the memory block of an instruction file
// and the knowledge base of memory.db. Every non-blank line is answered. Depends on core and
// memory (memories, inject, kb, transcripts, ingest_providers).
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

struct sqlite3;

namespace tbk::lorecask_mcp {

/// The error reply {error: {message}, id}, compact, keys in ascending byte order.
std::string line_error_reply(const Json& id, std::string_view message);

/// Answers one line with one reply text (compact, keys in ascending byte order, no line feed):
/// the method's result or its error, "JSON invalide: ..." for a line that is not JSON (id null).
/// Thread: one at a time per connection.
std::string handle_line_request(std::string_view line, sqlite3* db);

} // namespace tbk::lorecask_mcp
