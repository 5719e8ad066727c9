#include "shell/heartbeat_host.hpp"

#include "memory/kb.hpp"
#include "mission/audit.hpp"
#include "mission/detect.hpp"
#include "mission/rate_limit.hpp"
#include "shell/agent_launch.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tbk::heartbeat_host {

namespace {

void offer_telemetry(AppState& state, std::string_view type, const Json& payload)
{
    // The outbox's catalogue may refuse the type; the scheduler goes on either way.
    state.usage_db.with([&](sqlite::Database& db) {
        if (db) (void)usage::telemetry::enqueue_event(db.get(), type, payload);
    });
}

void emit_quietly(AppState& state, std::string_view name, Json payload)
{
    try {
        state.events.emit(name, std::move(payload));
    } catch (const std::exception&) {
        // A page that cannot take an event must not stop the scheduler.
    }
}

} // namespace

heartbeat::StageSettings stage_settings(const settings::McSettings& settings)
{
    heartbeat::StageSettings out;
    out.enabled = settings.heartbeat.enabled;
    out.engine_paused = settings.engine_paused;
    out.max_sessions_global = settings.max_sessions_global;
    out.engine_tick_ms = settings.engine_tick_ms;
    out.quota_strategy = settings.quota_strategy;
    out.default_max_turns_per_day = settings.heartbeat.defaultMaxTurnsPerDay;
    out.min_interval_ms = settings.heartbeat.minIntervalMs;
    out.failed_retention = settings.heartbeat.failedRetention;
    out.reserve_slot_for_human = settings.heartbeat.reserveSlotForHuman;
    out.tz_offset_min = settings.heartbeat.tzOffsetMin;
    return out;
}

std::string AppStageHost::locale()
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.locale; });
}

void AppStageHost::close_session(const std::string& id)
{
    m_state.terminals.kill_session(id);
}

void AppStageHost::audit_fire(std::int64_t at_ms, const std::string& project, const std::string& provider,
                              const std::string& action_summary, const std::string& source)
{
    const mc::AuditEntry entry{.ts = at_ms, .agent_id = "", .project = project, .provider = provider,
                               .action_summary = action_summary, .decision = "allow", .source = source,
                               .keystroke_sent = std::nullopt, .signature_id = ""};
    (void)mc::append_audit(m_state.data_root, entry);
    emit_quietly(m_state, "mc:audit", mc::encode(entry));
}

void AppStageHost::enqueue_telemetry(std::string_view type, const Json& payload)
{
    offer_telemetry(m_state, type, payload);
}


std::string AppStageHost::short_hash(std::string_view text)
{
    return usage::telemetry::short_hash(text);
}

void AppStageHost::feed_memory(const std::string& project, const std::string& session_id, const std::string& content,
                               const std::string& source)
{
    // A poisoned guard or a failing store loses this one report; the scheduler goes on.
    auto store = memory::lock_store(m_state.memory_db);
    if (!store || !store->db()) return;
    memory::SegmentedTranscript report;
    report.source = source;
    report.segments.push_back({content, 0, 0, memory::SegmentKind::UserMsg});
    (void)memory::kb::replace_session_chunks(store->db(), project, session_id, report);
}

void AppStageHost::emit(std::string_view name)
{
    emit_quietly(m_state, name, Json());
}

std::map<std::string, scheduler::AgentSeen> AppSchedulerHost::agent_states()
{
    std::map<std::string, scheduler::AgentSeen> states;
    for (const auto& snapshot : m_state.agents->snapshots()) {
        auto seen = scheduler::AgentSeen::Other;
        if (snapshot.state == detect::AgentState::Working) seen = scheduler::AgentSeen::Working;
        else if (snapshot.state == detect::AgentState::Idle) seen = scheduler::AgentSeen::Idle;
        else if (snapshot.state == detect::AgentState::RateLimited) seen = scheduler::AgentSeen::RateLimited;
        states.emplace(snapshot.id, seen);
    }
    return states;
}

bool AppSchedulerHost::has_session(const std::string& id)
{
    return m_state.terminals.has_session(id);
}

bool AppSchedulerHost::has_queued_prompt(const std::string& id)
{
    return m_state.terminals.pending_prompt(id).has_value();
}

std::vector<std::string> AppSchedulerHost::screen_lines(const std::string& id)
{
    return m_state.screens->lines(id);
}

std::vector<std::string> AppSchedulerHost::screen_tail(const std::string& id, std::size_t count)
{
    return m_state.screens->tail_lines(id, count);
}

bool AppSchedulerHost::gave_up(const std::vector<std::string>& lines)
{
    return detect::gave_up(lines);
}

std::optional<scheduler::UsageLimitSeen> AppSchedulerHost::usage_limit(const std::vector<std::string>& lines,
                                                                       std::int64_t now_ms)
{
    auto hit = rate_limit::detect_usage_limit(lines, now_ms);
    if (!hit) return std::nullopt;
    return scheduler::UsageLimitSeen{hit->reset_at, std::move(hit->phrase), std::move(hit->excerpt)};
}

void AppSchedulerHost::audit_decision(const std::string& worker_id, const spool::Campaign& campaign,
                                      std::string_view source_kind, std::string_view decision,
                                      const std::string& reason)
{
    const mc::AuditEntry entry{.ts = now_ms(),
                               .agent_id = worker_id,
                               .project = campaign.project,
                               .provider = campaign.provider,
                               .action_summary = reason.empty() ? "[" + campaign.label + "]"
                                                                : "[" + campaign.label + "] " + reason,
                               .decision = std::string(decision),
                               .source = "engine:" + std::string(source_kind),
                               .keystroke_sent = std::nullopt,
                               .signature_id = campaign.id};
    (void)mc::append_audit(m_state.data_root, entry);
    emit_quietly(m_state, "mc:audit", mc::encode(entry));
}

void AppSchedulerHost::close_session(const std::string& id)
{
    m_state.terminals.kill_session(id);
}

std::string AppSchedulerHost::locale()
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.locale; });
}

scheduler::LaunchRoute choose_launch_provider(const routing::RoutingSettings& settings, const std::string& provider,
                                              const std::vector<std::string>& candidates,
                                              const std::optional<Json>& overrides,
                                              const std::function<routing::QuotaStatus(const std::string&)>& status)
{
    scheduler::LaunchRoute route{provider, std::nullopt};
    if (!settings.enabled || !settings.quota.enabled) return route;
    const auto own = status(provider);
    if (own != routing::QuotaStatus::Hot && own != routing::QuotaStatus::Exhausted) return route;
    // The schedule's option values belong to its own provider: a pinned model there keeps the
    // launch on that provider.
    if (routing::is_model_pinned(overrides ? &*overrides : nullptr)) return route;
    for (const auto& candidate : candidates) {
        if (candidate == provider) continue;
        const auto theirs = status(candidate);
        if (theirs != routing::QuotaStatus::Ok && theirs != routing::QuotaStatus::Warm) continue;
        route.provider = candidate;
        route.reroute_reason = fmt::format("{} {} → bascule sur {}", provider,
                                           own == routing::QuotaStatus::Exhausted ? "exhausted" : "hot", candidate);
        return route;
    }
    return route;
}

scheduler::LaunchRoute AppSchedulerHost::route_launch(const spool::Campaign& campaign,
                                                      const std::optional<Json>& overrides)
{
    const auto settings = m_state.settings.with([](const settings::AppSettings& app) { return app.routing; });
    auto candidates = routing::eligible_refuges(*m_state.provider_usage, campaign.project, campaign.provider);
    for (const auto& alternate : settings.quota.alternates)
        if (alternate != campaign.provider && std::find(candidates.begin(), candidates.end(), alternate) == candidates.end())
            candidates.push_back(alternate);
    return m_state.quota.with([&](const routing::QuotaStore& quota) {
        const auto now = static_cast<std::uint64_t>(now_seconds());
        return choose_launch_provider(settings, campaign.provider, candidates, overrides, [&](const std::string& id) {
            return routing::quota_status(quota, id, settings.quota, now);
        });
    });
}

void AppSchedulerHost::spawn_agent(const scheduler::AgentStart& start)
{
    pty::AgentLaunch launch;
    launch.id = start.session_id;
    launch.project = start.project;
    launch.provider = start.provider;
    launch.session_uuid = start.session_uuid;
    launch.resume = false;
    launch.initial_prompt = start.initial_prompt;
    launch.target = start.target;
    launch.columns = 120;
    launch.rows = 30;
    launch.overrides = start.overrides;
    // A launch that fails leaves the worker with its lease; the next passes end it.
    (void)pty::spawn_agent_session(m_state, launch);
}

void AppSchedulerHost::enqueue_telemetry(std::string_view type, const Json& payload)
{
    offer_telemetry(m_state, type, payload);
}

std::string AppSchedulerHost::short_hash(std::string_view text)
{
    return usage::telemetry::short_hash(text);
}

void AppSchedulerHost::emit(std::string_view name)
{
    emit_quietly(m_state, name, Json());
}

void scheduler_tick(AppState& state, const settings::McSettings& settings, std::int64_t now_ms, const Clock& clock)
{
    heartbeat::StageStores stores{*state.schedules, *state.spool, state.data_root};
    AppStageHost stage_host(state);
    heartbeat::run_heartbeat_stage(stores, stage_host, stage_settings(settings), now_ms, clock);
    AppSchedulerHost host(state);
    const auto handover = scheduler::supervise_workers(
        *state.spool, host, {.engine_paused = settings.engine_paused, .max_sessions_global = settings.max_sessions_global},
        now_ms);
    scheduler::dispatch(stores, host, handover, clock);
}

} // namespace tbk::heartbeat_host
