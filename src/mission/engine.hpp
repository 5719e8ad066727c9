// The supervision engine's tick: every 200 ms it reads the screen of every agent session, tells
// working, idle, rate-limited and waiting agents apart, publishes each agent's snapshot
// ("agent:state") through the registry, hands a recognised confirmation prompt to the prompt
// handling and types queued prompts into idle agents. What it needs of the terminals, routing,
// the settings and the page it reaches through EngineHost, which the application implements.
// Depends on core and mission.
#pragma once

#include "core/clock.hpp"
#include "core/json.hpp"
#include "mission/detect.hpp"
#include "mission/queue.hpp"
#include "mission/registry.hpp"
#include "mission/supervision_events.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::mission {

/// The settings one tick reads, copied once at its start.
struct EngineSettings {
    std::uint64_t quiescence_ms = 800; ///< Silence after which an agent counts as idle.
};

/// One session's screen as the tick reads it.
struct ScreenView {
    std::string provider;
    std::string project;
    std::vector<std::string> lines;
    std::optional<std::string> title;
    std::chrono::milliseconds idle_for{0}; ///< Time since the session's last output.
    std::uint64_t size_changes = 0;        ///< The terminal's resizes so far.
};

/// What the engine needs of the rest of the application. Thread: the engine thread; every
/// call returns without waiting on an agent.
class EngineHost : public virtual SupervisionEvents {
public:
    virtual EngineSettings settings() = 0;
    /// Every session with a screen model, in no defined order.
    virtual std::vector<std::string> session_ids() = 0;
    /// The session's screen, or nothing when it has gone.
    virtual std::optional<ScreenView> read_screen(const std::string& id) = 0;
    /// Notes that the provider is working on the project; failures are the host's.
    virtual void touch_provider_usage(const std::string& project, const std::string& provider, std::int64_t now_ms) = 0;
    /// Notes that the provider hit its usage limit; failures are the host's.
    virtual void note_limit_hit(const std::string& provider) = 0;
    /// Types the session's queued prompt, if it has one.
    virtual void type_queued_prompt(const std::string& id) = 0;
};

/// Decides or queues a prompt the tick found: session id, project, provider, the detector that
/// found it, the screen it found it on and the confirmation.
using PromptHandler = std::function<void(const std::string& id, const std::string& project,
                                         const std::string& provider, detect::PromptDetector detector,
                                         const ScreenNow& screen, const detect::Confirmation& confirmation)>;

/// The window title as the agent list shows it: leading characters that are not letters or
/// digits removed, trimmed; nothing when that leaves nothing, the provider id, the project path
/// or the project folder's name (the last two without ASCII case). Pure.
std::optional<std::string> clean_title(const std::optional<std::string>& title, std::string_view provider,
                                       std::string_view project);

/// The last `count` lines that are not blank, in screen order. Pure.
std::vector<std::string> nonblank_tail(const std::vector<std::string>& lines, std::size_t count);

/// The engine's rhythm: one tick every period.
inline constexpr std::chrono::milliseconds tick_period{200};

/// Body of the engine thread: sleeps one period, then runs `tick`, for as long as `tick`
/// returns true (it returns false once the application it works for is gone). The first tick
/// comes one period after the start; a slow tick delays the next one, nothing is caught up.
/// `sleep` waits one period and returns false when the thread is to end.
void engine_loop(const std::function<bool()>& tick, const std::function<bool(std::chrono::milliseconds)>& sleep);

/// The scheduler pass of the recurring tasks never runs more often than this.
inline constexpr std::int64_t min_scheduler_interval_ms = 200;

/// engine_tick_ms, but at least min_scheduler_interval_ms. Pure.
std::int64_t scheduler_interval_ms(std::uint64_t engine_tick_ms);

/// The engine timer "last scheduler run": 0 at start, so the first tick runs the pass at once.
/// Thread: the engine thread only.
class SchedulerTimer {
public:
    /// Whether the pass is due at `now_ms`: at least the interval since the last pass started
    /// (a signed difference). When it is, `now_ms` becomes the last run.
    bool take_due(std::int64_t now_ms, std::uint64_t engine_tick_ms);
    std::int64_t last_run() const { return m_last_run; }

private:
    std::int64_t m_last_run = 0;
};

/// The tick. Thread: one thread at a time (the engine thread).
class Engine {
public:
    Engine(EngineHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock);

    /// Sets what happens to a recognised prompt; without one, prompts are only published.
    void set_prompt_handler(PromptHandler handler) { m_prompt_handler = std::move(handler); }

    /// One tick over every session. Never fails: a session that cannot be read or handled is
    /// skipped until the next tick.
    void tick();

private:
    void visit(const std::string& id, const EngineSettings& settings);
    void drop_stale_decisions(const std::string& id);

    EngineHost& m_host;
    Registry& m_registry;
    queue::DecisionQueue& m_queue;
    const Clock& m_clock;
    PromptHandler m_prompt_handler;
};

} // namespace tbk::mission
