// Usage samples from the coding agents' transcripts: each collection reads, for every transcript
// of a project, only the complete lines written since the previous one, measures them (exactly
// for Claude Code, which records its token counts; by the amount of text for the others) and
// appends one sub_usage row per transcript that grew. Also writes the daily activity rollup of
// the campaigns. The caller finds the transcripts and counts the campaigns (other subsystems)
// and holds the usage.db lock. Depends on core (clock, sqlite, text, utf8) and usage_db.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tbk::usage::collect_subscription {

/// The measure of the new text of one transcript.
struct UsageTally {
    std::string provider;
    std::optional<std::string> model;
    std::string source; ///< The file read, as UTF-8 text.
    std::int64_t messages = 0;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    bool exact = false;

    friend bool operator==(const UsageTally&, const UsageTally&) = default;
};

/// The meta key of a transcript's read offset: "usage_off:" + session id.
std::string offset_key(std::string_view session_id);

/// A stored offset: an optional "+" then decimal digits; anything else, or a value past 64 bits,
/// reads as 0. Pure.
std::uint64_t parse_offset(const std::optional<std::string>& stored);

/// The UTC day of an epoch-millisecond time as "YYYY-MM-DD". Pure.
std::string day_key(std::int64_t epoch_ms);

/// What a read of new lines reached.
struct TailProgress {
    std::uint64_t offset = 0; ///< Where the next read starts: just after the last complete line read.
    bool read = true;         ///< False when the file could not be read: `offset` is then the old one.
};

/// Hands the complete lines written after `offset` to `on_block`, a few MiB at a time (each block
/// ends with a line feed; ill-formed UTF-8 arrives as U+FFFD). A line still being written (no
/// line feed yet) is left for the next read. A file shorter than `offset` was replaced: it is
/// read from its start. Only the new bytes are read. When the file cannot be read, the blocks
/// already handed over must be dropped by the caller.
TailProgress read_new_lines(const std::filesystem::path& file, std::uint64_t offset,
                            const std::function<void(std::string_view block)>& on_block);

/// The complete lines written after `offset` as one text, and where the next read starts. A file
/// that cannot be read gives the empty text and `offset` unchanged. Never fails.
std::pair<std::string, std::uint64_t> read_tail(const std::filesystem::path& file, std::uint64_t offset);

/// The exact tally of a Claude Code transcript's new lines (provider "claude"), and the read's
/// progress.
std::pair<UsageTally, TailProgress> collect_claude(const std::filesystem::path& file, std::uint64_t offset);

/// The tally of a text measured by its amount (N characters give N / 8 tokens, half in, half
/// out), its user-message markers and, for "antigravity", its announced model changes.
std::pair<UsageTally, TailProgress> collect_estimated(std::string_view provider, const std::filesystem::path& file,
                                                      std::uint64_t offset);

/// Streaming measures, for tests and for the two collectors above. Feed blocks of complete lines.
class ClaudeMeter {
public:
    void feed(std::string_view block);
    /// The counts so far; the model of greatest weight (the first to reach it on a tie).
    UsageTally tally() const;

private:
    void add_line(std::string_view line);
    UsageTally m_tally;
    std::vector<std::pair<std::string, std::int64_t>> m_weights;
};

class EstimateMeter {
public:
    explicit EstimateMeter(std::string provider);
    void feed(std::string_view block);
    UsageTally tally() const;

private:
    void scan_model_changes(std::string_view block);
    UsageTally m_tally;
    std::uint64_t m_characters = 0;
    bool m_selection_pending = false; ///< A "Model Selection" whose " to " has not come yet.
};

/// The catalogue id of an Antigravity model label (already trimmed and lower-cased), or nothing.
std::optional<std::string> antigravity_model_id(std::string_view label);

/// One transcript of the project, as discovery found it.
struct Transcript {
    std::string session_id;     ///< Its offset is kept under offset_key(session_id).
    std::filesystem::path file; ///< The file to read (for Vibe, the session's messages.jsonl).
    std::string provider;       ///< "claude" is read exactly; any other is estimated.
};

/// Collects the new usage of `transcripts` (in that order) for `project`; returns the number of
/// rows added. The error is the database's text of a failed insert (the transcripts after it
/// wait for the next collection).
Result<std::int64_t> collect(sqlite3* db, std::string_view project, const std::vector<Transcript>& transcripts);

/// The campaign activity of one (project, provider).
struct ActivityCounts {
    std::int64_t sessions = 0;
    std::int64_t agents_launched = 0;
    std::int64_t units_done = 0;
    std::int64_t units_failed = 0;
    std::int64_t active_ms = 0;

    friend bool operator==(const ActivityCounts&, const ActivityCounts&) = default;
};
using Activity = std::map<std::pair<std::string, std::string>, ActivityCounts>;

/// Replaces orch_rollup_daily with one row per (project, provider) of `activity`, dated `day`.
/// The error is the database's text; rows written before it stay.
Result<void> write_orch_rollup(sqlite3* db, const Activity& activity, std::string_view day);

} // namespace tbk::usage::collect_subscription
