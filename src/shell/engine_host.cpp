#include "shell/engine_host.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "heartbeat/units.hpp"
#include "routing/routing.hpp"
#include "heartbeat/scheduler.hpp"
#include "shell/heartbeat_host.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <cstdio>
#include <set>
#include <system_error>

namespace tbk {

void AppMissionHost::emit(std::string_view name, Json payload)
{
    try {
        m_state.events.emit(name, std::move(payload));
    } catch (const std::exception&) {
        // A page that cannot take an event must not stop the supervision.
    }
}

mission::EngineSettings AppMissionHost::settings()
{
    return m_state.settings.with([](const settings::AppSettings& settings) {
        return mission::EngineSettings{.quiescence_ms = settings.mc.quiescence_ms};
    });
}

std::vector<std::string> AppMissionHost::session_ids()
{
    return m_state.screens->session_ids();
}

std::optional<mission::ScreenView> AppMissionHost::read_screen(const std::string& id)
{
    auto read = m_state.screens->read(id);
    if (!read) return std::nullopt;
    return mission::ScreenView{std::move(read->provider), std::move(read->project), std::move(read->lines),
                               std::move(read->title),
                               std::chrono::duration_cast<std::chrono::milliseconds>(read->idle_for), read->size_changes};
}

void AppMissionHost::touch_provider_usage(const std::string& project, const std::string& provider, std::int64_t now_ms)
{
    routing::touch_provider_usage(*m_state.provider_usage, m_state.saves, m_state.data_root, project, provider, now_ms);
}

void AppMissionHost::note_limit_hit(const std::string& provider)
{
    const auto quota = m_state.settings.with([](const settings::AppSettings& settings) { return settings.routing.quota; });
    routing::note_limit_hit(m_state.quota, m_state.data_root, provider, quota, static_cast<std::uint64_t>(now_seconds()));
}

void AppMissionHost::type_queued_prompt(const std::string& id)
{
    m_state.terminals.type_pending_prompt(id);
}

mission::PromptSettings AppMissionHost::prompt_settings()
{
    return m_state.settings.with([](const settings::AppSettings& settings) {
        return mission::PromptSettings{.kill_switch = settings.mc.kill_switch,
                                       .auto_deny_hard = settings.mc.auto_deny_hard,
                                       .auto_level = settings.mc.auto_level,
                                       .project_overrides = settings.mc.project_overrides,
                                       .notify_os = settings.mc.notify_os};
    });
}

bool AppMissionHost::kill_switch()
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.mc.kill_switch; });
}

policy::RuleSet AppMissionHost::policies()
{
    return m_state.policies->copy();
}

policy::LearnOutcome AppMissionHost::learn(const queue::QueueItem& item, policy::PolicyEffect effect,
                                           const policy::RememberOpts& opts)
{
    return policy::learn_from_resolution(*m_state.policies, m_state.saves, m_state.data_root, item, effect, opts,
                                         system_clock());
}

std::optional<mission::ScreenNow> AppMissionHost::screen_now(const std::string& id)
{
    auto read = m_state.screens->read(id);
    if (!read) return std::nullopt;
    return mission::ScreenNow{std::move(read->lines), read->size_changes};
}

Result<void> AppMissionHost::write_keys(const std::string& id, std::string_view keys)
{
    return m_state.terminals.write_session(id, keys);
}

bool AppMissionHost::session_exists(const std::string& id)
{
    return m_state.terminals.has_session(id);
}

void AppMissionHost::record_audit(const mc::AuditEntry& entry)
{
    (void)mc::append_audit(m_state.data_root, entry);
    emit("mc:audit", mc::encode(entry));
}

std::optional<std::string> AppMissionHost::campaign_of(const std::string& session_id)
{
    return spool::campaign_id_for_session(*m_state.spool, session_id);
}

std::optional<std::string> AppMissionHost::schedule_of(const std::string& session_id)
{
    const auto campaign_id = campaign_of(session_id);
    if (!campaign_id) return std::nullopt;
    const auto campaign = spool::find_campaign(m_state.spool->campaigns, *campaign_id);
    if (!campaign) return std::nullopt;
    return campaign->schedule_id;
}

void AppMissionHost::enqueue_telemetry(std::string_view type, const Json& payload)
{
    // The outbox's catalogue may refuse the type; the prompt is queued either way.
    m_state.usage_db.with([&](sqlite::Database& db) {
        if (db) (void)usage::telemetry::enqueue_event(db.get(), type, payload);
    });
}

void AppMissionHost::notify(std::string_view title, std::string_view text)
{
    m_state.notifier->show(platform::Notification{std::string(notification_app_id), std::string(title), std::string(text)});
}

namespace {

/// The rising edge of the scheduler's keep-awake wish: unattended sessions begin.
void note_sessions_started(AppState& state)
{
    const auto providers = state.spool->campaigns.with([](const std::vector<spool::Campaign>& campaigns) {
        std::set<std::string> running;
        for (const auto& campaign : campaigns)
            if (campaign.status == spool::CampaignStatus::Running) running.insert(campaign.provider);
        return running;
    });
    const Json payload{{"providers", Json(std::vector<std::string>(providers.begin(), providers.end()))}};
    state.usage_db.with([&](sqlite::Database& db) {
        if (db) (void)usage::telemetry::enqueue_event(db.get(), "session_started", payload);
    });
}

} // namespace

void engine_tick(AppState& state, mission::SchedulerTimer& timer, const Clock& clock)
{
    // The scheduler reads the settings as they were when the tick began.
    const auto mc = state.settings.with([](const settings::AppSettings& settings) { return settings.mc; });
    AppMissionHost host(state);
    mission::PromptHandling prompts(host, *state.agents, *state.decisions, clock);
    mission::Engine engine(host, *state.agents, *state.decisions, clock);
    engine.set_prompt_handler([&prompts](const std::string& id, const std::string& project, const std::string& provider,
                                         detect::PromptDetector detector, const mission::ScreenNow& screen,
                                         const detect::Confirmation& confirmation) {
        prompts.handle(id, project, provider, detector, screen, confirmation);
    });
    engine.tick();

    const auto now = clock.now_ms();
    // A step that throws (memory, a full disk) must not end the engine thread: the next tick
    // starts again from the stores.
    try {
        if (timer.take_due(now, mc.engine_tick_ms)) {
            heartbeat_host::scheduler_tick(state, mc, now, clock);
            const bool wanted = scheduler::keep_awake_wanted(*state.spool, *state.schedules);
            const bool previous = state.scheduler_keep_awake.exchange(wanted);
            if (wanted && !previous) note_sessions_started(state);
        }
        const bool wanted = keepawake::agents_keep_awake(state.agents->snapshots()) ||
                            scheduler::keep_awake_wanted(*state.spool, *state.schedules);
        state.keep_awake.set_keep_awake(wanted);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[heartbeat] étape du planificateur interrompue : %s\n", error.what());
    }
    // Never waits: the upload, if one is due, runs on the uploads' own thread.
    state.telemetry_uploads.auto_flush(now);
}

Result<std::unique_ptr<EngineThread>> EngineThread::start(std::weak_ptr<AppState> weak)
{
    std::unique_ptr<EngineThread> engine(new EngineThread());
    auto* self = engine.get();
    try {
        engine->m_thread = std::thread([self, weak = std::move(weak)] {
            mission::SchedulerTimer timer;
            mission::engine_loop(
                [&] {
                    const auto state = weak.lock();
                    if (!state) return false;
                    engine_tick(*state, timer, system_clock());
                    return true;
                },
                [self](std::chrono::milliseconds period) {
                    std::unique_lock lock(self->m_mutex);
                    return !self->m_wake.wait_for(lock, period, [self] { return self->m_stopping; });
                });
        });
    } catch (const std::system_error& error) {
        return fail(os_error_text(error.code()));
    }
    return engine;
}

EngineThread::~EngineThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace tbk
