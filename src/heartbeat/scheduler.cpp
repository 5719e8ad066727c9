#include "heartbeat/scheduler.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "heartbeat/hb_library.hpp"
#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>

namespace tbk::scheduler {

namespace {

constexpr std::size_t failure_reason_characters = 400;

bool is_active_worker(const spool::Worker& worker)
{
    return worker.state.kind == spool::WorkerStateKind::Launching ||
           worker.state.kind == spool::WorkerStateKind::Working;
}

bool is_finished_worker(const spool::Worker& worker)
{
    return worker.state.kind == spool::WorkerStateKind::Failed || worker.state.kind == spool::WorkerStateKind::Stopped;
}

void set_worker_state(spool::Worker& worker, spool::WorkerStateKind kind, std::optional<std::int64_t> resume_at = std::nullopt)
{
    worker.state = spool::WorkerState{kind, resume_at};
}

std::string last_screen(const spool::Worker& worker)
{
    return worker.last_error ? *worker.last_error : "(vide)";
}

std::int64_t worker_run_ms(const spool::Worker& worker, std::int64_t now_ms)
{
    const auto run = now_ms - worker.last_heartbeat;
    return run > 0 ? run : 0;
}

/// One pass of the worker stage over its copies.
class WorkerPass {
public:
    WorkerPass(spool::Spool& spool, SupervisionHost& host, const WorkerSettings& settings, std::int64_t now_ms)
        : m_host(host), m_settings(settings), m_now(now_ms)
    {
        m_running = spool.campaigns.with([](const std::vector<spool::Campaign>& campaigns) {
            std::vector<spool::Campaign> running;
            for (const auto& campaign : campaigns)
                if (campaign.status == spool::CampaignStatus::Running) running.push_back(campaign);
            return running;
        });
        sort_by_campaign_order(m_running);
        for (const auto& campaign : m_running) m_out.campaigns.emplace(campaign.id, campaign);
        m_states = host.agent_states();
        m_out.workers = spool.workers.copy();
        for (const auto& worker : m_out.workers)
            if (!is_finished_worker(worker) && worker.current_unit) m_claimed[worker.campaign_id].insert(*worker.current_unit);
    }

    Handover run()
    {
        // Indices, not references: new workers are appended to the list as the pass goes.
        for (std::size_t index = 0; index < m_out.workers.size(); ++index) supervise(index);
        if (!m_settings.engine_paused) {
            resume_waiting_workers();
            add_new_workers();
            find_finished_campaigns();
        }
        return std::move(m_out);
    }

private:
    const spool::Campaign* running_campaign(const std::string& id) const
    {
        const auto found = m_out.campaigns.find(id);
        return found == m_out.campaigns.end() ? nullptr : &found->second;
    }

    void close(const std::string& id) { m_out.actions.push_back(Close{id}); }

    /// The next unit nobody holds, leaving out the units that failed in this pass: they are
    /// recorded as failed only by dispatch, and must not be handed out again before.
    std::optional<spool::Unit> next_unit(const spool::Campaign& campaign)
    {
        auto taken = m_claimed[campaign.id];
        const auto failed = m_failed_now.find(campaign.id);
        if (failed != m_failed_now.end()) taken.insert(failed->second.begin(), failed->second.end());
        return spool::next_pending_unit(campaign, taken);
    }

    void report_failure(const spool::Worker& worker, const spool::Campaign& campaign, const std::string& unit,
                        std::string reason, spool::FailureKind kind)
    {
        m_failed_now[campaign.id].insert(unit);
        m_out.failures.push_back(
            {campaign.id, unit, std::move(reason), m_now, worker_run_ms(worker, m_now), worker.attempts, kind});
    }

    spool::FailureKind stopped_or_gave_up(const std::vector<std::string>& lines)
    {
        return m_host.gave_up(lines) ? spool::FailureKind::AgentGaveUp : spool::FailureKind::AgentStopped;
    }

    void start(spool::Worker& worker, const spool::Campaign& campaign, const std::string& unit)
    {
        start_unit(worker, campaign, unit, m_claimed, m_out.actions, m_now);
    }

    void supervise(std::size_t index)
    {
        auto& worker = m_out.workers[index];
        const auto* campaign = running_campaign(worker.campaign_id);
        if (!campaign) {
            if (!is_finished_worker(worker)) {
                close(worker.id);
                set_worker_state(worker, spool::WorkerStateKind::Stopped);
                m_out.changed = true;
            }
            return;
        }
        if (!is_active_worker(worker)) return;

        if (!m_host.has_session(worker.id)) {
            session_gone(worker, *campaign);
            return;
        }
        if (auto tail = m_host.screen_tail(worker.id, screen_excerpt_lines); !tail.empty()) {
            std::string joined;
            for (const auto& line : tail) joined += (joined.empty() ? "" : " | ") + line;
            worker.last_error = std::move(joined);
        }
        const auto seen = m_states.find(worker.id);
        switch (seen == m_states.end() ? AgentSeen::Other : seen->second) {
        case AgentSeen::Working:
            worker.started = true;
            worker.idle_strikes = 0;
            worker.last_heartbeat = m_now;
            worker.lease_until = m_now + lease_ms;
            break;
        case AgentSeen::Idle: idle(worker, *campaign); break;
        case AgentSeen::RateLimited: park(worker, *campaign); break;
        case AgentSeen::Other: lease(worker, *campaign); break;
        }
    }

    void session_gone(spool::Worker& worker, const spool::Campaign& campaign)
    {
        ++worker.attempts;
        m_out.changed = true;
        if (worker.attempts <= campaign.max_attempts) {
            set_worker_state(worker, spool::WorkerStateKind::Pending);
            return;
        }
        close(worker.id);
        if (worker.current_unit) {
            const auto lines = m_host.screen_lines(worker.id);
            report_failure(worker, campaign, *worker.current_unit,
                           fmt::format("session terminée après {} essais — dernier écran : {}", worker.attempts,
                                       last_screen(worker)),
                           stopped_or_gave_up(lines));
            m_claimed[campaign.id].erase(*worker.current_unit);
        }
        set_worker_state(worker, spool::WorkerStateKind::Failed);
    }

    void idle(spool::Worker& worker, const spool::Campaign& campaign)
    {
        const bool prompt_queued = m_host.has_queued_prompt(worker.id);
        const auto lines = m_host.screen_lines(worker.id);
        worker.started = true;
        auto& claimed = m_claimed[campaign.id];
        if (worker.current_unit && spool::is_unit_done(campaign, *worker.current_unit)) {
            claimed.erase(*worker.current_unit);
            worker.idle_strikes = 0;
            if (const auto next = next_unit(campaign)) {
                start(worker, campaign, next->name);
            } else {
                // The agent has nothing left to do: its session is closed rather than left
                // idle until the user notices it.
                worker.current_unit.reset();
                close(worker.id);
                set_worker_state(worker, spool::WorkerStateKind::Stopped);
            }
            m_out.changed = true;
            return;
        }
        if (worker.current_unit) {
            if (prompt_queued) return;
            if (!worker.injected) {
                start(worker, campaign, *worker.current_unit);
                m_out.changed = true;
                return;
            }
            ++worker.idle_strikes;
            m_out.changed = true;
            if (worker.idle_strikes < idle_strike_limit) return;
            worker.idle_strikes = 0;
            ++worker.attempts;
            const auto unit = *worker.current_unit;
            if (worker.attempts <= campaign.max_attempts) {
                start(worker, campaign, unit);
                return;
            }
            close(worker.id);
            claimed.erase(unit);
            const auto kind = m_host.gave_up(lines) ? spool::FailureKind::AgentGaveUp : unit_output_state(campaign, unit);
            const auto output = spool::unit_output_path(campaign, spool::find_unit(campaign, unit)).string();
            report_failure(worker, campaign, unit,
                           fmt::format("agent revenu au repos sans écrire la sortie ({}) — dernier écran : {}", output,
                                       last_screen(worker)),
                           kind);
            worker.current_unit.reset();
            set_worker_state(worker, spool::WorkerStateKind::Failed);
            return;
        }
        if (const auto next = next_unit(campaign)) start(worker, campaign, next->name);
        else set_worker_state(worker, spool::WorkerStateKind::Stopped);
        m_out.changed = true;
    }

    void park(spool::Worker& worker, const spool::Campaign& campaign)
    {
        const auto lines = m_host.screen_lines(worker.id);
        const auto hit = m_host.usage_limit(lines, m_now);
        const auto base = hit && hit->reset_at ? *hit->reset_at : m_now + park_fallback_ms;
        close(worker.id);
        set_worker_state(worker, spool::WorkerStateKind::Parked, base + park_spread_ms(worker.id));
        m_out.changed = true;
        const auto reason = hit ? hit->phrase + " | " + hit->excerpt : std::string("(motif perdu entre deux ticks)");
        m_host.audit_decision(worker.id, campaign, "park", "ask", reason);
    }

    void lease(spool::Worker& worker, const spool::Campaign& campaign)
    {
        if (worker.lease_until == 0 || m_now <= worker.lease_until) return;
        close(worker.id);
        ++worker.attempts;
        m_out.changed = true;
        if (worker.attempts <= campaign.max_attempts) {
            set_worker_state(worker, spool::WorkerStateKind::Pending);
            return;
        }
        set_worker_state(worker, spool::WorkerStateKind::Failed);
        if (worker.current_unit) {
            const auto lines = m_host.screen_lines(worker.id);
            report_failure(worker, campaign, *worker.current_unit,
                           "bloquée (lease dépassé) — dernier écran : " + last_screen(worker),
                           stopped_or_gave_up(lines));
        }
    }

    std::size_t active_count() const
    {
        return static_cast<std::size_t>(std::count_if(m_out.workers.begin(), m_out.workers.end(), is_active_worker));
    }

    std::size_t pool() const { return std::max<std::uint32_t>(m_settings.max_sessions_global, 1); }

    void resume_waiting_workers()
    {
        auto active = active_count();
        for (const auto index : priority_order(m_out.workers, m_out.campaigns)) {
            if (active >= pool()) break;
            auto& worker = m_out.workers[index];
            const bool resumable = worker.state.kind == spool::WorkerStateKind::Pending ||
                                   (worker.state.kind == spool::WorkerStateKind::Parked &&
                                    (!worker.state.resume_at || m_now >= *worker.state.resume_at));
            if (!resumable) continue;
            const auto* campaign = running_campaign(worker.campaign_id);
            if (!campaign) continue;
            std::optional<std::string> unit;
            if (worker.current_unit && !spool::is_unit_done(*campaign, *worker.current_unit)) unit = worker.current_unit;
            else if (const auto next = next_unit(*campaign)) unit = next->name;
            m_out.changed = true;
            if (!unit) {
                set_worker_state(worker, spool::WorkerStateKind::Stopped);
                continue;
            }
            start(worker, *campaign, *unit);
            ++active;
        }
    }

    std::string new_worker_id() const
    {
        // The sequence starts again at every program start, and a worker id is also the
        // terminal session of its agent: an id still held by a stored worker is drawn again.
        while (true) {
            auto id = fmt::format("w{}", heartbeat::next_sequence_value());
            const bool taken = std::any_of(m_out.workers.begin(), m_out.workers.end(),
                                           [&](const spool::Worker& worker) { return worker.id == id; });
            if (!taken) return id;
        }
    }

    void add_new_workers()
    {
        auto active = active_count();
        for (const auto& campaign : m_running) {
            while (active < pool()) {
                const auto live = std::count_if(m_out.workers.begin(), m_out.workers.end(), [&](const spool::Worker& worker) {
                    return worker.campaign_id == campaign.id && is_active_worker(worker);
                });
                if (static_cast<std::uint64_t>(live) >= campaign.max_sessions) break;
                const auto unit = next_unit(campaign);
                if (!unit) break;
                spool::Worker worker;
                worker.id = new_worker_id();
                worker.campaign_id = campaign.id;
                worker.session_uuid = spool::new_uuid_v4();
                worker.last_heartbeat = m_now;
                start(worker, campaign, unit->name);
                m_out.workers.push_back(std::move(worker));
                ++active;
                m_out.changed = true;
            }
            if (active >= pool()) break;
        }
    }

    void find_finished_campaigns()
    {
        for (const auto& campaign : m_running) {
            const auto live = std::count_if(m_out.workers.begin(), m_out.workers.end(), [&](const spool::Worker& worker) {
                return worker.campaign_id == campaign.id && !is_finished_worker(worker);
            });
            if (live != 0) continue;
            if (next_unit(campaign)) continue;
            // Units that failed in this pass count as failed already.
            std::set<std::string> failed(campaign.failed_units.begin(), campaign.failed_units.end());
            if (const auto now_failed = m_failed_now.find(campaign.id); now_failed != m_failed_now.end())
                failed.insert(now_failed->second.begin(), now_failed->second.end());
            const auto progress = spool::campaign_progress(campaign);
            if (progress.total < 1) continue;
            if (progress.done >= progress.total) {
                m_out.finished.push_back({campaign.id, spool::CampaignStatus::Done});
                m_out.changed = true;
                continue;
            }
            // Every unit ended, some of them failed: the campaign ends as failed instead of
            // running for ever with nobody left to work it.
            bool every_unit_ended = !failed.empty();
            for (const auto& unit : spool::enumerate_units(campaign)) {
                if (failed.contains(unit.name) || spool::unit_is_done(campaign, unit)) continue;
                if (std::find(campaign.abandoned.begin(), campaign.abandoned.end(), unit.name) != campaign.abandoned.end())
                    continue;
                every_unit_ended = false;
                break;
            }
            if (!every_unit_ended) continue;
            m_out.finished.push_back({campaign.id, spool::CampaignStatus::Failed});
            m_out.changed = true;
        }
    }

    SupervisionHost& m_host;
    const WorkerSettings m_settings;
    const std::int64_t m_now;
    std::vector<spool::Campaign> m_running;
    std::map<std::string, AgentSeen> m_states;
    ClaimedUnits m_claimed;
    ClaimedUnits m_failed_now; ///< Units that failed in this pass, by campaign id.
    Handover m_out;
};

void apply_failure(spool::Campaign& campaign, const FailureReport& report)
{
    if (std::find(campaign.failed_units.begin(), campaign.failed_units.end(), report.unit) == campaign.failed_units.end())
        campaign.failed_units.push_back(report.unit);
    std::erase_if(campaign.failures, [&](const spool::Failure& failure) { return failure.unit == report.unit; });
    const auto reason = is_valid_utf8(report.reason) ? std::string(first_characters(report.reason, failure_reason_characters))
                                                     : report.reason.substr(0, failure_reason_characters);
    campaign.failures.push_back({report.unit, reason, report.at, report.attempt, report.run_ms, report.kind});
}

/// The launch-option values of a campaign's schedule, when it has any.
std::optional<Json> schedule_overrides(heartbeat::StageStores& stores, const spool::Campaign& campaign)
{
    if (!campaign.schedule_id) return std::nullopt;
    const auto schedule = heartbeat::find_schedule(stores.schedules, *campaign.schedule_id);
    if (!schedule || !schedule->provider_settings_override) return std::nullopt;
    Json values = Json::object();
    for (const auto& [key, value] : *schedule->provider_settings_override) values[key] = value;
    return values;
}

void launch_worker_agent(heartbeat::StageStores& stores, DispatchHost& host, const Handover& handover, const Launch& action,
            const std::string& locale)
{
    const auto found = handover.campaigns.find(action.campaign_id);
    if (found == handover.campaigns.end()) return;
    const auto& campaign = found->second;

    // The agent reads its prompt from a file; when the file cannot be written the prompt itself
    // is handed over (as one argument of the agent's command line).
    std::string initial_prompt = action.prompt;
    const auto file = prompt_file_path(stores.data_root, action.worker_id);
    if (create_folder(file.parent_path()) && write_file_in_place(file, action.prompt))
        initial_prompt = file_instruction(locale, file.string());

    auto overrides = schedule_overrides(stores, campaign);
    const auto route = host.route_launch(campaign, overrides);
    if (route.reroute_reason) {
        host.audit_decision(action.worker_id, campaign, "reroute", "allow", *route.reroute_reason);
        // The schedule's option values are those of its own provider's program.
        if (route.provider != campaign.provider) overrides.reset();
    }
    host.spawn_agent({action.worker_id, campaign.project, route.provider, action.session_uuid, initial_prompt,
                      campaign.target, overrides});
    host.audit_decision(action.worker_id, campaign, "dispatch", "allow", "");
}

} // namespace

std::int64_t park_spread_ms(std::string_view worker_id)
{
    std::uint32_t hash = 2'166'136'261u;
    for (const char byte : worker_id) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16'777'619u;
    }
    return hash % 30'000;
}

void sort_by_campaign_order(std::vector<spool::Campaign>& campaigns)
{
    std::stable_sort(campaigns.begin(), campaigns.end(), [](const spool::Campaign& left, const spool::Campaign& right) {
        if (left.priority != right.priority) return left.priority > right.priority;
        return left.created_at < right.created_at;
    });
}

std::vector<std::size_t> priority_order(const std::vector<spool::Worker>& workers,
                                        const std::map<std::string, spool::Campaign>& campaigns)
{
    std::vector<std::size_t> order(workers.size());
    std::iota(order.begin(), order.end(), 0);
    const auto priority = [&](std::size_t index) {
        const auto found = campaigns.find(workers[index].campaign_id);
        return found == campaigns.end() ? 0 : found->second.priority;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t left, std::size_t right) { return priority(left) > priority(right); });
    return order;
}

std::string render_unit_prompt(const spool::Campaign& campaign, const std::string& unit_name)
{
    const auto unit = spool::find_unit(campaign, unit_name);
    const auto output = spool::unit_output_path(campaign, unit).string();
    const auto ack = spool::unit_ack_path(campaign, unit);
    std::string decisions;
    if (campaign.output.decisions_template)
        decisions = (spool::resolve_in_project(campaign.project, campaign.output.dir) /
                     spool::render_unit_vars(*campaign.output.decisions_template, unit))
                        .string();
    auto prompt = campaign.prompt_template;
    replace_all(prompt, "{decisions}", decisions);
    replace_all(prompt, "{unit}", unit.name);
    replace_all(prompt, "{unit_path}", unit.path ? *unit.path : unit.name);
    replace_all(prompt, "{output}", output);
    replace_all(prompt, "{report}", output);
    replace_all(prompt, "{ack}", ack ? ack->string() : std::string());
    replace_all(prompt, "{agent}", campaign.agent.value_or(""));
    replace_all(prompt, "{skill}", campaign.skill.value_or(""));
    replace_all(prompt, "{brief}", unit.brief.value_or(""));
    return prompt;
}

void start_unit(spool::Worker& worker, const spool::Campaign& campaign, const std::string& unit_name,
                ClaimedUnits& claimed, std::vector<DispatchAction>& actions, std::int64_t now_ms)
{
    auto prompt = render_unit_prompt(campaign, unit_name);
    worker.session_uuid = spool::new_uuid_v4();
    worker.current_unit = unit_name;
    worker.injected = true;
    worker.idle_strikes = 0;
    set_worker_state(worker, spool::WorkerStateKind::Working);
    worker.lease_until = now_ms + lease_ms;
    worker.last_heartbeat = now_ms;
    // The launcher starts nothing for an id that is still in use: the old session goes first.
    actions.push_back(Close{worker.id});
    actions.push_back(Launch{worker.id, campaign.id, worker.session_uuid, std::move(prompt)});
    claimed[campaign.id].insert(unit_name);
}

spool::FailureKind unit_output_state(const spool::Campaign& campaign, std::string_view unit_name)
{
    const auto unit = spool::find_unit(campaign, unit_name);
    if (spool::unit_is_done(campaign, unit)) return spool::FailureKind::NoOutput;
    std::error_code error;
    std::filesystem::directory_iterator entries(spool::resolve_in_project(campaign.project, campaign.output.dir), error);
    if (error || entries == std::filesystem::directory_iterator()) return spool::FailureKind::NoOutput;
    return spool::FailureKind::OutputMisplaced;
}

Handover supervise_workers(spool::Spool& spool, SupervisionHost& host, const WorkerSettings& settings,
                           std::int64_t now_ms)
{
    return WorkerPass(spool, host, settings, now_ms).run();
}

void dispatch(heartbeat::StageStores& stores, DispatchHost& host, const Handover& handover, const Clock& clock)
{
    auto workers = handover.workers;
    std::erase_if(workers, is_finished_worker);
    const auto stored_ids = stores.spool.campaigns.with([](const std::vector<spool::Campaign>& campaigns) {
        std::set<std::string> ids;
        for (const auto& campaign : campaigns) ids.insert(campaign.id);
        return ids;
    });
    std::erase_if(workers, [&](const spool::Worker& worker) { return !stored_ids.contains(worker.campaign_id); });
    stores.spool.workers.replace(std::move(workers));

    if (!handover.failures.empty() || !handover.finished.empty()) {
        stores.spool.campaigns.with([&](std::vector<spool::Campaign>& campaigns) {
            const auto find = [&](const std::string& id) {
                return std::find_if(campaigns.begin(), campaigns.end(),
                                    [&](const spool::Campaign& campaign) { return campaign.id == id; });
            };
            for (const auto& report : handover.failures)
                if (const auto found = find(report.campaign_id); found != campaigns.end()) apply_failure(*found, report);
            for (const auto& finished : handover.finished) {
                const auto found = find(finished.id);
                if (found == campaigns.end()) continue;
                found->status = finished.status;
                const auto progress = spool::campaign_progress(*found);
                host.enqueue_telemetry("campaign_finished",
                                       Json{{"provider", found->provider},
                                            {"total", progress.total},
                                            {"done", progress.done},
                                            {"failed", found->failed_units.size()},
                                            {"duration_ms", clock.now_ms() - found->created_at},
                                            {"project", host.short_hash(found->project)}});
            }
        });
    }

    const auto locale = host.locale();
    for (const auto& action : handover.actions) {
        if (const auto* close = std::get_if<Close>(&action)) host.close_session(close->session_id);
        else launch_worker_agent(stores, host, handover, std::get<Launch>(action), locale);
    }

    if (handover.changed) {
        spool::save_spool(stores.spool, stores.data_root);
        host.emit("orch:changed");
    }
}

bool keep_awake_wanted(spool::Spool& spool, const Guarded<std::vector<heartbeat::Schedule>>& schedules)
{
    const bool working = spool.workers.with([](const std::vector<spool::Worker>& workers) {
        return std::any_of(workers.begin(), workers.end(), [](const spool::Worker& worker) { return !is_finished_worker(worker); });
    });
    if (working) return true;
    return schedules.with([](const std::vector<heartbeat::Schedule>& stored) {
        return std::any_of(stored.begin(), stored.end(), [](const heartbeat::Schedule& schedule) {
            return schedule.status == heartbeat::ScheduleStatus::Active && schedule.keep_awake;
        });
    });
}

std::filesystem::path prompt_file_path(const std::filesystem::path& data_root, std::string_view worker_id)
{
    return hb_library::orchestrator_dir(data_root) / "prompts" / (std::string(worker_id) + ".md");
}

} // namespace tbk::scheduler
