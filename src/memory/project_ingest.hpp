// The project's own text files in its store: the walk that collects a project's documentation,
// configuration and source files (shared with the project analysis), and the ingest that keeps
// one full-text-indexed copy of each file's first 64 KiB in the store's `kb_chunks`, rewriting
// only what changed unless asked for a full pass. Depends on core, extensions/agent_catalog (the
// digest) and memory/project_store.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::project_memory {

/// At most this many files in one collected list, over every folder walked for one operation.
inline constexpr std::size_t collect_limit = 2000;
/// The part of a file that the ingest stores.
inline constexpr std::size_t ingest_bytes_limit = 65536;

/// What the page asks to ingest. Read from {"project", "mode", "paths"} or an array in that
/// order (trailing optional values may be left off).
struct ProjectIngestInput {
    ProjectRef project;
    std::optional<std::string> mode;               ///< "changed" (the default) or "full".
    std::optional<std::vector<std::string>> paths; ///< Folders to walk; the project alone when absent.
};
Result<void> decode(const Json& value, ProjectIngestInput& out);

struct ProjectIngestReport {
    std::uint64_t filesFound = 0;    ///< Collected over every folder (at most collect_limit).
    std::uint64_t filesIngested = 0; ///< Written to kb_chunks.
    std::uint64_t chunks = 0;        ///< Rows written: one per file.
    std::uint64_t skippedUnchanged = 0;
};
Json encode(const ProjectIngestReport& report);

/// Whether the walk never enters a folder of this name (exact, case-sensitive): node_modules,
/// target, dist, vendor, .git, .tbk, .lorecask. Pure.
bool is_skipped_dir(std::string_view name);

/// Whether a file of this name is collected: by its extension (after the last dot, exact case)
/// md, markdown, txt, rs, ts, tsx, js, jsx, php, vue, css, scss, json, yaml, yml, toml, or named
/// exactly .env.example. Pure.
bool is_collected_file(std::string_view name);

/// Appends the collected files under `folder`, depth first in the system's listing order, until
/// `files` holds collect_limit paths. Names that begin with "." are passed over (but
/// .env.example), and so are the skipped folders. Links are followed, but a folder already
/// entered in this walk (same device and inode) is not entered again, so a link loop ends. A
/// folder that cannot be listed gives nothing. Never fails. Thread: any.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

/// Ingests the project's files into its store. A mode other than "changed" or "full" is
/// "mode d'ingestion invalide" before anything is opened. Each collected non-empty file is
/// written as one row (mode "changed" skips the files whose stored digest equals the new one);
/// a file that cannot be read is counted as found and passed over. The error is the store
/// opener's or SQLite's text; rows written before a failure stay. Thread: any (long: a blocking
/// job).
[[nodiscard]] Result<ProjectIngestReport> ingest_files(const std::filesystem::path& data_root,
                                                       Guarded<sqlite::Database>& registry,
                                                       const ProjectIngestInput& input);

/// The row-writing part of ingest_files, on an open store and a collected list: `filesFound`
/// is the list's length. `only_changed` is mode "changed".
[[nodiscard]] Result<ProjectIngestReport> ingest_listed_files(sqlite3* db, const std::vector<std::filesystem::path>& files,
                                                              bool only_changed);

/// The folder to walk for `path` of a project on `target`, as this machine reaches it: the host
/// path of the project's text, or nothing where no such path can be reached. Pure but for the
/// platform's path mapping.
std::optional<std::filesystem::path> walkable_folder(const Target& target, std::string_view path);

} // namespace tbk::project_memory
