#include "shell/engine_host.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "routing/routing.hpp"
#include "heartbeat/scheduler.hpp"
#include "shell/heartbeat_host.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <cstdio>
#include <set>
#include <system_error>

namespace tbk {

mission::EngineSettings AppEngineHost::settings()
{
    return m_state.settings.with([](const settings::AppSettings& settings) {
        return mission::EngineSettings{.quiescence_ms = settings.mc.quiescence_ms};
    });
}

std::vector<std::string> AppEngineHost::session_ids()
{
    return m_state.screens->session_ids();
}

std::optional<mission::ScreenView> AppEngineHost::read_screen(const std::string& id)
{
    auto read = m_state.screens->read(id);
    if (!read) return std::nullopt;
    return mission::ScreenView{std::move(read->provider), std::move(read->project), std::move(read->lines),
                               std::move(read->title),
                               std::chrono::duration_cast<std::chrono::milliseconds>(read->idle_for)};
}

void AppEngineHost::touch_provider_usage(const std::string& project, const std::string& provider, std::int64_t now_ms)
{
    routing::touch_provider_usage(*m_state.provider_usage, m_state.data_root, project, provider, now_ms);
}

void AppEngineHost::note_limit_hit(const std::string& provider)
{
    const auto quota = m_state.settings.with([](const settings::AppSettings& settings) { return settings.routing.quota; });
    routing::note_limit_hit(m_state.quota, m_state.data_root, provider, quota, static_cast<std::uint64_t>(now_seconds()));
}

void AppEngineHost::type_queued_prompt(const std::string& id)
{
    m_state.terminals.type_pending_prompt(id);
}

bool AppEngineHost::kill_switch()
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.mc.kill_switch; });
}

void AppEngineHost::emit(std::string_view name, Json payload)
{
    try {
        m_state.events.emit(name, std::move(payload));
    } catch (const std::exception&) {
        // A page that cannot take an event must not stop the supervision.
    }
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

void engine_tick(AppState& state, keepawake::SchedulerTimer& timer, const Clock& clock)
{
    // The scheduler reads the settings as they were when the tick began.
    const auto mc = state.settings.with([](const settings::AppSettings& settings) { return settings.mc; });
    AppEngineHost host(state);
    mission::Engine engine(host, *state.agents, *state.decisions, clock);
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
}

Result<std::unique_ptr<EngineThread>> EngineThread::start(std::weak_ptr<AppState> weak)
{
    std::unique_ptr<EngineThread> engine(new EngineThread());
    auto* self = engine.get();
    try {
        engine->m_thread = std::thread([self, weak = std::move(weak)] {
            keepawake::SchedulerTimer timer;
            detect::engine_loop(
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
