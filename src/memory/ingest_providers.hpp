// The past sessions of four coding agents (Claude Code, Codex, Mistral Vibe and the Antigravity
// command-line tool) as knowledge-base sessions: finds the transcripts that belong to a project,
// cuts each into classified segments within a byte budget, and stores each transcript as one
// session. Every transcript is read and segmented without the memory.db guard; the guard is taken
// only to store one session, so agent launches never wait on a long read. Depends on core
// (agent_transcripts, files, json, sqlite, text, unicode, utf8), platform/folders and memory (kb,
// memories, transcripts).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "memory/kb.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::memory {

class MemoryDb;

namespace ingest_providers {

/// What one session may store: the UTF-8 lengths of its segments' contents added up.
inline constexpr std::size_t session_budget_bytes = 262'144;

/// One transcript found on disk.
struct TranscriptRef {
    std::string session_id;     ///< The id its chunks are stored under ("codex:…", "vibe:…", …).
    std::filesystem::path path; ///< The transcript file; for Vibe the session folder.
    std::string provider;       ///< "claude", "codex", "vibe" or "antigravity".

    friend bool operator==(const TranscriptRef&, const TranscriptRef&) = default;
};

struct ProviderCounts {
    std::int64_t sessions = 0;
    std::int64_t chunks = 0;
};

/// What an ingest found and stored.
struct IngestReport {
    std::int64_t transcriptsFound = 0;
    std::int64_t sessionsIngested = 0; ///< Transcripts that stored at least one chunk.
    std::int64_t chunks = 0;
    std::map<std::string, ProviderCounts> byProvider; ///< Only providers that stored a chunk.
};
/// Keys in ascending byte order, the inner objects too.
Json encode(const IngestReport& report);

/// Whether two path texts name the same project: "\" as "/", trailing "/" removed, letter case
/// folded. Pure.
bool paths_match(std::string_view left, std::string_view right);

/// The folder a workspace URI of the Antigravity tool names: "file://" removed (with the "/"
/// before a drive letter), %XX escapes decoded, invalid UTF-8 replaced. Pure.
std::string workspace_uri_path(std::string_view uri);

/// The project's transcripts: Claude's (newest first), then Codex's, Vibe's and Antigravity's,
/// each group newest first. Never fails; whatever cannot be read is skipped.
std::vector<TranscriptRef> discover_transcripts(std::string_view project);

/// The segments of one transcript within `budget`. The error is the OS text of a file that could
/// not be read this time (its stored chunks then stay), or "provider inconnu: <name>".
Result<SegmentedTranscript> segment_transcript(const TranscriptRef& reference, std::size_t budget);

/// The segments of a Codex, Vibe or Antigravity transcript text, as their readers cut them. Pure.
std::vector<TranscriptSegment> codex_segments(std::string_view text);
std::vector<TranscriptSegment> vibe_segments(std::string_view text);
std::vector<TranscriptSegment> antigravity_segments(std::string_view text);

/// Finds, segments and stores every transcript of `project`, one session at a time: each
/// transcript is read and cut with no lock held, then stored under `store`'s guard. A transcript
/// that cannot be read keeps its stored chunks; a failing store is passed over. The only error is
/// "verrou mémoire empoisonné". Thread: any (a blocking job: it reads every transcript).
Result<IngestReport> ingest_project(MemoryDb& store, std::string_view project);

} // namespace ingest_providers

} // namespace tbk::memory
