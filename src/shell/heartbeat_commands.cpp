#include "shell/heartbeat_commands.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"
#include "heartbeat/validation.hpp"
#include "memory/project_memory.hpp"
#include "shell/commands.hpp"
#include "shell/extension_commands.hpp"
#include "shell/heartbeat_host.hpp"
#include "shell/state.hpp"
#include "terminals/agent_command.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

namespace tbk::commands {

namespace {

using heartbeat::err_code;
using heartbeat::err_with_detail;
using hb_library::ScheduleInput;

Json null_answer()
{
    return Json(nullptr);
}

void announce_change(AppState& state, std::string_view name)
{
    state.events.emit(name, Json());
}

heartbeat::FormSettings form_settings(const settings::McSettings& mc)
{
    return {mc.heartbeat.minIntervalMs, mc.engine_tick_ms, mc.heartbeat.scratchMaxBytes, mc.heartbeat.defaultPriority};
}

std::int64_t slot_floor(const settings::McSettings& mc)
{
    return heartbeat::interval_floor(mc.heartbeat.minIntervalMs, mc.engine_tick_ms);
}

heartbeat::StageStores heartbeat_stores(AppState& state)
{
    return {*state.schedules, *state.spool, state.data_root};
}

/// Nothing when the form names no catalog skill or the project has its release installed;
/// otherwise "err:catalog_installation_missing", a poisoned projects.db lock included (the row
/// cannot be read). Holds the lock around the query only.
Result<void> check_catalog_skill(AppState& state, const ScheduleInput& input)
{
    const auto query = TRY(heartbeat::skill_query(input));
    if (!query) return {};
    const auto project_id = project_memory::project_id(ProjectRef{input.project, input.target});
    const auto installed = state.project_registry.try_with(
        [&](sqlite::Database& db) { return heartbeat::query_skill_installed(db.get(), project_id, *query); });
    if (!installed.value_or(false)) return fail(err_code("catalog_installation_missing"));
    return {};
}

/// The form checks of a create or update: the form itself, then the catalog skill it names.
Result<void> check_schedule_form(AppState& state, const ScheduleInput& input, const settings::McSettings& mc)
{
    TRY_VOID(heartbeat::validate_input(input, form_settings(mc), [](std::string_view provider) {
        return scheduler::agent_program(provider).has_value();
    }));
    return check_catalog_skill(state, input);
}

Result<Json> hb_default_template(AppState&, const Args& args)
{
    const auto locale = TRY(args.optional<std::string>("locale"));
    return Json(std::string(heartbeat::checklist_template(locale.value_or("en"))));
}

Result<Json> hb_create_schedule(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<ScheduleInput>("input"));
    const auto mc = state.settings.copy().mc;
    TRY_VOID(check_schedule_form(state, input, mc));

    const auto now = now_ms();
    auto schedule = heartbeat::new_schedule(now, mc.heartbeat.defaultPriority);
    heartbeat::schedule_from_input(schedule, input, form_settings(mc));
    schedule.next_run_at = heartbeat::next_run_at(schedule.cadence, now, schedule.active_hours, slot_floor(mc),
                                                  heartbeat::tz_offset_ms(mc.heartbeat.tzOffsetMin));

    const auto id = state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
        // The sequence restarts at every program start, so a drawn id may already be stored.
        do {
            schedule.id = "hb" + std::to_string(heartbeat::next_sequence_value());
        } while (std::any_of(schedules.begin(), schedules.end(),
                             [&](const heartbeat::Schedule& stored) { return stored.id == schedule.id; }));
        schedules.push_back(schedule);
        return schedule.id;
    });
    heartbeat::save_schedules(*state.schedules, state.data_root);
    announce_change(state, "hb:changed");
    return Json(id);
}

Result<Json> hb_update_schedule(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    const auto input = TRY(args.required<ScheduleInput>("input"));
    const auto mc = state.settings.copy().mc;
    // The form is checked before the id is looked up: a faulty form reports its own fault.
    TRY_VOID(check_schedule_form(state, input, mc));

    const auto now = now_ms();
    const bool found = state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
        const auto stored = std::find_if(schedules.begin(), schedules.end(),
                                         [&](const heartbeat::Schedule& schedule) { return schedule.id == id; });
        if (stored == schedules.end()) return false;
        heartbeat::schedule_from_input(*stored, input, form_settings(mc));
        stored->next_run_at = heartbeat::next_run_at(stored->cadence, now, stored->active_hours, slot_floor(mc),
                                                     heartbeat::tz_offset_ms(mc.heartbeat.tzOffsetMin));
        return true;
    });
    if (!found) return fail(err_code("unknown_schedule"));
    heartbeat::save_schedules(*state.schedules, state.data_root);
    announce_change(state, "hb:changed");
    return null_answer();
}

Result<Json> hb_set_paused(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    const auto paused = TRY(args.required<bool>("paused"));
    const bool found = state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
        const auto stored = std::find_if(schedules.begin(), schedules.end(),
                                         [&](const heartbeat::Schedule& schedule) { return schedule.id == id; });
        if (stored == schedules.end()) return false;
        stored->status = paused ? heartbeat::ScheduleStatus::Paused : heartbeat::ScheduleStatus::Active;
        return true;
    });
    if (!found) return fail(err_code("unknown_schedule"));
    heartbeat::save_schedules(*state.schedules, state.data_root);
    announce_change(state, "hb:changed");
    return null_answer();
}

Result<Json> hb_delete_schedule(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
        std::erase_if(schedules, [&](const heartbeat::Schedule& schedule) { return schedule.id == id; });
    });
    heartbeat_host::AppStageHost host(state);
    auto stores = heartbeat_stores(state);
    heartbeat::cancel_turn(stores, host, id);
    heartbeat::save_schedules(*state.schedules, state.data_root);
    announce_change(state, "hb:changed");
    announce_change(state, "orch:changed");
    return null_answer();
}

Result<Json> hb_cancel_turn(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    heartbeat_host::AppStageHost host(state);
    auto stores = heartbeat_stores(state);
    const auto removed = heartbeat::cancel_turn(stores, host, id);
    if (removed > 0) {
        state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
            for (auto& schedule : schedules)
                if (schedule.id == id) {
                    schedule.last_decision = "idle";
                    break;
                }
        });
        heartbeat::save_schedules(*state.schedules, state.data_root);
        announce_change(state, "hb:changed");
        announce_change(state, "orch:changed");
    }
    return Json(removed);
}

Result<Json> hb_fire_now(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    const auto force = TRY(args.required<bool>("force"));
    const auto mc = state.settings.with([](const settings::AppSettings& settings) { return settings.mc; });
    const auto locale = state.settings.with([](const settings::AppSettings& settings) { return settings.locale; });

    heartbeat_host::AppStageHost host(state);
    auto stores = heartbeat_stores(state);
    // A forced fire ends the running turn first; that stays done whatever follows.
    if (force) heartbeat::cancel_turn(stores, host, id);

    const auto schedule = heartbeat::find_schedule(*state.schedules, id);
    if (!schedule) return fail(err_code("unknown_schedule"));
    const auto stage_settings = heartbeat_host::stage_settings(mc);
    const auto gate = heartbeat::fire_gate(*state.spool, stage_settings, *schedule);
    const auto now = now_ms();

    // Unlike the scheduler pass, a fire on demand ignores the pause of the schedule, the
    // heartbeat switch, the active hours, the daily cap and the slot.
    if (trim_white_space(schedule->scratch).empty()) return fail(err_code("busy_empty_scratch"));
    if (mc.engine_paused) return fail(err_code("busy_engine_paused"));
    if (gate.turn_running) return fail(err_code("busy_already_running"));
    if (gate.free_slots < (mc.heartbeat.reserveSlotForHuman ? 2u : 1u)) return fail(err_code("busy_no_slot"));

    const auto stored_ids = state.spool->campaigns.with([](const std::vector<spool::Campaign>& campaigns) {
        std::set<std::string> ids;
        for (const auto& campaign : campaigns) ids.insert(campaign.id);
        return ids;
    });
    auto campaign = heartbeat::build_turn_campaign(*schedule, now, locale,
                                                   [&](std::string_view candidate) {
                                                       return stored_ids.contains(std::string(candidate));
                                                   });
    if (auto made = spool::ensure_output_dirs(campaign); !made)
        return fail(err_with_detail("output_dirs", made.error().text));

    const SystemClock clock;
    heartbeat::audit_fire(host, clock, campaign.project, campaign.provider, schedule->label, "fire_now");
    state.spool->campaigns.with(
        [&](std::vector<spool::Campaign>& campaigns) { campaigns.push_back(std::move(campaign)); });
    state.schedules->with([&](std::vector<heartbeat::Schedule>& schedules) {
        for (auto& stored : schedules)
            if (stored.id == id) {
                stored.last_run_at = now;
                if (stored.runs_today < std::numeric_limits<std::uint32_t>::max()) ++stored.runs_today;
                stored.last_decision = "running";
                break;
            }
    });
    heartbeat::save_schedules(*state.schedules, state.data_root);
    spool::save_spool(*state.spool, state.data_root);
    announce_change(state, "hb:changed");
    announce_change(state, "orch:changed");
    return null_answer();
}

Result<Json> hb_project_is_git(AppState&, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    return Json(heartbeat::is_git_repo(project));
}

Result<Json> hb_project_has_obsidian(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    return Json(has_obsidian_connection(state, ProjectRef{project, LocalTarget{}}));
}

/// Whether a turn of a schedule runs, and what holds it back.
struct RunStatus {
    bool turn_running = false;
    std::optional<std::string> blocked_reason;
    std::int64_t blocked_until = 0;
};

RunStatus run_status(AppState& state, const std::string& schedule_id)
{
    RunStatus status;
    const auto campaign_ids = state.spool->campaigns.with([&](const std::vector<spool::Campaign>& campaigns) {
        std::set<std::string> ids;
        for (const auto& campaign : campaigns)
            if (campaign.schedule_id == schedule_id && campaign.status == spool::CampaignStatus::Running)
                ids.insert(campaign.id);
        return ids;
    });
    if (campaign_ids.empty()) return status;
    status.turn_running = true;

    const auto workers = state.spool->workers.with([&](const std::vector<spool::Worker>& all) {
        std::vector<spool::Worker> mine;
        for (const auto& worker : all)
            if (campaign_ids.contains(worker.campaign_id)) mine.push_back(worker);
        return mine;
    });
    const auto parked = std::find_if(workers.begin(), workers.end(), [](const spool::Worker& worker) {
        return worker.state.kind == spool::WorkerStateKind::Parked;
    });
    if (parked != workers.end()) {
        status.blocked_reason = "rate_limited";
        status.blocked_until = parked->state.resume_at.value_or(0);
        return status;
    }

    const auto snapshots = state.agents->snapshots();
    for (const auto& worker : workers) {
        const auto snapshot = std::find_if(snapshots.begin(), snapshots.end(),
                                           [&](const mission::AgentSnapshot& item) { return item.id == worker.id; });
        if (snapshot == snapshots.end()) continue;
        if (snapshot->state == detect::AgentState::WaitingConfirmation ||
            snapshot->state == detect::AgentState::WaitingInput) {
            status.blocked_reason = "waiting_confirmation";
            return status;
        }
        if (snapshot->state == detect::AgentState::Error) {
            status.blocked_reason = "error";
            return status;
        }
    }
    if (std::any_of(workers.begin(), workers.end(),
                    [](const spool::Worker& worker) { return worker.state.kind == spool::WorkerStateKind::Pending; }))
        status.blocked_reason = "pending";
    return status;
}

Json schedule_view(AppState& state, const heartbeat::Schedule& schedule, const settings::McSettings& mc)
{
    using tbk::encode;
    using heartbeat::encode;
    const auto status = run_status(state, schedule.id);
    const auto cap = schedule.max_turns_per_day.value_or(mc.heartbeat.defaultMaxTurnsPerDay);

    Json view = Json::object();
    view["id"] = schedule.id;
    view["label"] = schedule.label;
    view["project"] = schedule.project;
    view["target"] = encode(schedule.target);
    view["provider"] = schedule.provider;
    view["agent"] = encode(schedule.agent);
    view["skill"] = encode(schedule.skill);
    view["catalog_ref"] = encode(schedule.catalog_ref);
    view["cadence"] = encode(schedule.cadence);
    view["active_hours"] = encode(schedule.active_hours);
    view["output_dir"] = schedule.output_dir;
    view["status"] = encode(schedule.status);
    view["next_run_at"] = schedule.next_run_at;
    view["last_run_at"] = schedule.last_run_at;
    view["last_ack_at"] = schedule.last_ack_at;
    view["last_report_at"] = schedule.last_report_at;
    view["last_report_path"] = encode(schedule.last_report_path);
    view["runs_today"] = schedule.runs_today;
    view["max_turns_per_day"] = cap == 0 ? Json(nullptr) : Json(cap);
    view["max_turns_override"] = encode(schedule.max_turns_per_day);
    view["scratch_bytes"] = static_cast<std::uint64_t>(schedule.scratch.size());
    view["scratch"] = schedule.scratch;
    view["prompt_template"] = schedule.prompt_template;
    view["keep_awake"] = schedule.keep_awake;
    view["priority"] = schedule.priority;
    view["current"] = schedule.status == heartbeat::ScheduleStatus::Paused ? std::string("paused")
                      : schedule.last_decision.empty()                      ? std::string("idle")
                                                                            : schedule.last_decision;
    view["missed_slots"] = schedule.missed_slots;
    view["turn_running"] = status.turn_running;
    view["blocked_reason"] = encode(status.blocked_reason);
    view["blocked_until"] = status.blocked_until;
    view["feed_memory"] = schedule.feed_memory;
    view["recall_memory"] = schedule.recall_memory;
    view["obsidian_note"] = schedule.obsidian_note;
    view["has_obsidian"] = has_obsidian_connection(state, ProjectRef{schedule.project, schedule.target});
    // The project text is probed as it stands, without translating a WSL path.
    view["is_git"] = heartbeat::is_git_repo(schedule.project);
    view["git_guard"] = encode(schedule.git_guard);
    view["provider_settings_override"] = encode(schedule.provider_settings_override);
    return view;
}

Result<Json> hb_list_schedules(AppState& state, const Args&)
{
    const auto mc = state.settings.copy().mc;
    const auto schedules = state.schedules->copy();
    Json views = Json::array();
    for (const auto& schedule : schedules) views.push_back(schedule_view(state, schedule, mc));
    return views;
}

Result<Json> hb_get_settings(AppState& state, const Args&)
{
    return settings::encode(state.settings.with([](const settings::AppSettings& all) { return all.mc.heartbeat; }));
}

Result<Json> hb_set_settings(AppState& state, const Args& args)
{
    auto given = TRY(args.required<settings::HeartbeatSettings>("settings"));
    // The settings modal never sends the time zone; a request without it keeps the stored one.
    const auto raw = TRY(args.required<Json>("settings"));
    const bool carries_zone_name = raw.is_object() && raw.contains("tzName");
    const bool carries_zone_offset = raw.is_object() && raw.contains("tzOffsetMin");
    if (given.scratchMaxBytes < 1) {
        // A limit of 0 would silently empty the checklist of every task saved afterwards.
        std::fputs("[heartbeat] scratchMaxBytes 0 ramené à 1\n", stderr);
        given.scratchMaxBytes = 1;
    }

    auto written = state.settings.with([&](settings::AppSettings& all) -> Result<void> {
        auto& heartbeat = all.mc.heartbeat;
        if (!carries_zone_name) given.tzName = heartbeat.tzName;
        if (!carries_zone_offset) given.tzOffsetMin = heartbeat.tzOffsetMin;
        constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const auto tick = static_cast<std::int64_t>(std::min(all.mc.engine_tick_ms, highest));
        given.minIntervalMs = std::max(given.minIntervalMs, tick);
        if (given.minIntervalMs < 2) given.minIntervalMs = 1;
        heartbeat = given;
        return settings::write_settings_file(state.data_root, all);
    });
    if (!written) return fail(err_with_detail("save_settings", written.error().text));
    announce_change(state, "hb:changed");
    return null_answer();
}

Result<Json> hb_set_timezone(AppState& state, const Args& args)
{
    const auto offset = TRY(args.required<std::int64_t>("offsetMin"));
    const auto name = TRY(args.optional<std::string>("name"));
    struct Change {
        bool changed = false;
        Result<void> written;
        settings::McSettings mc;
    };
    auto change = state.settings.with([&](settings::AppSettings& all) {
        auto& heartbeat = all.mc.heartbeat;
        if (heartbeat.tzOffsetMin == offset && heartbeat.tzName == name) return Change{false, {}, all.mc};
        heartbeat.tzOffsetMin = offset;
        heartbeat.tzName = name;
        return Change{true, settings::write_settings_file(state.data_root, all), all.mc};
    });
    if (!change.changed) return null_answer();
    if (!change.written) return fail(err_with_detail("save_settings", change.written.error().text));
    heartbeat::rearm_schedules(*state.schedules, state.data_root, now_ms(), slot_floor(change.mc),
                               heartbeat::tz_offset_ms(change.mc.heartbeat.tzOffsetMin));
    announce_change(state, "hb:changed");
    return null_answer();
}

/// Sets one engine setting, writes settings.json and announces "orch:changed"; the write error
/// is returned as its own text, the change staying in memory.
template <class Change>
Result<Json> set_engine_setting(AppState& state, Change&& change)
{
    auto written = state.settings.with([&](settings::AppSettings& all) {
        change(all.mc);
        return settings::write_settings_file(state.data_root, all);
    });
    TRY_VOID(written);
    announce_change(state, "orch:changed");
    return null_answer();
}

Result<Json> orch_set_engine_paused(AppState& state, const Args& args)
{
    const auto on = TRY(args.required<bool>("on"));
    return set_engine_setting(state, [on](settings::McSettings& mc) { mc.engine_paused = on; });
}

Result<Json> orch_set_max_sessions(AppState& state, const Args& args)
{
    const auto count = TRY(args.required<std::uint32_t>("n"));
    // The pool never holds no slot at all: nothing, not even a fire on demand, could run.
    return set_engine_setting(state, [count](settings::McSettings& mc) { mc.max_sessions_global = std::max(count, 1u); });
}

Result<Json> orch_list_workers(AppState& state, const Args& args)
{
    const auto campaign_id = TRY(args.optional<std::string>("campaignId"));
    const auto workers = state.spool->workers.copy();
    Json listed = Json::array();
    for (const auto& worker : workers)
        if (!campaign_id || worker.campaign_id == *campaign_id) listed.push_back(spool::encode(worker));
    return listed;
}

Result<Json> hb_lib_list(AppState& state, const Args&)
{
    Json listed = Json::array();
    for (const auto& entry : hb_library::sorted_entries(*state.library)) listed.push_back(hb_library::encode(entry));
    return listed;
}

Result<Json> hb_lib_save(AppState& state, const Args& args)
{
    hb_library::SaveRequest request;
    request.id = TRY(args.optional<std::string>("id"));
    request.name = TRY(args.required<std::string>("name"));
    request.note = TRY(args.optional<std::string>("note"));
    request.input = TRY(args.required<ScheduleInput>("input"));
    request.origin = TRY(args.optional<hb_library::LibraryOrigin>("origin"));
    const auto id = TRY(hb_library::upsert_entry(*state.library, state.data_root, std::move(request), now_ms()));
    return Json(id);
}

Result<Json> hb_lib_use(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    hb_library::use_entry(*state.library, state.data_root, id, now_ms());
    return null_answer();
}

Result<Json> hb_lib_rename(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    const auto name = TRY(args.required<std::string>("name"));
    TRY_VOID(hb_library::rename_entry(*state.library, state.data_root, id, name, now_ms()));
    return null_answer();
}

Result<Json> hb_lib_delete(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::string>("id"));
    TRY_VOID(hb_library::delete_entry(*state.library, state.data_root, id));
    return null_answer();
}

} // namespace

void register_heartbeat_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"hb_default_template", Kind::Sync, hb_default_template});
    dispatcher.add({"hb_create_schedule", Kind::Sync, hb_create_schedule});
    dispatcher.add({"hb_update_schedule", Kind::Sync, hb_update_schedule});
    dispatcher.add({"hb_set_paused", Kind::Sync, hb_set_paused});
    dispatcher.add({"hb_delete_schedule", Kind::Sync, hb_delete_schedule});
    dispatcher.add({"hb_cancel_turn", Kind::Sync, hb_cancel_turn});
    dispatcher.add({"hb_fire_now", Kind::Sync, hb_fire_now});
    dispatcher.add({"hb_project_is_git", Kind::Sync, hb_project_is_git});
    dispatcher.add({"hb_project_has_obsidian", Kind::Sync, hb_project_has_obsidian});
    dispatcher.add({"hb_list_schedules", Kind::Sync, hb_list_schedules});
    dispatcher.add({"hb_get_settings", Kind::Sync, hb_get_settings});
    dispatcher.add({"hb_set_settings", Kind::Sync, hb_set_settings});
    dispatcher.add({"hb_set_timezone", Kind::Sync, hb_set_timezone});
    dispatcher.add({"orch_set_engine_paused", Kind::Sync, orch_set_engine_paused});
    dispatcher.add({"orch_set_max_sessions", Kind::Sync, orch_set_max_sessions});
    dispatcher.add({"orch_list_workers", Kind::Sync, orch_list_workers});
    dispatcher.add({"hb_lib_list", Kind::Sync, hb_lib_list});
    dispatcher.add({"hb_lib_save", Kind::Sync, hb_lib_save});
    dispatcher.add({"hb_lib_use", Kind::Sync, hb_lib_use});
    dispatcher.add({"hb_lib_rename", Kind::Sync, hb_lib_rename});
    dispatcher.add({"hb_lib_delete", Kind::Sync, hb_lib_delete});
}

} // namespace tbk::commands
