#include "mission/keepawake.hpp"

#include <algorithm>

namespace tbk::keepawake {

bool agents_keep_awake(const std::vector<mission::AgentSnapshot>& snapshots)
{
    return std::any_of(snapshots.begin(), snapshots.end(), [](const mission::AgentSnapshot& snapshot) {
        return snapshot.state == detect::AgentState::Working ||
               snapshot.state == detect::AgentState::WaitingConfirmation ||
               snapshot.state == detect::AgentState::RateLimited;
    });
}

KeepAwakeState::KeepAwakeState(std::unique_ptr<platform::KeepAwake> platform) : m_platform(std::move(platform)) {}

void KeepAwakeState::attach(std::unique_ptr<platform::KeepAwake> platform)
{
    std::lock_guard lock(m_mutex);
    m_platform = std::move(platform);
    if (m_platform && m_requested) m_platform->request(true);
}

void KeepAwakeState::set_keep_awake(bool wanted)
{
    std::lock_guard lock(m_mutex);
    if (wanted == m_requested) return;
    m_requested = wanted;
    if (m_platform) m_platform->request(wanted);
}

bool KeepAwakeState::requested() const
{
    std::lock_guard lock(m_mutex);
    return m_requested;
}

} // namespace tbk::keepawake
