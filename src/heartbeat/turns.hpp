// Turns: what a due schedule becomes. A turn is a one-unit campaign whose prompt is assembled
// from the schedule (its checklist or template, then the lines for delegation, skill, memory
// recall, the note and the git guard) in the user's language. Also the process-wide id sequence
// and the one-line instruction that points an agent at its prompt file. Depends on core and
// heartbeat/heartbeat, heartbeat/spool.
#pragma once

#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tbk::heartbeat {

/// The next value of the id sequence shared by schedule, turn, library and worker ids and the
/// session UUIDs: 1 at the first call of a run, one more at each call. Thread: any.
std::uint64_t next_sequence_value();

enum class PromptLanguage : std::uint8_t { English, French, Spanish };

/// French only for exactly "fr", Spanish only for exactly "es", English for anything else.
PromptLanguage prompt_language(std::string_view locale);

/// The built-in checklist of the locale; it keeps its {scratch}, {ack}, {report} and {decisions}.
std::string_view checklist_template(std::string_view locale);

/// Whether `text`, trimmed, is one of the three built-in checklists (trimmed); false when blank.
bool is_builtin_template(std::string_view text);

/// `text` with each of \ / : * ? " < > | # ^ [ ] replaced by "-"; nothing else changes.
std::string vault_safe_name(std::string_view text);

/// "TBK " and the vault-safe label, trimmed and without leading or trailing dots; "TBK " and the
/// schedule id when nothing of the label is left.
std::string note_title(const Schedule& schedule);

/// Whether `project`/.git exists, as a file or a folder; false when it cannot be checked.
bool is_git_repo(const std::filesystem::path& project);

/// The prompt of a turn of `schedule` at `turn_ms` in the locale's language; `git_repo` answers
/// the ".git" probe when the schedule leaves the git guard unset. Pure.
std::string assemble_turn_prompt(const Schedule& schedule, std::int64_t turn_ms, std::string_view locale,
                                 bool git_repo);

/// Tells whether a campaign id is already stored.
using IdInUse = std::function<bool(std::string_view id)>;

/// The one-unit campaign of a turn of `schedule` at `turn_ms`. Its id is "hbc" and the next value
/// of the id sequence, drawn again while `id_in_use` says it is taken (the sequence restarts at
/// every program start, so a stored turn may hold an id the sequence gives again). Probes the
/// project's ".git" only when the schedule leaves the git guard unset; stores nothing and
/// creates no folder. Thread: any, holding no store lock.
spool::Campaign build_turn_campaign(const Schedule& schedule, std::int64_t turn_ms, std::string_view locale,
                                    const IdInUse& id_in_use = {});

} // namespace tbk::heartbeat

namespace tbk::scheduler {

/// The one-line instruction that tells an agent to read its prompt file at `path`.
std::string file_instruction(std::string_view locale, std::string_view path);

} // namespace tbk::scheduler
