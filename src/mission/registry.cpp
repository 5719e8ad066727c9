#include "mission/registry.hpp"

namespace tbk::mission {

namespace {

/// States that are published at once; the others need two reports in a row.
bool is_immediate(detect::AgentState state)
{
    using detect::AgentState;
    return state == AgentState::WaitingConfirmation || state == AgentState::Error || state == AgentState::RateLimited;
}

} // namespace

Json encode(const AgentSnapshot& snapshot)
{
    Json tail = Json::array();
    for (const auto& line : snapshot.tail) tail.push_back(line);
    Json out = Json::object();
    out["id"] = snapshot.id;
    out["project"] = snapshot.project;
    out["provider"] = snapshot.provider;
    out["state"] = detect::encode(snapshot.state);
    out["confirmation"] = snapshot.confirmation ? mission::encode(*snapshot.confirmation) : Json(nullptr);
    out["title"] = snapshot.title ? Json(*snapshot.title) : Json(nullptr);
    out["tail"] = std::move(tail);
    out["updated_at"] = snapshot.updated_at;
    return out;
}

std::optional<AgentSnapshot> Registry::update_snapshot(AgentReport report, std::int64_t now_ms)
{
    std::lock_guard lock(m_mutex);
    auto& entry = m_entries[report.id];
    if (is_immediate(report.state)) {
        entry.pending_state = report.state;
    } else if (entry.pending_state == report.state) {
        ++entry.streak;
        if (entry.streak < 2) return std::nullopt;
    } else {
        entry.pending_state = report.state;
        entry.streak = 1;
        return std::nullopt;
    }

    const auto& old = entry.snapshot;
    const bool changed = !old || old->state != report.state
                      || old->confirmation.has_value() != report.confirmation.has_value() || old->title != report.title;
    entry.snapshot = AgentSnapshot{std::move(report.id),    std::move(report.project),      std::move(report.provider),
                                   report.state,            std::move(report.confirmation), std::move(report.title),
                                   std::move(report.tail), now_ms};
    if (!changed) return std::nullopt;
    return entry.snapshot;
}

std::optional<std::string> Registry::last_prompt_key(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found == m_entries.end()) return std::nullopt;
    return found->second.last_prompt_key;
}

void Registry::set_last_prompt_key(const std::string& id, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.last_prompt_key = key;
}

void Registry::clear_last_prompt_key(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.last_prompt_key.reset();
}

std::vector<AgentSnapshot> Registry::snapshots() const
{
    std::lock_guard lock(m_mutex);
    std::vector<AgentSnapshot> out;
    for (const auto& [id, entry] : m_entries)
        if (entry.snapshot) out.push_back(*entry.snapshot);
    return out;
}

void Registry::remove(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(id);
}

void Registry::clear_all()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

bool Registry::contains(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(id);
}

} // namespace tbk::mission
