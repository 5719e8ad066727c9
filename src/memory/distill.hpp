// Distillation of a finished agent session: the session's transcript is reduced to excerpts in
// an input file of the project's `.lorecask` folder, a French prompt file tells a coding agent to
// write the durable facts into a facts file ("- [kind] fact" lines), and the agent is started on
// it. Once the facts file is written, it is collected either into memory.db as pending curated
// memories or into the project's store as pending facts. Nothing becomes visible to agents before
// a human approves it. Depends on core, extensions/agent_catalog (the digest),
// memory/transcripts, memories and project_store; the agent launch is handed in by the caller.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/target.hpp"
#include "memory/memories.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::memory::distill {

/// The folder of the run files, directly inside the project.
inline constexpr std::string_view run_folder_name = ".lorecask";
inline constexpr std::string_view facts_file_suffix = ".facts.md";
/// The prefix of a distillation's agent session id, by which the terminals know such sessions.
inline constexpr std::string_view session_prefix = "distill-";

/// The answer to a started run. JSON keys in the order of the fields.
struct DistillStarted {
    std::string distillSessionId;
    std::string outputPath;
    std::uint64_t inputSegments = 0;
};
Json encode(const DistillStarted& started);

/// What the run asks of the agent launch: a session `session_id` of `provider` in `project`
/// (this machine), in a 120 x 30 terminal, whose first prompt is the French one-line
/// instruction to read `prompt_file` (the launcher's side builds it, as for scheduled turns).
struct AgentStart {
    std::string session_id;
    std::string project;
    std::string provider;
    std::string prompt_file; ///< The prompt file's full path as text.
};
using StartAgent = std::function<Result<void>(const AgentStart&)>;

/// Whether `id` can be joined into a file name: not empty, no "/" or "\", not "." or "..", no
/// NUL. Pure.
bool is_plain_session_id(std::string_view id);

/// Starts a run for the Claude session `session_id` of `project`: writes the input and prompt
/// files, removes an earlier facts file and starts the agent through `start_agent`. A session id
/// that is not a plain file-name component is refused before anything is read or written. The
/// errors: "store Claude introuvable", "transcript introuvable : <path>", the transcript's read
/// error, "rien à distiller (session vide après pré-filtre)", the system's text of a file or
/// folder, or the launch's text. Thread: any (it reads a whole transcript: a blocking job).
[[nodiscard]] Result<DistillStarted> start_session(std::string_view session_id, std::string_view project,
                                                   std::string_view provider, const StartAgent& start_agent);

/// Whether `output` is a facts file that may be asked about without a project: its last two
/// components (after resolving) are a `.lorecask` folder and a name ending in ".facts.md".
bool is_facts_file_path(const std::filesystem::path& output);

/// Whether `output` lies inside `project_folder`'s `.lorecask` folder once both are resolved
/// (links followed, "." and ".." removed).
bool lies_in_run_folder(const std::filesystem::path& output, const std::filesystem::path& project_folder);

/// The refusal of an output path outside the run folder.
std::string refused_output_text(std::string_view output);

/// Whether the facts file is written: it exists, is not a folder, and is not empty. Never fails.
bool output_ready(const std::filesystem::path& output);

/// The facts of a facts file as the memory reader takes them: (kind text, fact) in file order.
/// A line may have a "- " or "* " bullet, then "[kind]" and a fact that is not empty. Pure.
std::vector<std::pair<std::string, std::string>> memory_lines(std::string_view text);

/// The facts as the project reader takes them: the trimmed line must start with "- [" or
/// "* [", the kind and the fact must not be empty; the kind is kept as written. Pure.
std::vector<std::pair<std::string, std::string>> project_lines(std::string_view text);

/// The facts file's text. The error is the system's text (a special file is refused, never
/// waited on) or "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_facts_file(const std::filesystem::path& output);

/// Collects a facts file into memory.db: replaces the pending memories whose metadata source is
/// `source` by one pending memory per fact of the file (project = `project`). The number
/// inserted; the error is the system's text, "verrou mémoire empoisonné" or SQLite's text.
[[nodiscard]] Result<std::uint64_t> collect(MemoryDb& memory_db, const std::filesystem::path& output,
                                            std::string_view project, std::string_view source);

} // namespace tbk::memory::distill

namespace tbk::project_memory {

/// What the page gives to collect a facts file into a project's store. Read from {"project",
/// "outputPath", "sessionId", "provider"} or an array of exactly these four values.
struct ProjectDistillCollectInput {
    ProjectRef project;
    std::string outputPath;
    std::optional<std::string> sessionId; ///< Stored as the facts' source session.
    std::optional<std::string> provider;  ///< Stored as the facts' source agent.
};
Result<void> decode(const Json& value, ProjectDistillCollectInput& out);

/// Inserts each fact of the facts file as a pending fact of the project's store, keyed by a
/// digest of the output path, the kind and the fact, so that collecting the same file again
/// inserts nothing. The number inserted. An output path outside the project's `.lorecask`
/// folder is refused before it is read. Thread: any.
[[nodiscard]] Result<std::uint64_t> collect_distill(const std::filesystem::path& data_root,
                                                    Guarded<sqlite::Database>& registry,
                                                    const ProjectDistillCollectInput& input);

} // namespace tbk::project_memory
