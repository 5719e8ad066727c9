#include "mission/queue.hpp"

#include "core/clock.hpp"

#include <algorithm>
#include <atomic>

namespace tbk::queue {

namespace {

std::atomic<std::uint64_t> item_counter{1};

} // namespace

Json encode(const QueueItem& item)
{
    Json object = Json::object();
    object["item_id"] = item.item_id;
    object["agent_id"] = item.agent_id;
    object["project"] = item.project;
    object["provider"] = item.provider;
    object["confirmation"] = mission::encode(item.confirmation);
    object["enqueued_at"] = item.enqueued_at;
    object["priority"] = item.priority;
    object["deny_flagged"] = item.deny_flagged;
    if (item.from_schedule) object["from_schedule"] = *item.from_schedule;
    return object;
}

Json encode(const QueueState& state)
{
    Json items = Json::array();
    for (const auto& item : state.items) items.push_back(encode(item));
    Json object = Json::object();
    object["items"] = std::move(items);
    object["kill_switch"] = state.kill_switch;
    return object;
}

QueueItem new_item(std::string agent_id, std::string project, std::string provider,
                   mission::Confirmation confirmation, bool deny_flagged, std::string prompt_identity,
                   std::optional<std::string> from_schedule)
{
    const auto number = item_counter.fetch_add(1, std::memory_order_relaxed);
    return QueueItem{
        .item_id = "q" + std::to_string(number),
        .agent_id = std::move(agent_id),
        .project = std::move(project),
        .provider = std::move(provider),
        .confirmation = std::move(confirmation),
        .enqueued_at = now_ms(),
        .priority = deny_flagged ? flagged_priority : ordinary_priority,
        .deny_flagged = deny_flagged,
        .from_schedule = std::move(from_schedule),
        .prompt_identity = std::move(prompt_identity),
    };
}

bool DecisionQueue::push(QueueItem item)
{
    std::lock_guard lock(m_mutex);
    const bool duplicate = std::any_of(m_items.begin(), m_items.end(), [&item](const QueueItem& queued) {
        return queued.agent_id == item.agent_id && queued.prompt_identity == item.prompt_identity;
    });
    if (duplicate) return false;
    m_items.push_back(std::move(item));
    return true;
}

std::vector<QueueItem> DecisionQueue::snapshot() const
{
    std::vector<QueueItem> items;
    {
        std::lock_guard lock(m_mutex);
        items = m_items;
    }
    // Sorted after unlocking: the copy is ours.
    std::stable_sort(items.begin(), items.end(), [](const QueueItem& left, const QueueItem& right) {
        if (left.priority != right.priority) return left.priority > right.priority;
        return left.enqueued_at < right.enqueued_at;
    });
    return items;
}

std::optional<QueueItem> DecisionQueue::remove_item(const std::string& item_id)
{
    std::lock_guard lock(m_mutex);
    const auto found = std::find_if(m_items.begin(), m_items.end(),
                                    [&item_id](const QueueItem& item) { return item.item_id == item_id; });
    if (found == m_items.end()) return std::nullopt;
    QueueItem removed = std::move(*found);
    m_items.erase(found);
    return removed;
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

std::vector<QueueItem> DecisionQueue::remove_other_prompts(const std::string& agent_id, const std::string& identity)
{
    std::lock_guard lock(m_mutex);
    std::vector<QueueItem> removed;
    std::vector<QueueItem> kept;
    for (auto& item : m_items) {
        const bool stale = item.agent_id == agent_id && item.prompt_identity != identity;
        (stale ? removed : kept).push_back(std::move(item));
    }
    m_items = std::move(kept);
    return removed;
}

Json queue_state(const DecisionQueue& queue, bool kill_switch)
{
    return encode(QueueState{queue.snapshot(), kill_switch});
}

void DecisionQueue::clear()
{
    std::lock_guard lock(m_mutex);
    m_items.clear();
}

} // namespace tbk::queue
