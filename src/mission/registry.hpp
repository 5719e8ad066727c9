// The agent registry: for every supervised agent session, the last published view of the agent
// (its snapshot, the payload of "agent:state") and the key of the last confirmation prompt the
// supervision handled. The engine reports a raw state five times a second; the registry smooths
// it, so that one odd tick does not flip what the page shows, and tells the engine when the
// published view changed. Depends on core and mission/detect.
#pragma once

#include "core/json.hpp"
#include "mission/detect.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tbk::mission {

/// The live view of one agent.
struct AgentSnapshot {
    std::string id;
    std::string project;
    std::string provider;
    detect::AgentState state = detect::AgentState::Working;
    std::optional<detect::Confirmation> confirmation; ///< While waiting for a confirmation.
    std::optional<std::string> title;                 ///< The cleaned terminal title.
    std::vector<std::string> tail;                    ///< The last non-blank screen lines, at most six.
    std::int64_t updated_at = 0;                      ///< Unix epoch milliseconds of the last accepted report.

    friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};

/// Keys in declaration order; confirmation and title are null when absent.
Json encode(const AgentSnapshot& snapshot);

/// One report of the engine for one session.
struct AgentReport {
    std::string id;
    std::string project;
    std::string provider;
    detect::AgentState state = detect::AgentState::Working;
    std::optional<detect::Confirmation> confirmation;
    std::optional<std::string> title;
    std::vector<std::string> tail;
};

/// The registry, behind one lock; every operation locks it for its whole length and returns
/// copies. Thread: any (only the engine reports and keeps prompt keys).
class Registry {
public:
    /// Records one report at `now_ms`. Waiting for a confirmation, error and rate-limited are
    /// taken at once; working, waiting for input and idle only on the second report in a row.
    /// Returns the new snapshot when the published view changed (first snapshot, another state,
    /// a confirmation or a title appearing or going, another title), nothing otherwise; a taken
    /// report is stored either way.
    std::optional<AgentSnapshot> update_snapshot(AgentReport report, std::int64_t now_ms);

    std::optional<std::string> last_prompt_key(const std::string& id) const;
    /// Nothing for a session never reported.
    void set_last_prompt_key(const std::string& id, const std::string& key);
    void clear_last_prompt_key(const std::string& id);

    /// The snapshots of every session published at least once, in the registry's order.
    std::vector<AgentSnapshot> snapshots() const;

    /// Drops the session's entry; nothing when absent.
    void remove(const std::string& id);
    /// Empties the registry.
    void clear_all();
    bool contains(const std::string& id) const;

private:
    struct Entry {
        std::optional<AgentSnapshot> snapshot;
        std::optional<std::string> last_prompt_key;
        std::optional<detect::AgentState> pending_state;
        std::uint32_t streak = 0;
    };

    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

} // namespace tbk::mission
