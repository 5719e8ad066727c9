// The supervision state that outlives no agent session: the agent registry, the decision queue
// of confirmation prompts waiting for a human, and the audit log (audit.jsonl in the data root)
// that records what was decided. Terminal sessions clear an agent's part of them when it ends.
// Depends on core.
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

/// The prompt a queued decision is about.
struct Confirmation {
    std::string action_summary;
    std::string signature_id;
};

/// One decision waiting for a human.
struct QueueItem {
    std::string agent_id;
    std::string project;
    std::string provider;
    Confirmation confirmation;
};

Json encode(const QueueItem& item);

/// The queue's state as the page sees it (payload of "mc:queue").
struct QueueState {
    std::vector<QueueItem> items;
    bool kill_switch = false;
};

Json encode(const QueueState& state);

/// The decision queue, in display order, behind one lock. Thread: any.
class DecisionQueue {
public:
    /// Adds an item at the end.
    void push(QueueItem item);
    /// Removes every item of the agent and returns them in queue order.
    std::vector<QueueItem> remove_agent_items(const std::string& agent_id);
    /// A copy of the items in display order.
    std::vector<QueueItem> snapshot() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<QueueItem> m_items;
};

/// One line of audit.jsonl.
struct AuditEntry {
    std::int64_t ts = 0; ///< Unix epoch milliseconds.
    std::string agent_id;
    std::string project;
    std::string provider;
    std::string action_summary;
    std::string decision;
    std::string source;
    std::optional<std::string> keystroke_sent;
    std::string signature_id;
};

/// All nine keys in declaration order.
Json encode(const AuditEntry& entry);

/// data_root/audit.jsonl.
std::filesystem::path audit_path(const std::filesystem::path& data_root);

/// Appends `entry` as one JSON line to audit.jsonl, creating the file when needed. The error is
/// the OS error text. Thread: any; one write call per line, so concurrent lines do not mix.
Result<void> append_audit(const std::filesystem::path& data_root, const AuditEntry& entry);

} // namespace tbk::mission
