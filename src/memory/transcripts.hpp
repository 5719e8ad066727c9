// Claude Code's transcripts as knowledge-base excerpts: finds a project's transcript files and
// cuts one transcript into short segments of the four kinds (what the user asked, which files
// were edited, which commands ran and what they printed, what failed), newest kept within a byte
// budget. Also the finishing step and the text helpers that the other agents' readers share.
// Only reads. Depends on core (agent_transcripts, files, json, text, unicode, utf8) and
// memory/kb (the segment types).
#pragma once

#include "core/result.hpp"
#include "memory/kb.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::memory {

/// The parser's record of one piece of a transcript line.
struct TranscriptPart {
    std::string record_type; ///< The line's "type", empty when absent or not text.
    std::string part_type;   ///< "text", "tool_use", "tool_result" or "thinking".
    std::string text;
    std::optional<std::string> tool_name; ///< Tool calls only.
    std::int64_t offset = 0;              ///< Byte offset of the line in its file.
    bool is_error = false;
};

/// The user's home folder (HOME here), or nothing.
std::optional<std::filesystem::path> home_dir();

/// <home>/.claude/projects/<slug of project>, or nothing without a home.
std::optional<std::filesystem::path> claude_project_dir(std::string_view project);

/// The project's Claude transcripts as (session id, file), newest first; empty without a home,
/// without the folder, or when nothing in it has the extension "jsonl" (exact case).
std::vector<std::pair<std::string, std::filesystem::path>> claude_transcripts_for_project(std::string_view project);

/// The segments of one Claude transcript, the newest within `budget` bytes of content. Malformed
/// lines and fields are skipped; bytes that are not UTF-8 read as U+FFFD. The error is the OS
/// text of a file that cannot be read (a special file such as a pipe is refused, never waited on).
Result<SegmentedTranscript> parse_claude_transcript(const std::filesystem::path& file, std::size_t budget);

/// The segments in order without empty contents and without a content equal to the one kept
/// just before, `truncated` when their contents pass `budget` bytes, then keep_newest_within.
SegmentedTranscript finish_segments(std::vector<TranscriptSegment> segments, std::string source, std::size_t budget);

/// The segments unchanged when their contents add up to at most `budget` bytes; otherwise the
/// longest run of newest segments that stays within it, in file order. Pure.
std::vector<TranscriptSegment> keep_newest_within(std::vector<TranscriptSegment> segments, std::size_t budget);

/// `text` trimmed; when longer than `count` characters, its first `count` characters and "…".
/// Pure.
std::string truncate_chars(std::string_view text, std::size_t count);

/// Whether the lower-cased text holds an error word ("error", "erreur", "panicked", "exception",
/// "traceback", "exit code 1", "failed"). Pure.
bool looks_like_error(std::string_view text);

/// The segment a part gives, or nothing for parts that are never kept. Pure.
std::optional<TranscriptSegment> classify_part(const TranscriptPart& part);

/// Calls `visit` with each line of `bytes` that is not blank, trimmed and made valid UTF-8
/// (ill-formed bytes become U+FFFD), and with the byte position of the line's first byte: lines
/// are cut after each line feed, and every line moves the position on by its full length. For
/// the readers of every agent's JSONL transcripts.
void for_each_transcript_line(std::string_view bytes,
                              const std::function<void(std::string_view line, std::int64_t offset)>& visit);

/// A file's path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& file);

} // namespace tbk::memory
