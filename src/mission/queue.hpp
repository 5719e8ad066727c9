// The decision queue: confirmation prompts that the engine did not answer on its own and that wait
// for a human. Items are kept in the order they were added and listed by priority, then age; the
// same prompt of one session is queued once. Nothing is written to disk. Depends on core and on
// mission/confirmation.
#pragma once

#include "core/json.hpp"
#include "mission/confirmation.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tbk::queue {

/// Priority of a prompt whose action matched a hard-deny pattern: listed first.
inline constexpr std::uint8_t flagged_priority = 100;
/// Priority of every other prompt.
inline constexpr std::uint8_t ordinary_priority = 80;

/// One prompt waiting for a decision. The member order is the JSON key order; `prompt_identity`
/// is not written.
struct QueueItem {
    std::string item_id; ///< "q" and the process-wide item counter: q1, q2...
    std::string agent_id;
    std::string project;
    std::string provider;
    mission::Confirmation confirmation;
    std::int64_t enqueued_at = 0; ///< Unix epoch milliseconds when the item was built.
    std::uint8_t priority = ordinary_priority;
    bool deny_flagged = false;                ///< The action matched a hard-deny pattern.
    std::optional<std::string> from_schedule; ///< The recurring task whose turn runs in the session; left out when absent.
    /// What makes it the same prompt at any width (detect::prompt_identity): a second item for
    /// the same prompt of the same session is refused, and a human's answer is typed only into
    /// the prompt the human saw.
    std::string prompt_identity;
};

/// Every key but `prompt_identity`; `from_schedule` only when present.
Json encode(const QueueItem& item);

/// The queue as the page sees it (payload of "mc:queue" and result of the queue listing).
struct QueueState {
    std::vector<QueueItem> items; ///< In listing order.
    bool kill_switch = false;
};

Json encode(const QueueState& state);

/// Builds an item with the next id of the process-wide counter (which starts at 1 and advances
/// even when the item is later refused), the current time, and the priority that `deny_flagged`
/// gives. Touches no queue. Thread: any.
QueueItem new_item(std::string agent_id, std::string project, std::string provider,
                   mission::Confirmation confirmation, bool deny_flagged, std::string prompt_identity,
                   std::optional<std::string> from_schedule = std::nullopt);

/// The queue, behind one lock. Every operation holds the lock for its whole length and takes no
/// other. Thread: any.
class DecisionQueue {
public:
    /// Appends `item` unless an item of the same agent is for the same prompt (identities
    /// compared byte for byte). Returns whether it was appended.
    bool push(QueueItem item);

    /// Copies of every item: higher priority first, then earlier `enqueued_at`, then the order
    /// they were added.
    std::vector<QueueItem> snapshot() const;

    /// Removes and returns the first item with this id; nothing when there is none.
    std::optional<QueueItem> remove_item(const std::string& item_id);

    /// Removes every item of the agent and returns them in the order they were added.
    std::vector<QueueItem> remove_agent_items(const std::string& agent_id);

    /// Removes the agent's items for prompts other than `identity` (the one it shows now: the
    /// others can no longer be answered) and returns them in the order they were added.
    std::vector<QueueItem> remove_other_prompts(const std::string& agent_id, const std::string& identity);

    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<QueueItem> m_items; ///< In the order they were added.
};

/// The queue as the page sees it now, with `kill_switch` (the payload of "mc:queue").
Json queue_state(const DecisionQueue& queue, bool kill_switch);

} // namespace tbk::queue
