#include "heartbeat/stage.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tbk::heartbeat {

namespace {

constexpr std::array<std::string_view, 3> defer_names{"engine_paused", "already_running", "no_slot"};
constexpr std::array<std::string_view, 3> skip_names{"out_of_window", "empty_scratch", "daily_cap"};

enum class Outcome : std::uint8_t { Report, Ack, None };

struct FinishedTurn {
    std::string schedule_id;
    std::string campaign_id;
    Outcome outcome = Outcome::None;
    std::string report_path;
};

struct MemoryFeed {
    std::string project;
    std::string schedule_id;
    std::string report_path;
};

HeartbeatDecision deferred(const Schedule& schedule, DeferReason reason)
{
    return {schedule.id, DecisionKind::Deferred, static_cast<std::uint8_t>(reason), schedule.next_run_at,
            schedule.runs_today};
}

bool outside_window(const std::optional<ActiveHours>& hours, std::int64_t now_ms, std::int64_t tz_offset_ms)
{
    if (!hours || (*hours)[0] == (*hours)[1]) return false;
    // 128 bits: an offset read from the environment can be as large as the clock.
    __extension__ typedef __int128 Wide;
    Wide local = (Wide{now_ms} + tz_offset_ms) % day_ms;
    if (local < 0) local += day_ms;
    const auto hour = static_cast<int>(local / hour_ms);
    const int start = (*hours)[0];
    const int end = (*hours)[1];
    const bool inside = start < end ? (start <= hour && hour < end) : (hour >= start || hour < end);
    return !inside;
}

/// The position of the first schedule of each id: passes look schedules up by id once per
/// turn and per decision, and a scan of the list each time grows with the square of its size.
std::unordered_map<std::string_view, std::size_t> index_by_id(const std::vector<Schedule>& schedules)
{
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(schedules.size());
    for (std::size_t position = 0; position < schedules.size(); ++position)
        index.emplace(schedules[position].id, position);
    return index;
}

/// Removes the campaigns whose id is in `ids`, then their workers; one lock at a time.
void remove_campaigns(spool::Spool& spool, const std::set<std::string>& ids)
{
    spool.campaigns.with([&](std::vector<spool::Campaign>& campaigns) {
        std::erase_if(campaigns, [&](const spool::Campaign& campaign) { return ids.contains(campaign.id); });
    });
    spool.workers.with([&](std::vector<spool::Worker>& workers) {
        std::erase_if(workers, [&](const spool::Worker& worker) { return ids.contains(worker.campaign_id); });
    });
}

FinishedTurn finished_turn(const spool::Campaign& campaign)
{
    FinishedTurn turn{*campaign.schedule_id, campaign.id, Outcome::None, {}};
    const auto units = spool::enumerate_units(campaign);
    const auto unit = units.empty() ? spool::find_unit(campaign, campaign.id) : units.front();
    std::error_code error;
    const auto report = spool::unit_output_path(campaign, unit);
    if (std::filesystem::is_regular_file(report, error)) {
        turn.outcome = Outcome::Report;
        // Paths stay in the platform's own form.
        turn.report_path = report.string();
        return turn;
    }
    const auto ack = spool::unit_ack_path(campaign, unit);
    if (ack && std::filesystem::is_regular_file(*ack, error)) turn.outcome = Outcome::Ack;
    return turn;
}

/// Step 2: records the finished turns in their schedules, feeds reports to memory and removes
/// the turns. Returns whether any turn was finished.
bool handle_finished_turns(StageStores& stores, StageHost& host, const Clock& clock)
{
    std::vector<FinishedTurn> finished;
    stores.spool.campaigns.with([&](const std::vector<spool::Campaign>& campaigns) {
        for (const auto& campaign : campaigns)
            if (campaign.schedule_id && campaign.status == spool::CampaignStatus::Done)
                finished.push_back(finished_turn(campaign));
    });
    if (finished.empty()) return false;

    const auto at = clock.now_ms();
    std::vector<MemoryFeed> feeds;
    stores.schedules.with([&](std::vector<Schedule>& schedules) {
        const auto index = index_by_id(schedules);
        for (const auto& turn : finished) {
            const auto position = index.find(turn.schedule_id);
            if (position == index.end()) continue;
            const auto found = schedules.begin() + static_cast<std::ptrdiff_t>(position->second);
            if (turn.outcome == Outcome::Report) {
                found->last_report_at = at;
                found->last_report_path = turn.report_path;
                if (found->feed_memory) feeds.push_back({found->project, found->id, turn.report_path});
            } else if (turn.outcome == Outcome::Ack) {
                found->last_ack_at = at;
            }
        }
    });

    for (const auto& feed : feeds) {
        auto text = read_file_text(feed.report_path);
        if (!text || !is_valid_utf8(*text)) continue;
        const auto content = trim_white_space(*text);
        if (content.empty()) continue;
        const auto session_id = "hb:" + feed.schedule_id + ":" + std::to_string(clock.now_ms());
        host.feed_memory(feed.project, session_id, std::string(content), feed.report_path);
    }

    std::set<std::string> ids;
    for (const auto& turn : finished) ids.insert(turn.campaign_id);
    remove_campaigns(stores.spool, ids);

    for (const auto& turn : finished)
        if (turn.outcome == Outcome::Ack) host.enqueue_telemetry("heartbeat_ack", Json{{"schedule", turn.schedule_id}});
    return true;
}

/// Step 1: cancels the turns of schedules that are gone. Returns whether any was removed.
bool cancel_orphans(StageStores& stores, StageHost& host)
{
    std::set<std::string> schedule_ids;
    stores.schedules.with([&](const std::vector<Schedule>& schedules) {
        for (const auto& schedule : schedules) schedule_ids.insert(schedule.id);
    });
    std::set<std::string> orphans;
    stores.spool.campaigns.with([&](const std::vector<spool::Campaign>& campaigns) {
        for (const auto& campaign : campaigns)
            if (campaign.schedule_id && !schedule_ids.contains(*campaign.schedule_id))
                orphans.insert(*campaign.schedule_id);
    });
    bool changed = false;
    for (const auto& id : orphans)
        if (cancel_turn(stores, host, id) > 0) changed = true;
    return changed;
}

} // namespace

std::string decision_text(const HeartbeatDecision& decision)
{
    switch (decision.kind) {
    case DecisionKind::Running: return "running";
    case DecisionKind::Idle: return "idle";
    case DecisionKind::Deferred: return "deferred:" + std::string(defer_names.at(decision.reason));
    case DecisionKind::Skipped: return "skipped:" + std::string(skip_names.at(decision.reason));
    }
    return "idle";
}

std::int64_t utc_day(std::int64_t time_ms)
{
    const auto quotient = time_ms / day_ms;
    return (time_ms % day_ms != 0 && time_ms < 0) ? quotient - 1 : quotient;
}

HeartbeatDecision decide(Schedule& schedule, const FireGate& gate, std::int64_t now_ms, std::int64_t day)
{
    if (schedule.day_key != day) {
        schedule.day_key = day;
        schedule.runs_today = 0;
    }
    const auto next_slot = [&] {
        return heartbeat::next_run_at(schedule.cadence, now_ms, schedule.active_hours, gate.floor_ms, gate.tz_offset_ms);
    };
    const auto skipped = [&](SkipReason reason) {
        return HeartbeatDecision{schedule.id, DecisionKind::Skipped, static_cast<std::uint8_t>(reason), next_slot(),
                                 schedule.runs_today};
    };
    const HeartbeatDecision idle{schedule.id, DecisionKind::Idle, 0, schedule.next_run_at, schedule.runs_today};

    if (schedule.next_run_at == 0) return {schedule.id, DecisionKind::Idle, 0, next_slot(), schedule.runs_today};
    if (schedule.status == ScheduleStatus::Paused) return idle;
    if (gate.engine_paused) return deferred(schedule, DeferReason::EnginePaused);
    if (now_ms < schedule.next_run_at) return idle;
    if (outside_window(schedule.active_hours, now_ms, gate.tz_offset_ms)) return skipped(SkipReason::OutOfWindow);
    if (trim_white_space(schedule.scratch).empty()) return skipped(SkipReason::EmptyScratch);
    if (gate.daily_cap && schedule.runs_today >= *gate.daily_cap) return skipped(SkipReason::DailyCap);
    if (gate.turn_running) return deferred(schedule, DeferReason::AlreadyRunning);
    if (gate.free_slots < 1 + (gate.reserve_slot ? 1u : 0u)) return deferred(schedule, DeferReason::NoSlot);
    if (gate.quota_strategy == "spread" && gate.other_campaign_running) return deferred(schedule, DeferReason::NoSlot);
    return {schedule.id, DecisionKind::Running, 0, next_slot(), schedule.runs_today + 1};
}

FireGate fire_gate(spool::Spool& spool, const StageSettings& settings, const Schedule& schedule)
{
    FireGate gate;
    gate.quota_strategy = settings.quota_strategy;
    const auto cap = schedule.max_turns_per_day.value_or(settings.default_max_turns_per_day);
    if (cap != 0) gate.daily_cap = cap;
    gate.floor_ms = interval_floor(settings.min_interval_ms, settings.engine_tick_ms);
    gate.tz_offset_ms = tz_offset_ms(settings.tz_offset_min);
    gate.engine_paused = settings.engine_paused;
    gate.reserve_slot = settings.reserve_slot_for_human;

    // The busy workers and the running campaigns are read together, so that a worker finishing
    // between the two reads cannot make a slot look free while its campaign still runs.
    std::uint64_t busy = 0;
    spool.workers.with([&](const std::vector<spool::Worker>& workers) {
        for (const auto& worker : workers)
            if (worker.state.kind == spool::WorkerStateKind::Launching ||
                worker.state.kind == spool::WorkerStateKind::Working)
                ++busy;
        spool.campaigns.with([&](const std::vector<spool::Campaign>& campaigns) {
            for (const auto& campaign : campaigns) {
                if (campaign.status != spool::CampaignStatus::Running) continue;
                if (!campaign.schedule_id) gate.other_campaign_running = true;
                else if (*campaign.schedule_id == schedule.id) gate.turn_running = true;
            }
        });
    });
    const std::uint64_t pool = std::max<std::uint32_t>(settings.max_sessions_global, 1);
    gate.free_slots = pool > busy ? pool - busy : 0;
    return gate;
}

std::size_t cancel_turn(StageStores& stores, StageHost& host, std::string_view id)
{
    std::set<std::string> campaign_ids;
    stores.spool.campaigns.with([&](std::vector<spool::Campaign>& campaigns) {
        std::erase_if(campaigns, [&](const spool::Campaign& campaign) {
            if (campaign.schedule_id != id) return false;
            campaign_ids.insert(campaign.id);
            return true;
        });
    });
    if (campaign_ids.empty()) return 0;
    std::vector<std::string> worker_ids;
    stores.spool.workers.with([&](std::vector<spool::Worker>& workers) {
        std::erase_if(workers, [&](const spool::Worker& worker) {
            if (!campaign_ids.contains(worker.campaign_id)) return false;
            worker_ids.push_back(worker.id);
            return true;
        });
    });
    for (const auto& worker_id : worker_ids) host.close_session(worker_id);
    spool::save_spool(stores.spool, stores.data_root);
    return campaign_ids.size();
}

bool prune_turn_history(spool::Spool& spool, const StageSettings& settings)
{
    std::set<std::string> marked;
    spool.campaigns.with([&](std::vector<spool::Campaign>& campaigns) {
        std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> failed;
        for (const auto& campaign : campaigns)
            if (campaign.schedule_id &&
                (!campaign.failed_units.empty() || campaign.status == spool::CampaignStatus::Failed))
                failed[*campaign.schedule_id].emplace_back(campaign.created_at, campaign.id);
        for (auto& [schedule_id, turns] : failed) {
            if (turns.size() <= settings.failed_retention) continue;
            std::stable_sort(turns.begin(), turns.end(),
                             [](const auto& left, const auto& right) { return left.first < right.first; });
            const auto excess = turns.size() - settings.failed_retention;
            for (std::size_t index = 0; index < excess; ++index) marked.insert(turns[index].second);
        }
        if (!marked.empty())
            std::erase_if(campaigns, [&](const spool::Campaign& campaign) { return marked.contains(campaign.id); });
    });
    if (marked.empty()) return false;
    spool.workers.with([&](std::vector<spool::Worker>& workers) {
        std::erase_if(workers, [&](const spool::Worker& worker) { return marked.contains(worker.campaign_id); });
    });
    return true;
}

void audit_fire(StageHost& host, const Clock& clock, const std::string& project, const std::string& provider,
                const std::string& label, std::string_view trigger)
{
    host.audit_fire(clock.now_ms(), project, provider, "[" + label + "]", "engine:heartbeat:" + std::string(trigger));
}

void run_heartbeat_stage(StageStores& stores, StageHost& host, const StageSettings& settings, std::int64_t now_ms,
                         const Clock& clock)
{
    if (!settings.enabled) return;
    bool changed = cancel_orphans(stores, host);
    if (handle_finished_turns(stores, host, clock)) changed = true;
    if (prune_turn_history(stores.spool, settings)) changed = true;

    auto schedules = stores.schedules.copy();
    if (schedules.empty() && !changed) return;
    const auto locale = host.locale();

    const auto day = utc_day(now_ms);
    std::vector<HeartbeatDecision> decisions;
    std::vector<spool::Campaign> fired;
    std::optional<std::set<std::string>> stored_ids;
    for (auto& schedule : schedules) {
        const auto gate = fire_gate(stores.spool, settings, schedule);
        auto decision = decide(schedule, gate, now_ms, day);
        if (decision.kind == DecisionKind::Running) {
            if (!stored_ids) {
                stored_ids.emplace();
                stores.spool.campaigns.with([&](const std::vector<spool::Campaign>& campaigns) {
                    for (const auto& campaign : campaigns) stored_ids->insert(campaign.id);
                });
            }
            fired.push_back(build_turn_campaign(schedule, now_ms, locale, [&](std::string_view id) {
                return stored_ids->contains(std::string(id));
            }));
        }
        decisions.push_back(std::move(decision));
    }

    if (!decisions.empty()) {
        stores.schedules.with([&](std::vector<Schedule>& stored) {
            const auto index = index_by_id(stored);
            for (const auto& decision : decisions) {
                const auto position = index.find(decision.schedule_id);
                if (position == index.end()) continue;
                const auto found = stored.begin() + static_cast<std::ptrdiff_t>(position->second);
                const auto text = decision_text(decision);
                if (text != found->last_decision) {
                    found->last_decision = text;
                    changed = true;
                }
                if (decision.next_run_at != found->next_run_at) {
                    found->next_run_at = decision.next_run_at;
                    changed = true;
                }
                if (decision.runs_today != found->runs_today) {
                    found->runs_today = decision.runs_today;
                    changed = true;
                }
                found->day_key = day;
                if (decision.kind == DecisionKind::Running) {
                    found->last_run_at = now_ms;
                    changed = true;
                }
            }
        });
    }

    std::set<std::filesystem::path> made_folders;
    for (auto& campaign : fired) {
        if (auto created = spool::ensure_output_dirs(campaign, &made_folders); !created)
            std::fprintf(stderr, "[heartbeat] dossiers de sortie non créés : %s\n", created.error().text.c_str());
        audit_fire(host, clock, campaign.project, campaign.provider, campaign.label, "fire");
        host.enqueue_telemetry("heartbeat_fired", Json{{"provider", campaign.provider},
                                                       {"schedule", campaign.schedule_id.value_or("")},
                                                       {"project", host.short_hash(campaign.project)}});
        stores.spool.campaigns.with([&](std::vector<spool::Campaign>& campaigns) { campaigns.push_back(campaign); });
    }

    if (!fired.empty() || changed) {
        save_schedules(stores.schedules, stores.data_root);
        spool::save_spool(stores.spool, stores.data_root);
        host.emit("hb:changed");
        host.emit("orch:changed");
    }
}

} // namespace tbk::heartbeat
