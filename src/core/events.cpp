#include "core/events.hpp"

#include <algorithm>

namespace tbk {

std::uint64_t EventHub::subscribe(Listener listener)
{
    std::lock_guard lock(m_listeners_mutex);
    const auto id = m_next_id++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void EventHub::unsubscribe(std::uint64_t id)
{
    // An emission copies the listeners before calling them: waiting for the one under way means
    // that once this returns the listener is never called again, so its owner may go away.
    std::lock_guard order(m_emit_mutex);
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void EventHub::emit(std::string_view name, Json payload)
{
    std::lock_guard order(m_emit_mutex);
    std::vector<std::pair<std::uint64_t, Listener>> listeners;
    {
        std::lock_guard lock(m_listeners_mutex);
        listeners = m_listeners;
    }
    const std::string event_name(name);
    for (const auto& [id, listener] : listeners) listener(event_name, payload);
}

} // namespace tbk
