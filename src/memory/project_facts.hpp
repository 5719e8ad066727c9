// The facts of a project store and the links between them: short statements about the project
// that a human reviews (pending, approved, rejected, stale), typed links between two facts, the
// approved-fact search that agents reach, and the summary of a store. Every operation on a
// project registers it and opens its own store connection, closed when the operation returns;
// the search also runs on a connection its caller opened (the memory server's). Depends on core
// and memory/project_memory (the registry); memory/project_store opens the stores.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"
#include "memory/project_memory.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::project_memory {

/// A reviewed piece of project knowledge, as a row of the store's `facts`.
struct ProjectFact {
    std::int64_t id = 0;
    std::string kind;
    std::string content;
    std::string status; ///< "pending", "approved", "rejected" or "stale".
    std::optional<std::string> sourceAgent;
    std::optional<std::string> sourceSessionId;
    std::optional<std::string> sourceRef;
    std::optional<std::string> sourceDigest;
    std::optional<double> confidence;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
};
/// Every key always written, absent values and a non-finite confidence as null.
Json encode(const ProjectFact& fact);

/// The eleven columns of a ProjectFact, in its order, for "SELECT <these> FROM facts ...".
inline constexpr std::string_view fact_columns =
    "id, kind, content, status, source_agent, source_session_id, source_ref, source_digest, confidence, created_at, "
    "updated_at";

/// The fact of a row of fact_columns. `kind`, `content` and `status` must be text, `id` and the
/// two times integers, else the column-type error.
Result<ProjectFact> fact_from_row(const sqlite::Statement& row);

/// A typed link from one fact to another, as a row of `fact_links`.
struct FactLink {
    std::int64_t id = 0;
    std::int64_t fromFactId = 0;
    std::int64_t toFactId = 0;
    std::string relation; ///< "references", "supersedes" or "contradicts".
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> sourceAgent;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
};
Json encode(const FactLink& link);

/// The summary of one store.
struct ProjectMemoryStatus {
    ProjectRecord project;
    std::uint64_t facts = 0; ///< Not deleted, whatever their status.
    std::uint64_t pending = 0;
    std::uint64_t approved = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    std::uint64_t links = 0;  ///< Every row of fact_links.
    std::uint64_t chunks = 0; ///< Every row of kb_chunks (the ingested files).
    std::string databasePath;
};
Json encode(const ProjectMemoryStatus& status);

/// A new fact. Read from {"project", "kind", "content", "status", "sourceAgent",
/// "sourceSessionId", "sourceRef", "sourceDigest", "confidence"} or an array in that order.
struct ProjectFactInput {
    ProjectRef project;
    std::string kind;
    std::string content;
    std::optional<std::string> status; ///< "pending" when absent.
    std::optional<std::string> sourceAgent;
    std::optional<std::string> sourceSessionId;
    std::optional<std::string> sourceRef;
    std::optional<std::string> sourceDigest; ///< Unique within the store when present.
    std::optional<double> confidence;
};
Result<void> decode(const Json& value, ProjectFactInput& out);

/// A new link. Read from {"project", "fromFactId", "toFactId", "relation", "reason",
/// "sourceAgent"} or an array in that order.
struct ProjectLinkInput {
    ProjectRef project;
    std::int64_t fromFactId = 0;
    std::int64_t toFactId = 0;
    std::string relation;
    std::optional<std::string> reason;
    std::optional<std::string> sourceAgent;
};
Result<void> decode(const Json& value, ProjectLinkInput& out);

/// A status change of a fact. Read from {"project", "id", "status"} or an array in that order.
struct ProjectFactStatusInput {
    ProjectRef project;
    std::int64_t id = 0;
    std::string status;
};
Result<void> decode(const Json& value, ProjectFactStatusInput& out);

/// A status change of a link; same keys.
struct ProjectLinkStatusInput {
    ProjectRef project;
    std::int64_t id = 0;
    std::string status;
};
Result<void> decode(const Json& value, ProjectLinkStatusInput& out);

/// Success for exactly "pending", "approved", "rejected" or "stale" (no trimming, no case
/// folding), else "statut de fait invalide: " and the text as given. Facts and links alike. Pure.
Result<void> validate_fact_status(std::string_view status);

/// The words of `query` split at runs of Unicode white space, each stripped of its double quotes
/// and wrapped in double quotes, in query order: full-text operators inside a word become plain
/// text. A word of quotes only becomes "" (an empty phrase, which matches nothing). Pure.
std::vector<std::string> quoted_terms(std::string_view query);

/// The approved facts (not deleted) of the store on `db` whose content holds every word of
/// `query`, newest change first, at most `top_k` (0 counts as 1, more than 100 as 100). A blank
/// query gives the newest approved facts. No relevance order: recency only. The error is
/// SQLite's text or a row's mapping error. Thread: the connection's owner.
[[nodiscard]] Result<std::vector<ProjectFact>> search_facts(sqlite3* db, std::string_view query, std::uint64_t top_k);

/// The same search on `project`'s store: registers the project and opens the store (their
/// errors as they are); an absent `top_k` is 20. Thread: any.
[[nodiscard]] Result<std::vector<ProjectFact>> search_facts(const std::filesystem::path& data_root,
                                                            Guarded<sqlite::Database>& registry,
                                                            const ProjectRef& project, std::string_view query,
                                                            std::optional<std::uint64_t> top_k);

/// The facts not deleted, of `status` when given (checked before the store is opened), newest
/// change first, at most `limit` (absent 200, 0 counts as 1, more than 1000 as 1000).
[[nodiscard]] Result<std::vector<ProjectFact>> list_facts(const std::filesystem::path& data_root,
                                                          Guarded<sqlite::Database>& registry,
                                                          const ProjectRef& project,
                                                          const std::optional<std::string>& status,
                                                          std::optional<std::uint64_t> limit);

/// Every link, of `status` when given (checked first), newest change first.
[[nodiscard]] Result<std::vector<FactLink>> list_links(const std::filesystem::path& data_root,
                                                       Guarded<sqlite::Database>& registry, const ProjectRef& project,
                                                       const std::optional<std::string>& status);

/// Inserts a fact: content trimmed ("contenu du fait vide" when nothing is left, before any
/// other check), kind trimmed, status "pending" when absent (checked), the sources and the
/// confidence as given, both times now. The new row's id; a source digest already in the store
/// is SQLite's unique-constraint text.
[[nodiscard]] Result<std::int64_t> create_fact(const std::filesystem::path& data_root,
                                               Guarded<sqlite::Database>& registry, const ProjectFactInput& input);

/// Inserts a pending link. A relation other than the three is "relation invalide: " and the
/// relation, before the store is opened; a missing fact or a repeated (from, to, relation) is
/// SQLite's constraint text.
[[nodiscard]] Result<std::int64_t> create_link(const std::filesystem::path& data_root,
                                               Guarded<sqlite::Database>& registry, const ProjectLinkInput& input);

/// Sets the status and the update time of a fact that is not deleted: true when exactly one row
/// changed (also to the status it had), false for an id that matches none.
[[nodiscard]] Result<bool> set_fact_status(const std::filesystem::path& data_root,
                                           Guarded<sqlite::Database>& registry, const ProjectFactStatusInput& input);

/// The same for a link.
[[nodiscard]] Result<bool> set_link_status(const std::filesystem::path& data_root,
                                           Guarded<sqlite::Database>& registry, const ProjectLinkStatusInput& input);

/// The store's summary; the first failing step ends it with its text.
[[nodiscard]] Result<ProjectMemoryStatus> store_status(const std::filesystem::path& data_root,
                                                       Guarded<sqlite::Database>& registry, const ProjectRef& project);

/// How many facts are not deleted, of `status` when given.
[[nodiscard]] Result<std::uint64_t> count_facts(sqlite3* db, std::optional<std::string_view> status);

/// The first column of the first row of `statement` as an integer, its parameters bound as texts
/// in order (sqlite::query_first_integer): no row is "Query returned no rows".
[[nodiscard]] Result<std::int64_t> query_scalar(sqlite::Statement& statement, const std::vector<std::string>& parameters);

} // namespace tbk::project_memory
