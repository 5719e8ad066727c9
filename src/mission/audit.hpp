// The audit log: one append-only file of JSON lines, mc/audit.jsonl in the data root, recording
// every answer given to an agent's prompt and every scheduling decision of the engine. Every
// writer appends through append_audit() and then tells the page with "mc:audit"; the panel reads
// the newest entries back through list_audit(). The file is never rewritten. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tbk::mc {

/// One supervision event; one line of audit.jsonl, the payload of "mc:audit". The member order
/// is the key order of the line.
struct AuditEntry {
    std::int64_t ts = 0; ///< Unix epoch milliseconds.
    std::string agent_id;       ///< Terminal session id; empty where no agent is concerned.
    std::string project;
    std::string provider;       ///< Provider id, or "?" when unknown.
    std::string action_summary; ///< What was answered or decided, on one line.
    std::string decision;       ///< "allow", "deny" or "ask".
    std::string source;         ///< Who or what decided: "human", "rule:<id>", "engine:dispatch"...
    std::optional<std::string> keystroke_sent; ///< The keys written to the agent; absent when none.
    std::string signature_id;   ///< The detector's signature, a campaign id, or empty.

    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

/// Compact, all nine keys in order, `keystroke_sent` null when absent.
Json encode(const AuditEntry& entry);
/// Every key but `keystroke_sent` is required (which may be null or absent); unknown keys are ignored.
Result<void> decode(const Json& value, AuditEntry& out);

/// Which entries a listing returns; an absent member sets no condition.
struct AuditFilter {
    std::optional<std::string> project;     ///< Equal byte for byte.
    std::optional<std::string> provider;    ///< Equal byte for byte.
    std::optional<std::string> decision;    ///< Equal byte for byte.
    /// "human": entries of a person ("human", "manual-inject"); "auto": all the others; any
    /// other word sets no condition.
    std::optional<std::string> source_kind;
    std::optional<std::uint64_t> limit;     ///< At most this many entries; absent means 500.
};

Result<void> decode(const Json& value, AuditFilter& out);

/// The number of entries a listing returns when the filter sets no limit.
inline constexpr std::uint64_t default_audit_limit = 500;

/// data_root/mc/audit.jsonl. No file access.
std::filesystem::path audit_log_path(const std::filesystem::path& data_root);

/// Appends the entry's line (and its line feed) in a single write to a file opened for
/// appending, creating the folder and the file when missing, so that lines of concurrent writers
/// never mix. The error is the OS error text. Thread: any.
Result<void> append_audit(const std::filesystem::path& data_root, const AuditEntry& entry);

/// The entries that meet every condition of `filter`, newest (last in the file) first, at most
/// its limit. The file is read backwards in blocks and reading stops once enough entries are
/// found, so a long log costs no more memory than its newest lines. A missing or unreadable file
/// gives an empty list; a line that is not valid UTF-8 or not a whole entry (a blank line, "{}",
/// a line still being written) is skipped. Thread: any; takes no lock.
std::vector<AuditEntry> list_audit(const std::filesystem::path& data_root, const AuditFilter& filter);

} // namespace tbk::mc
