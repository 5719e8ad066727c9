// The heartbeat stage's view of the application: its settings copy, the terminal sessions, the
// audit log, the telemetry outbox, the memory hand-over and the page's events, all reached
// through the one application state; and the scheduler pass that runs the stage.
#pragma once

#include "core/clock.hpp"
#include "heartbeat/stage.hpp"
#include "shell/settings.hpp"

#include <cstdint>

namespace tbk {

struct AppState;

namespace heartbeat_host {

/// The stage's settings out of the mission-control settings.
heartbeat::StageSettings stage_settings(const settings::McSettings& settings);

/// The application's side of the stage. Until the knowledge base of the project memory takes
/// report chunks, each hand-over is recorded in AppState::memory_feeds under the memory store's
/// lock. Thread: the engine thread.
class AppStageHost final : public heartbeat::StageHost {
public:
    explicit AppStageHost(AppState& state) : m_state(state) {}

    std::string locale() override;
    void close_session(const std::string& id) override;
    void audit_fire(std::int64_t at_ms, const std::string& project, const std::string& provider,
                    const std::string& action_summary, const std::string& source) override;
    void enqueue_telemetry(std::string_view type, const Json& payload) override;
    std::string short_hash(std::string_view text) override;
    void feed_memory(const std::string& project, const std::string& session_id, const std::string& content,
                     const std::string& source) override;
    void emit(std::string_view name) override;

private:
    AppState& m_state;
};

/// One scheduler pass at `now_ms`: the heartbeat stage when the heartbeat is enabled.
void scheduler_tick(AppState& state, const settings::McSettings& settings, std::int64_t now_ms, const Clock& clock);

} // namespace heartbeat_host

} // namespace tbk
