// The heartbeat stage of the scheduler pass: it cancels turns whose schedule is gone, records
// the turns that finished (report, acknowledgement or neither), prunes old failed turns, decides
// for every schedule whether its turn fires now, and registers the turns that fire. Decisions are
// taken on copies; each store is locked only to copy in or write back. What the stage needs of
// other subsystems (settings, terminal sessions, audit, telemetry, memory, events) comes through
// StageHost, implemented by the shell. Depends on core and the other heartbeat modules.
#pragma once

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::heartbeat {

/// The settings the stage reads, copied by the engine at the start of its tick.
struct StageSettings {
    bool enabled = true;
    bool engine_paused = false;
    std::uint32_t max_sessions_global = 3;
    std::uint64_t engine_tick_ms = 1000;
    std::string quota_strategy = "rush";
    std::uint32_t default_max_turns_per_day = 24;
    std::int64_t min_interval_ms = 300'000;
    std::uint64_t failed_retention = 10;
    bool reserve_slot_for_human = false;
    std::optional<std::int64_t> tz_offset_min;
};

/// The facts on which one schedule's turn may fire.
struct FireGate {
    std::string quota_strategy;
    std::optional<std::uint32_t> daily_cap; ///< Absent: no cap.
    std::int64_t floor_ms = 1;
    std::uint64_t free_slots = 0;
    std::int64_t tz_offset_ms = 0;
    bool engine_paused = false;
    bool other_campaign_running = false; ///< A running campaign that is not a turn.
    bool turn_running = false;           ///< A running turn of this schedule.
    bool reserve_slot = false;

    friend bool operator==(const FireGate&, const FireGate&) = default;
};

enum class DecisionKind : std::uint8_t { Running, Deferred, Skipped, Idle };

enum class DeferReason : std::uint8_t { EnginePaused, AlreadyRunning, NoSlot };
enum class SkipReason : std::uint8_t { OutOfWindow, EmptyScratch, DailyCap };

/// What one pass decided for one schedule.
struct HeartbeatDecision {
    std::string schedule_id;
    DecisionKind kind = DecisionKind::Idle;
    std::uint8_t reason = 0; ///< A DeferReason or SkipReason; 0 for running and idle.
    std::int64_t next_run_at = 0;
    std::uint32_t runs_today = 0;

    friend bool operator==(const HeartbeatDecision&, const HeartbeatDecision&) = default;
};

/// "running", "idle", "deferred:<reason>" or "skipped:<reason>".
std::string decision_text(const HeartbeatDecision& decision);

/// The UTC day of an epoch-ms time, rounded towards minus infinity.
std::int64_t utc_day(std::int64_t time_ms);

/// The decision for `schedule` (a copy, whose day count is reset when `day` is a new day) at
/// `now_ms`. Pure: whether the turn fires is the decision Running.
HeartbeatDecision decide(Schedule& schedule, const FireGate& gate, std::int64_t now_ms, std::int64_t day);

/// The gate of `schedule`: counts the busy workers and reads the campaigns, holding the workers
/// list and then the campaigns list together. Thread: any, holding no other lock.
FireGate fire_gate(spool::Spool& spool, const StageSettings& settings, const Schedule& schedule);

/// What the stage asks of the rest of the program. Every call ignores failures. Thread: the
/// engine thread.
class StageHost {
public:
    virtual ~StageHost() = default;
    /// The application's locale, copied under the settings lock.
    virtual std::string locale() = 0;
    /// Closes the agent terminal session `id` (or clears what is left of it).
    virtual void close_session(const std::string& id) = 0;
    /// Appends the audit line of a fired turn and sends "mc:audit" with it.
    virtual void audit_fire(std::int64_t at_ms, const std::string& project, const std::string& provider,
                            const std::string& action_summary, const std::string& source) = 0;
    /// Offers an event to the telemetry outbox, under the usage database's lock.
    virtual void enqueue_telemetry(std::string_view type, const Json& payload) = 0;
    /// The short hash that telemetry uses for a project path.
    virtual std::string short_hash(std::string_view text) = 0;
    /// Replaces the memory chunks of `session_id` by one "userMsg" chunk, under the memory
    /// store's lock.
    virtual void feed_memory(const std::string& project, const std::string& session_id, const std::string& content,
                             const std::string& source) = 0;
    /// Sends a payload-less event to the page.
    virtual void emit(std::string_view name) = 0;
};

/// One hand-over of a finished turn's report to the project memory: the chunks of `session_id`
/// are replaced by one "userMsg" chunk of `content` (source offsets 0 and 0) from `source`.
struct MemoryFeedCall {
    std::string project;
    std::string session_id;
    std::string content;
    std::string source;

    friend bool operator==(const MemoryFeedCall&, const MemoryFeedCall&) = default;
};

/// The stores the stage works on.
struct StageStores {
    Guarded<std::vector<Schedule>>& schedules;
    spool::Spool& spool;
    std::filesystem::path data_root;
};

/// Removes every turn campaign of schedule `id` and its workers, closes their sessions and
/// saves the spool when anything was removed. Returns how many campaigns went.
std::size_t cancel_turn(StageStores& stores, StageHost& host, std::string_view id);

/// Removes the oldest failed turns of each schedule beyond `failed_retention`, with their
/// workers. Returns whether anything was removed.
bool prune_turn_history(spool::Spool& spool, const StageSettings& settings);

/// Writes the audit line of a turn fired by `trigger` ("fire", "fire_now").
void audit_fire(StageHost& host, const Clock& clock, const std::string& project, const std::string& provider,
                const std::string& label, std::string_view trigger);

/// One heartbeat stage at `now_ms`; does nothing when the heartbeat is disabled. `clock` stamps
/// finished turns, memory sessions and audit lines.
void run_heartbeat_stage(StageStores& stores, StageHost& host, const StageSettings& settings, std::int64_t now_ms,
                         const Clock& clock);

} // namespace tbk::heartbeat
