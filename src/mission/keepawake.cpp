#include "mission/keepawake.hpp"

#include <algorithm>
#include <limits>

namespace tbk::keepawake {

std::int64_t scheduler_interval_ms(std::uint64_t engine_tick_ms)
{
    const auto capped = std::min<std::uint64_t>(engine_tick_ms, std::numeric_limits<std::int64_t>::max());
    return std::max(static_cast<std::int64_t>(capped), min_scheduler_interval_ms);
}

bool SchedulerTimer::take_due(std::int64_t now_ms, std::uint64_t engine_tick_ms)
{
    // 128 bits: a clock set far back must not wrap the difference into a huge positive one.
    __extension__ typedef __int128 Wide;
    if (Wide{now_ms} - m_last_run < scheduler_interval_ms(engine_tick_ms)) return false;
    m_last_run = now_ms;
    return true;
}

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
