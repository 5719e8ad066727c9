#include "heartbeat/heartbeat.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"
#include "heartbeat/hb_library.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tbk::heartbeat {

using tbk::decode;
using tbk::encode;

namespace {

constexpr std::string_view area = "[heartbeat]";

constexpr EnumNames<ScheduleStatus, 2> status_names{{
    {"active", ScheduleStatus::Active},
    {"paused", ScheduleStatus::Paused},
}};

// Slot arithmetic runs on 128 bits so that no input (a far-away base, a huge interval read from a
// file) can overflow; results beyond the 64-bit range are clamped to it.
__extension__ typedef __int128 Wide;

/// Quotient rounded towards minus infinity; `divisor` is positive.
Wide floor_div(Wide value, Wide divisor)
{
    const Wide quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::int64_t clamp_to_int64(Wide value)
{
    constexpr Wide lowest = std::numeric_limits<std::int64_t>::min();
    constexpr Wide highest = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, lowest, highest));
}

Wide time_of_day_ms(const TimeOfDay& time)
{
    return Wide{time.hour} * hour_ms + Wide{time.minute} * minute_ms;
}

/// The next slot by the cadence alone, before any active-hours window.
Wide cadence_candidate(const Cadence& cadence, Wide base, Wide floor, Wide offset)
{
    const Wide local = base + offset;
    if (const auto* every = std::get_if<Every>(&cadence)) return base + std::max<Wide>(every->ms, floor);

    std::optional<Wide> earliest;
    const auto consider = [&earliest](Wide slot) { earliest = earliest ? std::min(*earliest, slot) : slot; };

    if (const auto* daily = std::get_if<DailyAt>(&cadence)) {
        const Wide day_start = floor_div(local, day_ms) * day_ms;
        for (const auto& time : daily->times) {
            const Wide slot = day_start + time_of_day_ms(time);
            consider(slot > local ? slot : slot + day_ms);
        }
        return earliest ? *earliest - offset : base + day_ms;
    }

    const auto& weekly = std::get<WeeklyAt>(cadence);
    const Wide day_number = floor_div(local, day_ms);
    // Day 0 (1 January 1970) was a Thursday: weekday 3 when Monday is 0.
    const Wide weekday = day_number + 3 - floor_div(day_number + 3, 7) * 7;
    for (int ahead = 0; ahead <= 7; ++ahead) {
        const auto day_of_week = static_cast<std::uint8_t>((weekday + ahead) % 7);
        if (std::find(weekly.days.begin(), weekly.days.end(), day_of_week) == weekly.days.end()) continue;
        for (const auto& time : weekly.times) {
            const Wide slot = (day_number + ahead) * day_ms + time_of_day_ms(time);
            if (slot > local) consider(slot);
        }
    }
    return earliest ? *earliest - offset : base + week_ms;
}

/// "+60", "-300", "15": an optional sign, then decimal digits only, within the 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a leading minus but not a plus.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> minutes_to_ms(std::int64_t minutes)
{
    std::int64_t milliseconds = 0;
    if (__builtin_mul_overflow(minutes, minute_ms, &milliseconds)) return std::nullopt;
    return milliseconds;
}

} // namespace

Result<void> decode(const Json& value, TimeOfDay& out)
{
    // A time of day is the pair [hour, minute].
    std::array<std::uint8_t, 2> pair{};
    TRY_VOID(decode(value, pair));
    out = TimeOfDay{.hour = pair[0], .minute = pair[1]};
    return {};
}

Result<void> decode(const Json& value, Cadence& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "internally tagged enum Cadence", TaggedArray::Refused));
    auto reader = TRY(FieldReader::of(tagged.fields, "Cadence"));
    if (tagged.tag == "every") {
        Every every;
        TRY_VOID(reader.required("ms", every.ms));
        out = every;
    } else if (tagged.tag == "daily_at") {
        DailyAt daily;
        TRY_VOID(reader.required("times", daily.times));
        out = std::move(daily);
    } else if (tagged.tag == "weekly_at") {
        WeeklyAt weekly;
        TRY_VOID(reader.required("days", weekly.days));
        TRY_VOID(reader.required("times", weekly.times));
        out = std::move(weekly);
    } else {
        return std::unexpected(unknown_variant(tagged.tag, {"every", "daily_at", "weekly_at"}));
    }
    return {};
}

Result<void> decode(const Json& value, CatalogRef& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogRef", Positional::Allowed));
    CatalogRef ref;
    TRY_VOID(reader.required("agentSlug", ref.agent_slug));
    TRY_VOID(reader.required("releaseVersion", ref.release_version));
    TRY_VOID(reader.required("provider", ref.provider));
    TRY_VOID(reader.required("skillName", ref.skill_name));
    TRY_VOID(reader.field("official", ref.official));
    TRY_VOID(reader.finish());
    out = std::move(ref);
    return {};
}

Result<void> decode(const Json& value, ScheduleStatus& out)
{
    return decode_name(value, status_names, "ScheduleStatus", out);
}

Result<void> decode(const Json& value, Schedule& out)
{
    auto reader = TRY(FieldReader::of(value, "Schedule"));
    Schedule schedule;
    TRY_VOID(reader.required("id", schedule.id));
    TRY_VOID(reader.required("label", schedule.label));
    TRY_VOID(reader.required("project", schedule.project));
    TRY_VOID(reader.required("provider", schedule.provider));
    TRY_VOID(reader.field("target", schedule.target));
    TRY_VOID(reader.field("agent", schedule.agent));
    TRY_VOID(reader.field("skill", schedule.skill));
    TRY_VOID(reader.field("catalog_ref", schedule.catalog_ref));
    TRY_VOID(reader.required("cadence", schedule.cadence));
    TRY_VOID(reader.field("active_hours", schedule.active_hours));
    TRY_VOID(reader.field("scratch", schedule.scratch));
    TRY_VOID(reader.required("prompt_template", schedule.prompt_template));
    TRY_VOID(reader.required("output_dir", schedule.output_dir));
    TRY_VOID(reader.field("max_turns_per_day", schedule.max_turns_per_day));
    TRY_VOID(reader.field("git_guard", schedule.git_guard));
    TRY_VOID(reader.field("provider_settings_override", schedule.provider_settings_override));
    TRY_VOID(reader.field("runs_today", schedule.runs_today));
    TRY_VOID(reader.field("day_key", schedule.day_key));
    TRY_VOID(reader.field("last_run_at", schedule.last_run_at));
    TRY_VOID(reader.field("next_run_at", schedule.next_run_at));
    TRY_VOID(reader.field("last_ack_at", schedule.last_ack_at));
    TRY_VOID(reader.field("last_report_at", schedule.last_report_at));
    TRY_VOID(reader.field("last_report_path", schedule.last_report_path));
    TRY_VOID(reader.required("status", schedule.status));
    TRY_VOID(reader.field("keep_awake", schedule.keep_awake));
    TRY_VOID(reader.field("priority", schedule.priority));
    TRY_VOID(reader.field("last_decision", schedule.last_decision));
    TRY_VOID(reader.field("missed_slots", schedule.missed_slots));
    TRY_VOID(reader.field("feed_memory", schedule.feed_memory));
    TRY_VOID(reader.field("recall_memory", schedule.recall_memory));
    TRY_VOID(reader.field("obsidian_note", schedule.obsidian_note));
    TRY_VOID(reader.finish());
    out = std::move(schedule);
    return {};
}

Json encode(const TimeOfDay& value)
{
    return Json::array({value.hour, value.minute});
}

Json encode(const Cadence& value)
{
    Json object = Json::object();
    if (const auto* every = std::get_if<Every>(&value)) {
        object["kind"] = "every";
        object["ms"] = every->ms;
    } else if (const auto* daily = std::get_if<DailyAt>(&value)) {
        object["kind"] = "daily_at";
        object["times"] = encode(daily->times);
    } else {
        const auto& weekly = std::get<WeeklyAt>(value);
        object["kind"] = "weekly_at";
        object["days"] = encode(weekly.days);
        object["times"] = encode(weekly.times);
    }
    return object;
}

Json encode(const CatalogRef& value)
{
    Json object = Json::object();
    object["agentSlug"] = value.agent_slug;
    object["releaseVersion"] = value.release_version;
    object["provider"] = value.provider;
    object["skillName"] = value.skill_name;
    object["official"] = value.official;
    return object;
}

Json encode(ScheduleStatus value)
{
    return encode_name(status_names, value);
}

Json encode(const Schedule& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["label"] = value.label;
    object["project"] = value.project;
    object["provider"] = value.provider;
    object["target"] = encode(value.target);
    object["agent"] = encode(value.agent);
    object["skill"] = encode(value.skill);
    object["catalog_ref"] = encode(value.catalog_ref);
    object["cadence"] = encode(value.cadence);
    object["active_hours"] = encode(value.active_hours);
    object["scratch"] = value.scratch;
    object["prompt_template"] = value.prompt_template;
    object["output_dir"] = value.output_dir;
    object["max_turns_per_day"] = encode(value.max_turns_per_day);
    object["git_guard"] = encode(value.git_guard);
    object["provider_settings_override"] = encode(value.provider_settings_override);
    object["runs_today"] = value.runs_today;
    object["day_key"] = value.day_key;
    object["last_run_at"] = value.last_run_at;
    object["next_run_at"] = value.next_run_at;
    object["last_ack_at"] = value.last_ack_at;
    object["last_report_at"] = value.last_report_at;
    object["last_report_path"] = encode(value.last_report_path);
    object["status"] = encode(value.status);
    object["keep_awake"] = value.keep_awake;
    object["priority"] = value.priority;
    object["last_decision"] = value.last_decision;
    object["missed_slots"] = value.missed_slots;
    object["feed_memory"] = value.feed_memory;
    object["recall_memory"] = value.recall_memory;
    object["obsidian_note"] = value.obsidian_note;
    return object;
}

std::string err_code(std::string_view code)
{
    return "err:" + std::string(code);
}

std::string err_with_detail(std::string_view code, std::string_view detail)
{
    return err_code(code) + "|" + std::string(detail);
}

std::filesystem::path schedules_path(const std::filesystem::path& data_root)
{
    return hb_library::orchestrator_dir(data_root) / "schedules.json";
}

std::vector<Schedule> load_schedules(const std::filesystem::path& data_root)
{
    return load_json_list<Schedule>(schedules_path(data_root), area);
}

void save_schedules(Guarded<std::vector<Schedule>>& schedules, const std::filesystem::path& data_root)
{
    schedules.with([&data_root](const std::vector<Schedule>& list) {
        (void)save_json_file(schedules_path(data_root), encode(list));
    });
}

std::optional<Schedule> find_schedule(const Guarded<std::vector<Schedule>>& schedules, std::string_view id)
{
    return schedules.with([id](const std::vector<Schedule>& list) -> std::optional<Schedule> {
        const auto found = std::find_if(list.begin(), list.end(), [id](const Schedule& item) { return item.id == id; });
        if (found == list.end()) return std::nullopt;
        return *found;
    });
}

std::int64_t next_run_at(const Cadence& cadence, std::int64_t base_ms, const std::optional<ActiveHours>& active_hours,
                         std::int64_t floor_ms, std::int64_t tz_offset_ms)
{
    const Wide offset = tz_offset_ms;
    const Wide candidate = cadence_candidate(cadence, base_ms, floor_ms, offset);
    if (!active_hours || (*active_hours)[0] == (*active_hours)[1]) return clamp_to_int64(candidate);

    const Wide start = (*active_hours)[0];
    const Wide end = (*active_hours)[1];
    const Wide local = candidate + offset;
    const Wide day_start = floor_div(local, day_ms) * day_ms;
    const Wide hour = (local - day_start) / hour_ms;
    const bool inside = start < end ? (start <= hour && hour < end) : (hour >= start || hour < end);
    if (inside) return clamp_to_int64(candidate);

    // Outside the window: its next opening, at minute 0 of its first hour.
    const Wide opening = day_start + start * hour_ms;
    return clamp_to_int64(opening > local ? opening - offset : opening + day_ms - offset);
}

std::uint32_t missed_slot_count(const Cadence& cadence, std::int64_t next_run_at_ms, std::int64_t now_ms,
                                std::int64_t floor_ms)
{
    if (next_run_at_ms <= 0 || next_run_at_ms >= now_ms) return 0;
    const Wide elapsed = Wide{now_ms} - next_run_at_ms;
    Wide intervals = 0;
    if (const auto* every = std::get_if<Every>(&cadence)) {
        intervals = elapsed / std::max<Wide>({every->ms, floor_ms, 1});
    } else if (const auto* daily = std::get_if<DailyAt>(&cadence)) {
        intervals = elapsed / day_ms * std::max<Wide>(daily->times.size(), 1);
    } else {
        // Only the number of times enters: a week counts once per listed time, whatever the days.
        intervals = elapsed / week_ms * std::max<Wide>(std::get<WeeklyAt>(cadence).times.size(), 1);
    }
    return static_cast<std::uint32_t>(std::min<Wide>(intervals, missed_slots_cap) + 1);
}

std::int64_t tz_offset_ms(std::optional<std::int64_t> settings_offset_min)
{
    // The environment wins so that a machine (or a test run) can pin the offset whatever the
    // settings say; it is read on every call.
    if (const char* text = std::getenv("TBK_TZ_OFFSET_MIN")) {
        if (const auto minutes = parse_signed_decimal(text)) {
            if (const auto offset = minutes_to_ms(*minutes)) return *offset;
        }
    }
    if (settings_offset_min) {
        if (const auto offset = minutes_to_ms(*settings_offset_min)) return *offset;
    }
    return 0;
}

std::int64_t interval_floor(std::int64_t min_interval_ms, std::uint64_t engine_tick_ms)
{
    constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto tick = static_cast<std::int64_t>(std::min(engine_tick_ms, highest));
    return std::max({min_interval_ms, tick, std::int64_t{1}});
}

void rearm_schedules(Guarded<std::vector<Schedule>>& schedules, const std::filesystem::path& data_root,
                     std::int64_t now_ms, std::int64_t floor_ms, std::int64_t tz_offset_ms)
{
    struct Outcome {
        std::size_t schedule_count = 0;
        std::uint32_t missed_total = 0;
    };
    const auto outcome = schedules.with([&](std::vector<Schedule>& list) {
        Outcome result{list.size(), 0};
        for (auto& schedule : list) {
            // Missed slots are only counted: running them all at once after a long absence would
            // burn the provider's quota on stale work.
            const auto missed = missed_slot_count(schedule.cadence, schedule.next_run_at, now_ms, floor_ms);
            schedule.next_run_at = next_run_at(schedule.cadence, now_ms, schedule.active_hours, floor_ms, tz_offset_ms);
            schedule.missed_slots = missed;
            schedule.last_decision = "idle";
            std::uint32_t total = 0;
            result.missed_total = __builtin_add_overflow(result.missed_total, missed, &total)
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : total;
        }
        return result;
    });

    if (outcome.schedule_count > 0) save_schedules(schedules, data_root);
    if (outcome.missed_total > 0) {
        const auto line = fmt::format("[heartbeat] {} créneau(x) manqué(s) au boot — NON rejoués (protection quota)\n",
                                      outcome.missed_total);
        std::fputs(line.c_str(), stderr);
    }
}

} // namespace tbk::heartbeat
