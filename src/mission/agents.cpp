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

Json encode(const QueueItem& item)
{
    Json out = Json::object();
    out["agent_id"] = item.agent_id;
    out["project"] = item.project;
    out["provider"] = item.provider;
    out["confirmation"] = Json{{"action_summary", item.confirmation.action_summary},
                               {"signature_id", item.confirmation.signature_id}};
    return out;
}

Json encode(const QueueState& state)
{
    Json items = Json::array();
    for (const auto& item : state.items) items.push_back(encode(item));
    Json out = Json::object();
    out["items"] = std::move(items);
    out["kill_switch"] = state.kill_switch;
    return out;
}

void DecisionQueue::push(QueueItem item)
{
    std::lock_guard lock(m_mutex);
    m_items.push_back(std::move(item));
}

std::vector<QueueItem> DecisionQueue::remove_agent_items(const std::string& agent_id)
{
    std::lock_guard lock(m_mutex);
    std::vector<QueueItem> removed;
    std::vector<QueueItem> kept;
    for (auto& item : m_items) (item.agent_id == agent_id ? removed : kept).push_back(std::move(item));
    m_items = std::move(kept);
    return removed;
}

std::vector<QueueItem> DecisionQueue::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

void DecisionQueue::clear()
{
    std::lock_guard lock(m_mutex);
    m_items.clear();
}

Json encode(const AuditEntry& entry)
{
    Json out = Json::object();
    out["ts"] = entry.ts;
    out["agent_id"] = entry.agent_id;
    out["project"] = entry.project;
    out["provider"] = entry.provider;
    out["action_summary"] = entry.action_summary;
    out["decision"] = entry.decision;
    out["source"] = entry.source;
    out["keystroke_sent"] = entry.keystroke_sent ? Json(*entry.keystroke_sent) : Json(nullptr);
    out["signature_id"] = entry.signature_id;
    return out;
}

std::filesystem::path audit_path(const std::filesystem::path& data_root)
{
    return data_root / "audit.jsonl";
}

Result<void> append_audit(const std::filesystem::path& data_root, const AuditEntry& entry)
{
    TRY_VOID(create_folder(data_root));
    const auto line = to_compact_json(encode(entry)) + "\n";
    const int fd = ::open(audit_path(data_root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    const auto written = ::write(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    if (written < 0) return fail(os_error_text(error));
    if (static_cast<std::size_t>(written) != line.size()) return fail("audit.jsonl: short write");
    return {};
}

} // namespace tbk::mission
