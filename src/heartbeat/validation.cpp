#include "heartbeat/validation.hpp"

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "heartbeat/turns.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tbk::heartbeat {

namespace {

constexpr std::int64_t default_cadence_ms = 1'800'000;
constexpr std::string_view default_output_dir = ".tbk/heartbeat";

bool is_filled_text(const std::optional<std::string>& value)
{
    return value && !trim_white_space(*value).empty();
}

bool valid_times(const std::vector<TimeOfDay>& times)
{
    return std::all_of(times.begin(), times.end(),
                       [](const TimeOfDay& time) { return time.hour <= 23 && time.minute <= 59; });
}

Result<void> validate_cadence(const Cadence& cadence, std::int64_t floor_ms)
{
    if (const auto* every = std::get_if<Every>(&cadence)) {
        if (every->ms < floor_ms) return fail(err_with_detail("cadence_below_floor", std::to_string(floor_ms)));
        return {};
    }
    if (const auto* daily = std::get_if<DailyAt>(&cadence)) {
        if (daily->times.empty()) return fail(err_code("no_times"));
        if (!valid_times(daily->times)) return fail(err_code("invalid_time"));
        return {};
    }
    const auto& weekly = std::get<WeeklyAt>(cadence);
    if (weekly.days.empty()) return fail(err_code("no_days"));
    if (std::any_of(weekly.days.begin(), weekly.days.end(), [](std::uint8_t day) { return day > 6; }))
        return fail(err_code("invalid_day"));
    if (weekly.times.empty()) return fail(err_code("no_times"));
    if (!valid_times(weekly.times)) return fail(err_code("invalid_time"));
    return {};
}

} // namespace

Result<void> validate_input(const hb_library::ScheduleInput& input, const FormSettings& settings,
                            const ProviderCheck& has_agent_program)
{
    if (trim_white_space(input.label).empty()) return fail(err_code("empty_label"));

    std::error_code error;
    if (input.project.empty() || !std::filesystem::is_directory(input.project, error))
        return fail(err_with_detail("project_not_found", input.project));

    if (!has_agent_program(input.provider)) return fail(err_with_detail("unknown_provider", input.provider));

    TRY_VOID(validate_cadence(input.cadence, interval_floor(settings.min_interval_ms, settings.engine_tick_ms)));

    if (input.active_hours && ((*input.active_hours)[0] > 23 || (*input.active_hours)[1] > 23))
        return fail(err_code("invalid_window"));
    return {};
}

std::optional<std::string> catalog_flavour(std::string_view provider)
{
    if (provider == "claude") return "claude";
    for (const std::string_view codex_like : {"codex", "vibe", "kimi", "cursor", "opencode", "antigravity"})
        if (provider == codex_like) return "codex";
    return std::nullopt;
}

Result<std::optional<SkillQuery>> skill_query(const hb_library::ScheduleInput& input)
{
    if (!input.catalog_ref) return std::optional<SkillQuery>{};
    const auto& ref = *input.catalog_ref;
    const auto missing = [] { return fail(err_code("catalog_installation_missing")); };
    if (!input.skill || *input.skill != ref.skill_name) return missing();
    const auto flavour = catalog_flavour(input.provider);
    if (!flavour || *flavour != ref.provider) return missing();
    return std::optional<SkillQuery>(SkillQuery{*flavour, ref.skill_name, ref.release_version});
}

bool query_skill_installed(sqlite3* db, std::string_view project_id, const SkillQuery& query)
{
    if (!db) return false;
    auto statement = sqlite::Statement::prepare(
        db, "SELECT 1 FROM catalog_installations WHERE project_id=?1 AND provider=?2 AND skill_name=?3 AND version=?4");
    if (!statement) return false;
    statement->bind(1, project_id).bind(2, query.flavour).bind(3, query.skill_name).bind(4, query.version);
    const auto row = statement->step();
    return row && *row;
}

Schedule new_schedule(std::int64_t now_ms, std::uint8_t default_priority)
{
    Schedule schedule;
    schedule.cadence = Every{default_cadence_ms};
    schedule.output_dir = std::string(default_output_dir);
    schedule.last_decision = "idle";
    schedule.status = ScheduleStatus::Active;
    schedule.day_key = now_ms / day_ms;
    schedule.priority = default_priority;
    return schedule;
}

void schedule_from_input(Schedule& schedule, const hb_library::ScheduleInput& input, const FormSettings& settings)
{
    schedule.label = input.label;
    schedule.project = input.project;
    schedule.provider = input.provider;
    schedule.target = input.target;
    schedule.agent = is_filled_text(input.agent) ? input.agent : std::nullopt;
    schedule.skill = is_filled_text(input.skill) ? input.skill : std::nullopt;
    schedule.catalog_ref = input.catalog_ref;
    schedule.cadence = input.cadence;
    schedule.active_hours = input.active_hours;
    // The cut counts characters, so a text of multi-byte characters may stay above the byte
    // figure; a text within the figure is never cut.
    schedule.scratch = input.scratch.size() > settings.scratch_max_bytes
                           ? std::string(first_characters(input.scratch, settings.scratch_max_bytes))
                           : input.scratch;
    // A built-in checklist is stored empty, so that the turn follows the user's language.
    schedule.prompt_template = is_builtin_template(input.prompt_template) ? std::string() : input.prompt_template;
    schedule.output_dir = is_filled_text(input.output_dir) ? *input.output_dir : std::string(default_output_dir);
    schedule.max_turns_per_day = input.max_turns_per_day;
    schedule.git_guard = input.git_guard;
    schedule.provider_settings_override =
        input.provider_settings_override && !input.provider_settings_override->empty()
            ? input.provider_settings_override
            : std::nullopt;
    schedule.keep_awake = input.keep_awake;
    schedule.feed_memory = input.feed_memory;
    schedule.recall_memory = input.recall_memory;
    schedule.obsidian_note = input.obsidian_note;
    schedule.priority = input.priority.value_or(settings.default_priority);
}

} // namespace tbk::heartbeat
