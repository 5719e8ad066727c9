// The last step of the engine tick: whether the machine must stay awake (an agent at work, or
// recurring work that wants it); the keep-awake state hands a change of that wish to the
// platform once. Depends on core, platform/keep_awake and mission/registry.
#pragma once

#include "mission/registry.hpp"
#include "platform/keep_awake.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tbk::keepawake {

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
