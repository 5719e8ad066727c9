// The agent registry: for every supervised agent session, the last published view of the agent
// (its snapshot, the payload of "agent:state") and the confirmation prompt the supervision last
// handled on it. The engine reports a raw state five times a second; the registry smooths it, so
// that one odd tick does not flip what the page shows, and tells the engine when the published
// view changed. A prompt on screen is one instance from the moment it shows until the screen
// changes after it was answered: it is answered at most once, however late the agent redraws,
// and a second prompt that reads like it is still a new one. Depends on core and mission/detect.
#pragma once

#include "core/json.hpp"
#include "mission/detect.hpp"

#include <cstdint>
#include <functional>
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

/// An agent's screen read at one moment: its lines and how many times it had been resized.
struct ScreenNow {
    detect::Lines lines;
    std::uint64_t size_changes = 0;
};

/// What a screen showed at one moment, to tell later whether the agent has drawn since.
struct ScreenMark {
    std::uint64_t digest = 0;       ///< Of the lines; the option cursor's place left out.
    std::uint64_t size_changes = 0; ///< The screen's resizes at that moment.

    friend bool operator==(const ScreenMark&, const ScreenMark&) = default;
};

/// The mark of a screen. Pure.
ScreenMark mark_screen(const ScreenNow& screen);

/// Whether a prompt found on an agent's screen is one the supervision has yet to handle.
enum class PromptNews {
    New,     ///< Not handled yet: decide it or queue it.
    Handled, ///< Answered or queued already, and the agent has not drawn anything since.
    /// The very prompt that was answered, on a screen resized since: the agent may not have
    /// taken the answer yet, or may show a second prompt that reads the same. Never answer it
    /// again by itself: a human decides.
    Uncertain,
};

/// The registry, behind one lock; every operation locks it for its whole length and returns
/// copies. Only sessions opened and not removed since have an entry: a report or a prompt of a
/// session that has ended changes nothing. Thread: any (only the engine reports).
class Registry {
public:
    /// Called with a snapshot that changed, under the registry's lock.
    using Publish = std::function<void(const AgentSnapshot&)>;

    /// Admits a session (a fresh entry, replacing any of the same id), before its first report.
    void open(const std::string& id);

    /// Records one report at `now_ms`. Waiting for a confirmation, error and rate-limited are
    /// taken at once; working, waiting for input and idle only on the second report in a row.
    /// Returns the new snapshot when the published view changed (first snapshot, another state,
    /// a confirmation or a title appearing or going, another title), nothing otherwise; a taken
    /// report is stored either way. `publish` gets that snapshot under the lock, so a session's
    /// last publication always comes before its removal (and the removal's announcement).
    /// Nothing for a session that is not open.
    std::optional<AgentSnapshot> update_snapshot(AgentReport report, std::int64_t now_ms, const Publish& publish = {});

    /// Whether the prompt `identity` (detect::prompt_identity) on a screen marked `screen` is new
    /// for the session. Handled for a session that is not open.
    PromptNews prompt_news(const std::string& id, const std::string& identity, const ScreenMark& screen) const;
    /// The prompt waits for a human: it stays handled while it shows, at any width.
    void note_queued(const std::string& id, const std::string& identity);
    /// The prompt was answered on a screen marked `screen`: it stays handled until the agent draws.
    void note_answered(const std::string& id, const std::string& identity, const ScreenMark& screen);
    /// No prompt shows: the next one is new, whatever it reads.
    void forget_prompt(const std::string& id);

    /// The snapshots of every session published at least once, in the registry's order.
    std::vector<AgentSnapshot> snapshots() const;

    /// Drops the session's entry; nothing when absent. Nothing of it comes back until it is
    /// opened again.
    void remove(const std::string& id);
    /// Empties the registry.
    void clear_all();
    /// Whether the session is open.
    bool contains(const std::string& id) const;

private:
    /// The prompt handled last on a session.
    struct HandledPrompt {
        std::string identity;
        std::optional<ScreenMark> answered_on; ///< Nothing while it waits for a human.
    };

    struct Entry {
        std::optional<AgentSnapshot> snapshot;
        std::optional<HandledPrompt> prompt;
        std::optional<detect::AgentState> pending_state;
        std::uint32_t streak = 0;
    };

    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

} // namespace tbk::mission
