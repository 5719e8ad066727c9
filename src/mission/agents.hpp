// The agent registry: the supervised agent sessions. Terminal sessions clear an agent's entry
// when it ends. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tbk::mission {

/// One supervised agent session.
struct AgentEntry {
    std::string provider;
    std::string project;
};

/// The agent registry: session id to its entry, behind one lock. Thread: any.
class Registry {
public:
    /// Adds or replaces the id's entry.
    void insert(const std::string& agent_id, AgentEntry entry);
    /// Removes the id's entry; nothing when absent.
    void remove(const std::string& agent_id);
    /// Empties the registry.
    void clear_all();
    bool contains(const std::string& agent_id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, AgentEntry> m_agents;
};

} // namespace tbk::mission
