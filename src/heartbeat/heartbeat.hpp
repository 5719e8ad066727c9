// Recurring agent tasks (schedules): the Schedule record and its JSON form, the file
// mc/orchestrator/schedules.json that keeps the list across runs, the slot arithmetic that places
// each schedule's next run in the user's local time, and the re-arm that start-up (and a change
// of time-zone offset) applies to every schedule. The list lives in the application state behind
// its own mutex. Depends on core.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tbk::heartbeat {

inline constexpr std::int64_t minute_ms = 60'000;
inline constexpr std::int64_t hour_ms = 3'600'000;
inline constexpr std::int64_t day_ms = 86'400'000;
inline constexpr std::int64_t week_ms = 604'800'000;

/// Most missed slots one schedule can record at one re-arm, less one.
inline constexpr std::uint64_t missed_slots_cap = 100'000;

/// A time of day in local time. JSON: the array [hour, minute]. Ranges are checked when a
/// schedule is created or edited, not when it is read.
struct TimeOfDay {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;

    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

/// A slot every `ms` milliseconds from the previous one (never less than the interval floor).
struct Every {
    std::int64_t ms = 0;
    friend bool operator==(const Every&, const Every&) = default;
};

/// Slots at each listed time of every day.
struct DailyAt {
    std::vector<TimeOfDay> times;
    friend bool operator==(const DailyAt&, const DailyAt&) = default;
};

/// Slots at each listed time of each listed weekday (0 = Monday to 6 = Sunday).
struct WeeklyAt {
    std::vector<std::uint8_t> days;
    std::vector<TimeOfDay> times;
    friend bool operator==(const WeeklyAt&, const WeeklyAt&) = default;
};

/// When slots fall. JSON: an object tagged by "kind" ("every", "daily_at", "weekly_at"), written
/// first, then the variant's fields, all required.
using Cadence = std::variant<Every, DailyAt, WeeklyAt>;

/// One installed release of a catalog skill. JSON keys are camelCase; the array form (the four
/// texts, then optionally `official`) is accepted too.
struct CatalogRef {
    std::string agent_slug;      ///< "agentSlug"
    std::string release_version; ///< "releaseVersion"
    std::string provider;        ///< "provider": "claude" or "codex".
    std::string skill_name;      ///< "skillName"
    bool official = false;       ///< "official"

    friend bool operator==(const CatalogRef&, const CatalogRef&) = default;
};

enum class ScheduleStatus : std::uint8_t {
    Active, ///< "active"
    Paused, ///< "paused"
};

/// Local-time window [start, end) in whole hours; start > end wraps past midnight, start == end
/// means no window.
using ActiveHours = std::array<std::uint8_t, 2>;

/// One recurring task. Members are in JSON key order (snake_case keys of the same names); every
/// key is always written, an absent optional as null. Comments give the value of a missing key.
struct Schedule {
    std::string id;       ///< Required.
    std::string label;    ///< Required.
    std::string project;  ///< Required.
    std::string provider; ///< Required.
    Target target;        ///< Local.
    std::optional<std::string> agent;
    std::optional<std::string> skill;
    std::optional<CatalogRef> catalog_ref;
    Cadence cadence; ///< Required.
    std::optional<ActiveHours> active_hours;
    std::string scratch;         ///< "".
    std::string prompt_template; ///< Required.
    std::string output_dir;      ///< Required.
    std::optional<std::uint32_t> max_turns_per_day;
    std::optional<bool> git_guard;
    std::optional<std::map<std::string, Json>> provider_settings_override;
    std::uint32_t runs_today = 0;
    std::int64_t day_key = 0;
    std::int64_t last_run_at = 0;
    std::int64_t next_run_at = 0; ///< Epoch ms of the next slot; 0 means none.
    std::int64_t last_ack_at = 0;
    std::int64_t last_report_at = 0;
    std::optional<std::string> last_report_path;
    ScheduleStatus status = ScheduleStatus::Active; ///< Required.
    bool keep_awake = false;
    std::uint8_t priority = 40;
    std::string last_decision; ///< "".
    std::uint32_t missed_slots = 0;
    bool feed_memory = false;
    bool recall_memory = false;
    bool obsidian_note = false;

    friend bool operator==(const Schedule&, const Schedule&) = default;
};

Result<void> decode(const Json& value, TimeOfDay& out);
Result<void> decode(const Json& value, Cadence& out);
Result<void> decode(const Json& value, CatalogRef& out);
Result<void> decode(const Json& value, ScheduleStatus& out);
/// Reads the object form only; unknown keys are ignored, a missing required key fails.
Result<void> decode(const Json& value, Schedule& out);

Json encode(const TimeOfDay& value);
Json encode(const Cadence& value);
Json encode(const CatalogRef& value);
Json encode(ScheduleStatus value);
/// All 31 keys in declaration order.
Json encode(const Schedule& value);

/// "err:" and `code`: the error text of the recurring-task commands that carries no detail.
std::string err_code(std::string_view code);

/// "err:" + `code` + "|" + `detail`.
std::string err_with_detail(std::string_view code, std::string_view detail);

/// orchestrator folder / "schedules.json".
std::filesystem::path schedules_path(const std::filesystem::path& data_root);

/// The list kept in schedules.json, in file order. A missing file gives an empty list silently; a
/// file that exists but is not a valid array of schedules (one bad record is enough) gives an
/// empty list after a copy of it is kept aside with one "[heartbeat]" line on standard error.
/// Thread: any; touches no shared state.
std::vector<Schedule> load_schedules(const std::filesystem::path& data_root);

/// Rewrites schedules.json with the whole store (pretty two-space JSON, replaced atomically),
/// holding the store's lock from serialisation to the end of the write so that saves never
/// interleave. Failures are dropped: the store keeps its content and the next save writes it.
/// Thread: any, without the store's lock held.
void save_schedules(Guarded<std::vector<Schedule>>& schedules, const std::filesystem::path& data_root);

/// A copy of the first schedule whose id equals `id` byte for byte. Thread: any, without the
/// store's lock held.
std::optional<Schedule> find_schedule(const Guarded<std::vector<Schedule>>& schedules, std::string_view id);

/// The next slot after `base_ms` (epoch ms), in local time shifted by `tz_offset_ms` from UTC:
/// the cadence gives a candidate ("every" never sooner than `floor_ms`), then an active-hours
/// window that excludes it moves it to the window's next opening. Pure.
std::int64_t next_run_at(const Cadence& cadence, std::int64_t base_ms, const std::optional<ActiveHours>& active_hours,
                         std::int64_t floor_ms, std::int64_t tz_offset_ms);

/// Slots that fell between `next_run_at_ms` and `now_ms`, counting the one at `next_run_at_ms`:
/// 0 unless 0 < next_run_at_ms < now_ms, else the whole intervals elapsed (capped at
/// missed_slots_cap) plus one. Pure.
std::uint32_t missed_slot_count(const Cadence& cadence, std::int64_t next_run_at_ms, std::int64_t now_ms,
                                std::int64_t floor_ms);

/// The local-time offset in milliseconds: the environment variable TBK_TZ_OFFSET_MIN (read on
/// every call) when it is a signed decimal number of minutes, else the settings' offset in
/// minutes, else 0. An offset too large to be counted in milliseconds is ignored the same way.
/// Fixed: no daylight-saving rule. Thread: any.
std::int64_t tz_offset_ms(std::optional<std::int64_t> settings_offset_min);

/// The shortest interval between two slots: the larger of the two settings, at least 1 ms.
std::int64_t interval_floor(std::int64_t min_interval_ms, std::uint64_t engine_tick_ms);

/// Moves every schedule (paused ones too) to its first slot after `now_ms`, records how many slots
/// it missed and sets its last decision to "idle"; missed slots are never run. Saves the store
/// when it holds at least one schedule, and writes one "[heartbeat]" line on standard error when
/// slots were missed. Thread: any, without the store's lock held.
void rearm_schedules(Guarded<std::vector<Schedule>>& schedules, const std::filesystem::path& data_root,
                     std::int64_t now_ms, std::int64_t floor_ms, std::int64_t tz_offset_ms);

} // namespace tbk::heartbeat
