#include "mission/agents.hpp"

#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tbk::mission {

void Registry::insert(const std::string& agent_id, AgentEntry entry)
{
    std::lock_guard lock(m_mutex);
    m_agents.insert_or_assign(agent_id, std::move(entry));
}

void Registry::remove(const std::string& agent_id)
{
    std::lock_guard lock(m_mutex);
    m_agents.erase(agent_id);
}

void Registry::clear_all()
{
    std::lock_guard lock(m_mutex);
    m_agents.clear();
}

bool Registry::contains(const std::string& agent_id) const
{
    std::lock_guard lock(m_mutex);
    return m_agents.contains(agent_id);
}

} // namespace tbk::mission
