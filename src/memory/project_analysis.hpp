// The project analysis: reads the project itself (the headings of its documentation and agent
// instruction files, the package names and descriptions it declares, its compose files, the
// languages of its sources, its top-level folders) and writes each finding as a pending fact
// with an evidence row, for the user to review. A finding already stored (same source digest)
// is never created again, so a rejected fact stays rejected. Depends on core,
// extensions/agent_catalog (the digest), memory/project_store, project_facts and project_ingest
// (the walk).
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::project_memory {

struct ProjectAnalyzeReport {
    std::uint64_t filesScanned = 0;      ///< Files the walk collected, readable or not.
    std::uint64_t candidatesCreated = 0; ///< Findings that became new facts.
    std::uint64_t alreadyKnown = 0;      ///< Findings whose source digest was already stored.
    std::uint64_t evidenceCreated = 0;
};
Json encode(const ProjectAnalyzeReport& report);

/// One finding before it is written.
struct FactCandidate {
    std::string kind;
    std::string content;    ///< Trimmed, at most 600 characters.
    std::string source_ref; ///< Where it was found.
    std::string excerpt;    ///< At most 1000 characters.

    friend bool operator==(const FactCandidate&, const FactCandidate&) = default;
};

/// Appends a finding unless its trimmed content is empty or longer than 600 characters, or the
/// same kind and content came before (the first source wins); the excerpt is cut to 1000
/// characters. `content` and `excerpt` must be UTF-8. Pure but for its two arguments.
void push_candidate(std::vector<FactCandidate>& candidates, std::set<std::string>& seen, std::string_view kind,
                    std::string_view content, std::string_view source, std::string_view excerpt);

/// Analyses the project and writes its findings. The error is the store opener's or SQLite's
/// text; facts and evidence written before a failure stay. Thread: any (long: a blocking job).
[[nodiscard]] Result<ProjectAnalyzeReport> analyze_project(const std::filesystem::path& data_root,
                                                           Guarded<sqlite::Database>& registry,
                                                           const ProjectRef& project);

} // namespace tbk::project_memory
