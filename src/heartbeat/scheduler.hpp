// The worker stage of the scheduler pass and its dispatch. The stage looks at every worker of the
// campaign spool and at the agent session it drives (lease, idle strikes, retries, parking on a
// usage limit, failures), gives units to waiting and new workers within the session pool, and
// finds the campaigns that ended; it decides on copies and hands everything to dispatch, which
// alone writes the spool back, ends and starts agent sessions, writes prompt files and saves.
// What both need of the terminals, mission control, routing and telemetry comes through
// SupervisionHost and DispatchHost, implemented by the shell. Also whether recurring work wants
// the machine awake. Depends on core and the other heartbeat modules.
#pragma once

#include "core/clock.hpp"
#include "core/json.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/stage.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tbk::scheduler {

/// A worker keeps its unit this long after it starts it and after each time its agent is seen
/// working.
inline constexpr std::int64_t lease_ms = 1'200'000;
/// Consecutive passes with the agent idle before the attempt counts as lost.
inline constexpr std::uint32_t idle_strike_limit = 3;
/// Wait after a usage limit whose reset time is unknown.
inline constexpr std::int64_t park_fallback_ms = 900'000;
/// Screen lines copied into a worker's last_error.
inline constexpr std::size_t screen_excerpt_lines = 8;

/// What the supervision sees of an agent, out of its published state.
enum class AgentSeen : std::uint8_t {
    Working,
    Idle,
    RateLimited,
    Other, ///< Waiting for a confirmation or for input, in error, or not published.
};

/// A usage-limit notice found on an agent's screen.
struct UsageLimitSeen {
    std::optional<std::int64_t> reset_at; ///< Epoch ms.
    std::string phrase;
    std::string excerpt;
};

/// End the terminal session `session_id` (nothing when there is none).
struct Close {
    std::string session_id;
    friend bool operator==(const Close&, const Close&) = default;
};

/// Start an agent for the worker; its id is also the terminal session id.
struct Launch {
    std::string worker_id;
    std::string campaign_id;
    std::string session_uuid; ///< The agent's conversation id.
    std::string prompt;       ///< The unit's rendered prompt.
    friend bool operator==(const Launch&, const Launch&) = default;
};

using DispatchAction = std::variant<Close, Launch>;

/// One failed attempt of a unit, for dispatch to record in its campaign.
struct FailureReport {
    std::string campaign_id;
    std::string unit;
    std::string reason;
    std::int64_t at = 0;
    std::int64_t run_ms = 0;
    std::uint32_t attempt = 0;
    spool::FailureKind kind = spool::FailureKind::Unknown;
    friend bool operator==(const FailureReport&, const FailureReport&) = default;
};

/// A campaign the pass found ended, and how.
struct FinishedCampaign {
    std::string id;
    spool::CampaignStatus status = spool::CampaignStatus::Done; ///< Done, or Failed when a unit failed.
    friend bool operator==(const FinishedCampaign&, const FinishedCampaign&) = default;
};

/// What the worker stage hands to dispatch.
struct Handover {
    std::map<std::string, spool::Campaign> campaigns; ///< The running campaigns as the pass saw them.
    std::vector<spool::Worker> workers;               ///< The pass's worker list.
    std::vector<DispatchAction> actions;              ///< In order.
    std::vector<FailureReport> failures;
    std::vector<FinishedCampaign> finished;
    bool changed = false; ///< Something must be saved.
};

/// What the worker stage reads of the agent sessions. Thread: the engine thread.
class SupervisionHost {
public:
    virtual ~SupervisionHost() = default;
    /// The published state of every agent session, by session id.
    virtual std::map<std::string, AgentSeen> agent_states() = 0;
    /// Whether the terminal-session store holds `id`.
    virtual bool has_session(const std::string& id) = 0;
    /// Whether a prompt waits to be typed into `id`.
    virtual bool has_queued_prompt(const std::string& id) = 0;
    /// The screen of `id` as lines; empty when it has none.
    virtual std::vector<std::string> screen_lines(const std::string& id) = 0;
    /// The last `count` non-blank lines of the screen of `id`.
    virtual std::vector<std::string> screen_tail(const std::string& id, std::size_t count) = 0;
    /// Whether the lines say the agent gives up.
    virtual bool gave_up(const std::vector<std::string>& lines) = 0;
    virtual std::optional<UsageLimitSeen> usage_limit(const std::vector<std::string>& lines, std::int64_t now_ms) = 0;
    /// Writes the scheduler's audit line for a worker of `campaign` and sends "mc:audit".
    virtual void audit_decision(const std::string& worker_id, const spool::Campaign& campaign,
                                std::string_view source_kind, std::string_view decision, const std::string& reason) = 0;
};

/// The provider a launch starts with; a reason when it is not the campaign's own.
struct LaunchRoute {
    std::string provider;
    std::optional<std::string> reroute_reason;
};

/// What dispatch hands to the agent launch.
struct AgentStart {
    std::string session_id;
    std::string project;
    std::string provider;
    std::string session_uuid;
    std::string initial_prompt;
    Target target;
    std::optional<Json> overrides; ///< Option values of the launch, when the schedule has some.
};

/// What dispatch asks of the rest of the program. Every call absorbs its failures. Thread: the
/// engine thread.
class DispatchHost : public SupervisionHost {
public:
    /// Ends the terminal session `id` and what is left of it.
    virtual void close_session(const std::string& id) = 0;
    virtual std::string locale() = 0;
    /// Chooses the provider of a launch of `campaign` under the routing quota; `overrides` are
    /// the launch's option values.
    virtual LaunchRoute route_launch(const spool::Campaign& campaign, const std::optional<Json>& overrides) = 0;
    /// Starts the agent in a 120 x 30 terminal; the outcome is not reported.
    virtual void spawn_agent(const AgentStart& start) = 0;
    /// Offers an event to the telemetry outbox, under the usage database's lock.
    virtual void enqueue_telemetry(std::string_view type, const Json& payload) = 0;
    virtual std::string short_hash(std::string_view text) = 0;
    /// Sends a payload-less event to the page.
    virtual void emit(std::string_view name) = 0;
};

/// The settings the worker stage reads.
struct WorkerSettings {
    bool engine_paused = false;
    std::uint32_t max_sessions_global = 3;
};

/// Units claimed by workers, by campaign id.
using ClaimedUnits = std::map<std::string, std::set<std::string>>;

/// Added to every resume time of a parked worker: the FNV-1a 32-bit hash of its id, modulo
/// 30,000. Pure.
std::int64_t park_spread_ms(std::string_view worker_id);

/// Campaigns by priority (high first), then created_at (old first); stable. Pure.
void sort_by_campaign_order(std::vector<spool::Campaign>& campaigns);

/// The workers' indices by the priority of their campaign in `campaigns` (high first, a worker
/// of an unknown campaign counts as 0); stable. Pure.
std::vector<std::size_t> priority_order(const std::vector<spool::Worker>& workers,
                                        const std::map<std::string, spool::Campaign>& campaigns);

/// The unit's prompt: the campaign's template with {decisions}, {unit}, {unit_path}, {output},
/// {report}, {ack}, {agent}, {skill} and {brief} replaced, in this order. Reads the disk only to
/// enumerate the units.
std::string render_unit_prompt(const spool::Campaign& campaign, const std::string& unit_name);

/// Gives `unit_name` to `worker`: a fresh session UUID, the unit, a lease, state working; queues
/// the Close of its terminal and the Launch of its agent, and claims the unit.
void start_unit(spool::Worker& worker, const spool::Campaign& campaign, const std::string& unit_name,
                ClaimedUnits& claimed, std::vector<DispatchAction>& actions, std::int64_t now_ms);

/// Why a unit has no result: no_output when it is done or its output folder is empty, missing
/// or unreadable; output_misplaced when that folder holds something else.
spool::FailureKind unit_output_state(const spool::Campaign& campaign, std::string_view unit_name);

/// The worker stage: supervision of every worker, then (unless the engine is paused) units for
/// waiting and new workers, and the campaigns that ended. Reads the stores, changes none.
Handover supervise_workers(spool::Spool& spool, SupervisionHost& host, const WorkerSettings& settings,
                           std::int64_t now_ms);

/// Carries out a hand-over: writes the workers back, records failures and ended campaigns,
/// closes and starts agent sessions (prompt file first), saves the spool and tells the page.
void dispatch(heartbeat::StageStores& stores, DispatchHost& host, const Handover& handover, const Clock& clock);

/// Whether recurring work wants the machine awake: a worker that is not finished, or an active
/// schedule that asks for it.
bool keep_awake_wanted(spool::Spool& spool, const Guarded<std::vector<heartbeat::Schedule>>& schedules);

/// The prompt file of a worker: orchestrator folder / "prompts" / worker id + ".md".
std::filesystem::path prompt_file_path(const std::filesystem::path& data_root, std::string_view worker_id);

} // namespace tbk::scheduler
