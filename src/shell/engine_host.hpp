// The supervision engine inside the application: what the tick reaches of the application
// state (screens, queued prompts, routing stores, settings, events), the tick's last steps (the
// scheduler pass of the recurring tasks at its own interval, then keep-awake) and the engine
// thread that runs the tick every 200 ms for the application's life. Depends on shell/state,
// shell/heartbeat_host and mission.
#pragma once

#include "core/clock.hpp"
#include "core/result.hpp"
#include "mission/engine.hpp"
#include "mission/prompts.hpp"
#include "mission/keepawake.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tbk {

struct AppState;

/// The application's side of the supervision: the engine's tick (screens, queued prompts,
/// routing stores, settings), the prompt handling and a human's resolution (policies,
/// terminals, audit log, campaigns, telemetry, notifications) and the events of all three.
/// Thread: the engine thread and command threads.
class AppMissionHost final : public mission::EngineHost, public mission::MissionHost {
public:
    explicit AppMissionHost(AppState& state) : m_state(state) {}

    bool kill_switch() override;
    void emit(std::string_view name, Json payload) override;

    mission::EngineSettings settings() override;
    std::vector<std::string> session_ids() override;
    std::optional<mission::ScreenView> read_screen(const std::string& id) override;
    void touch_provider_usage(const std::string& project, const std::string& provider, std::int64_t now_ms) override;
    void note_limit_hit(const std::string& provider) override;
    void type_queued_prompt(const std::string& id) override;

    mission::PromptSettings prompt_settings() override;
    policy::RuleSet policies() override;
    policy::LearnOutcome learn(const queue::QueueItem& item, policy::PolicyEffect effect,
                               const policy::RememberOpts& opts) override;
    std::optional<mission::ScreenNow> screen_now(const std::string& id) override;
    Result<void> write_keys(const std::string& id, std::string_view keys) override;
    bool session_exists(const std::string& id) override;
    void record_audit(const mc::AuditEntry& entry) override;
    std::optional<std::string> campaign_of(const std::string& session_id) override;
    std::optional<std::string> schedule_of(const std::string& session_id) override;
    void enqueue_telemetry(std::string_view type, const Json& payload) override;
    void notify(std::string_view title, std::string_view text) override;

private:
    AppState& m_state;
};

/// The identifier under which the program's desktop notifications are sent.
inline constexpr std::string_view notification_app_id = "com.tallowbrook.ide";

/// One tick of the engine over `state` at `clock`'s time, on the calling thread: every agent
/// session, then the scheduler pass when `timer` says it is due, then keep-awake, then the
/// telemetry auto-flush check (the upload itself runs elsewhere). Never throws:
/// a step that fails is reported on standard error and tried again on the next tick.
void engine_tick(AppState& state, mission::SchedulerTimer& timer, const Clock& clock);

/// The engine thread: one tick every 200 ms over the state for as long as it lives, the first
/// one period after the start. Stopping it (its destructor) waits for the tick under way.
class EngineThread {
public:
    /// Starts the thread; it holds the state weakly and stops by itself once the state is gone.
    /// Fails only when the thread cannot be created.
    [[nodiscard]] static Result<std::unique_ptr<EngineThread>> start(std::weak_ptr<AppState> state);
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

private:
    EngineThread() = default;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tbk
