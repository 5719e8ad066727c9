// The last two steps of the engine tick: when the scheduler pass of the recurring tasks is due
// (every engine_tick_ms, never more often than every 200 ms), and whether the machine must stay
// awake (an agent at work, or recurring work that wants it); the keep-awake state hands a change
// of that wish to the platform once. Depends on core, platform/keep_awake and mission/registry.
#pragma once

#include "mission/registry.hpp"
#include "platform/keep_awake.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tbk::keepawake {

/// The scheduler pass never runs more often than this.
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

/// Whether an agent keeps the machine awake by itself: one working, waiting for a confirmation
/// or held by a usage limit. Idle, waiting-for-input and failed agents do not. Pure.
bool agents_keep_awake(const std::vector<mission::AgentSnapshot>& snapshots);

/// The keep-awake state: the wish last handed to the platform, behind its own small lock.
/// Thread: any.
class KeepAwakeState {
public:
    /// Without a platform, changes are only recorded.
    explicit KeepAwakeState(std::unique_ptr<platform::KeepAwake> platform = nullptr);

    /// Hands the current wish and every later change to `platform`; set once, before the
    /// engine starts.
    void attach(std::unique_ptr<platform::KeepAwake> platform);

    /// When `wanted` differs from the stored wish: stores it and hands it to the platform.
    void set_keep_awake(bool wanted);
    bool requested() const;

private:
    mutable std::mutex m_mutex;
    bool m_requested = false;
    std::unique_ptr<platform::KeepAwake> m_platform;
};

} // namespace tbk::keepawake
