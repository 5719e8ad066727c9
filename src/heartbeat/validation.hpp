// From a schedule form to a stored schedule: the checks that every create and update runs
// before anything is stored (the form itself, then the catalog skill it names), their error
// texts, the initial values of a new schedule and the copy of an accepted form into a schedule
// with the normalisations the stored schedule relies on. Depends on core and the other heartbeat
// modules.
#pragma once

#include "core/result.hpp"
#include "heartbeat/hb_library.hpp"
#include "heartbeat/heartbeat.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace tbk::heartbeat {

/// The settings a form is checked and copied against, taken from a settings copy.
struct FormSettings {
    std::int64_t min_interval_ms = 300'000;
    std::uint64_t engine_tick_ms = 1000;
    std::uint64_t scratch_max_bytes = 262'144;
    std::uint8_t default_priority = 40;
};

/// Whether a provider id names an agent program.
using ProviderCheck = std::function<bool(std::string_view provider)>;

/// Checks `input` in a fixed order and returns the first fault as an "err:" text: a blank
/// label, a project that is not an existing folder, a provider without agent program, a cadence
/// below the interval floor or with missing or impossible days and times, an impossible
/// active-hours window. Reads the file system for the project folder; changes nothing.
Result<void> validate_input(const hb_library::ScheduleInput& input, const FormSettings& settings,
                            const ProviderCheck& has_agent_program);

/// The catalog flavour of a provider: "claude" for claude, "codex" for the other agents that
/// read Codex-style skills; none for any other id.
std::optional<std::string> catalog_flavour(std::string_view provider);

/// What the catalog check must find installed, or why it cannot be installed.
struct SkillQuery {
    std::string flavour;
    std::string skill_name;
    std::string version;
};

/// The first steps of the catalog check, which need no database: no catalog reference needs no
/// query (an empty optional); a reference whose skill the form does not name byte for byte, or
/// whose flavour is not the provider's, is refused with "err:catalog_installation_missing".
Result<std::optional<SkillQuery>> skill_query(const hb_library::ScheduleInput& input);

/// Whether projects.db holds an installation row of `query` for `project_id`; every database
/// problem answers false. The four values are bound, never spliced into the statement. The
/// caller serialises the connection.
bool query_skill_installed(sqlite3* db, std::string_view project_id, const SkillQuery& query);

/// A schedule before a form is laid over it: active, idle, every 30 minutes, the default
/// output folder and priority, today's UTC day at `now_ms`; its id is left empty.
Schedule new_schedule(std::int64_t now_ms, std::uint8_t default_priority);

/// Overwrites the form-derived fields of `schedule` with `input`: blank agent, skill and
/// output folder read as absent (the default folder for the latter), an empty override map as
/// absent, a built-in checklist template as empty, the checklist cut to `scratch_max_bytes`
/// characters when it is longer in bytes, the default priority when none is given. Ids, status
/// and run bookkeeping stay. Pure.
void schedule_from_input(Schedule& schedule, const hb_library::ScheduleInput& input, const FormSettings& settings);

} // namespace tbk::heartbeat
