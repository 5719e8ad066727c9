// The scheduler's view of the application: its settings copy, the terminal sessions and their
// screens, the agent launch, the audit log, the routing quota, the telemetry outbox, the memory
// hand-over and the page's events, all reached through the one application state; and the
// scheduler pass that runs the heartbeat stage, then the worker stage and its dispatch.
#pragma once

#include "core/clock.hpp"
#include "heartbeat/scheduler.hpp"
#include "heartbeat/stage.hpp"
#include "routing/routing.hpp"
#include "shell/settings.hpp"

#include <cstdint>
#include <functional>

namespace tbk {

struct AppState;

namespace heartbeat_host {

/// The stage's settings out of the mission-control settings.
heartbeat::StageSettings stage_settings(const settings::McSettings& settings);

/// The application's side of the stage; a finished turn's report is stored as a knowledge-base
/// session of its own under the memory.db guard. Thread: the engine thread.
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

/// The application's side of the worker stage and of dispatch. Thread: the engine thread.
class AppSchedulerHost final : public scheduler::DispatchHost {
public:
    explicit AppSchedulerHost(AppState& state) : m_state(state) {}

    std::map<std::string, scheduler::AgentSeen> agent_states() override;
    bool has_session(const std::string& id) override;
    bool has_queued_prompt(const std::string& id) override;
    std::vector<std::string> screen_lines(const std::string& id) override;
    std::vector<std::string> screen_tail(const std::string& id, std::size_t count) override;
    bool gave_up(const std::vector<std::string>& lines) override;
    std::optional<scheduler::UsageLimitSeen> usage_limit(const std::vector<std::string>& lines,
                                                         std::int64_t now_ms) override;
    void audit_decision(const std::string& worker_id, const spool::Campaign& campaign, std::string_view source_kind,
                        std::string_view decision, const std::string& reason) override;
    void close_session(const std::string& id) override;
    std::string locale() override;
    scheduler::LaunchRoute route_launch(const spool::Campaign& campaign, const std::optional<Json>& overrides) override;
    void spawn_agent(const scheduler::AgentStart& start) override;
    void enqueue_telemetry(std::string_view type, const Json& payload) override;
    std::string short_hash(std::string_view text) override;
    void emit(std::string_view name) override;

private:
    AppState& m_state;
};

/// The provider a launch of `provider` starts with under the routing quota: when routing and its
/// quota are on and the provider is hot or exhausted, the first of `candidates` that is another
/// provider and is ok or warm, unless the launch's option values pin the model; otherwise
/// `provider`. The reason names the switch ("claude hot → bascule sur codex"). Pure.
scheduler::LaunchRoute choose_launch_provider(const routing::RoutingSettings& settings, const std::string& provider,
                                              const std::vector<std::string>& candidates,
                                              const std::optional<Json>& overrides,
                                              const std::function<routing::QuotaStatus(const std::string&)>& status);

/// One scheduler pass at `now_ms`: the heartbeat stage when the heartbeat is enabled, then the
/// worker stage and its dispatch.
void scheduler_tick(AppState& state, const settings::McSettings& settings, std::int64_t now_ms, const Clock& clock);

} // namespace heartbeat_host

} // namespace tbk
