// The campaign spool: all unattended agent work in progress. Campaigns are batches of agent runs
// over a list of work units; workers are the agent sessions that work them. The two lists live in
// the application state, each behind its own mutex, and are kept in mc/orchestrator/campaigns.json
// and workers.json. The model is general: values that turn campaigns never use are read and
// written back unchanged. Depends on core and heartbeat/hb_library (for the orchestrator folder).
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tbk::spool {

/// One unit per file of `root` whose name matches `pattern` (wildcards * and ?).
struct GlobSource {
    std::string root;
    std::string pattern;
    friend bool operator==(const GlobSource&, const GlobSource&) = default;
};

/// One unit per line of the file `path`.
struct FileSource {
    std::string path;
    friend bool operator==(const FileSource&, const FileSource&) = default;
};

/// One unit per number from `start` to `end` inclusive, zero-padded to `pad` digits.
struct RangeSource {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint8_t pad = 0;
    friend bool operator==(const RangeSource&, const RangeSource&) = default;
};

/// One unit per section of the Markdown file `path`.
struct BriefSource {
    std::string path;
    friend bool operator==(const BriefSource&, const BriefSource&) = default;
};

/// Where a campaign's units come from. JSON: an object tagged by "kind" ("glob", "file",
/// "range", "brief"), written first, every field required; or the array [kind, fields...].
using UnitSource = std::variant<GlobSource, FileSource, RangeSource, BriefSource>;

/// Where and how each unit's result is written. Comments give the value of a missing key.
struct OutputConvention {
    std::string dir;                                ///< Required.
    std::string name_template;                      ///< Required.
    std::string tmp_suffix = ".part";
    std::string kind = "file";                      ///< Free text: unknown values are kept.
    std::optional<std::string> ack_template;        ///< Null stands for "ack/{unit}.ok" (never written).
    std::optional<std::string> decisions_template;

    friend bool operator==(const OutputConvention&, const OutputConvention&) = default;
};

enum class FailureKind : std::uint8_t {
    AgentStopped,    ///< "agent_stopped"
    NoOutput,        ///< "no_output"
    AgentGaveUp,     ///< "agent_gave_up"
    OutputMisplaced, ///< "output_misplaced"
    Unknown,         ///< "unknown": what a record without a kind reads as.
};

/// One failed attempt of a unit.
struct Failure {
    std::string unit;   ///< Required.
    std::string reason; ///< Required.
    std::int64_t at = 0;
    std::uint32_t attempt = 0;
    std::int64_t run_ms = 0;
    FailureKind kind = FailureKind::Unknown;

    friend bool operator==(const Failure&, const Failure&) = default;
};

enum class CampaignStatus : std::uint8_t {
    Draft,   ///< "draft"
    Running, ///< "running"
    Paused,  ///< "paused"
    Done,    ///< "done"
    Failed,  ///< "failed"
};

/// One campaign. Members are in JSON key order (snake_case keys of the same names); every key is
/// always written, an absent optional as null. Comments give the value of a missing key.
struct Campaign {
    std::string id;       ///< Required.
    std::string label;    ///< Required.
    std::string project;  ///< Required.
    std::string provider; ///< Required.
    Target target;        ///< Local.
    std::optional<std::string> agent;
    std::optional<std::string> skill;
    std::string prompt_template; ///< Required.
    UnitSource source;           ///< Required.
    OutputConvention output;     ///< Required.
    std::uint8_t priority = 80;
    std::uint32_t max_attempts = 3;
    std::uint32_t max_sessions = 1;
    CampaignStatus status = CampaignStatus::Running; ///< Required.
    std::int64_t created_at = 0;                     ///< Required.
    std::optional<std::uint64_t> total_hint;
    std::vector<std::string> failed_units;
    std::vector<Failure> failures;
    std::vector<std::string> abandoned;
    std::optional<std::string> schedule_id;

    friend bool operator==(const Campaign&, const Campaign&) = default;
};

enum class WorkerStateKind : std::uint8_t {
    Pending,   ///< "pending": waiting for a unit.
    Launching, ///< "launching"
    Working,   ///< "working": an agent session works the current unit.
    Parked,    ///< "parked": held back after a usage limit, until resume_at.
    Failed,    ///< "failed": finished.
    Stopped,   ///< "stopped": finished.
};

/// Where a worker stands. JSON: an object tagged by "kind", written first; "parked" also carries
/// "resume_at" (written as null when absent). The array form [kind, resume_at] is accepted too.
struct WorkerState {
    WorkerStateKind kind = WorkerStateKind::Pending;
    std::optional<std::int64_t> resume_at; ///< Epoch ms; only ever set for Parked.

    friend bool operator==(const WorkerState&, const WorkerState&) = default;
};

/// One worker: one agent session working the units of one campaign. Members are in JSON key
/// order; comments give the value of a missing key.
struct Worker {
    std::string id;           ///< Required. Also the id of its agent terminal session.
    std::string campaign_id;  ///< Required.
    std::string session_uuid; ///< Required.
    WorkerState state;        ///< Required.
    std::optional<std::string> current_unit;
    std::uint32_t attempts = 0;
    std::int64_t lease_until = 0;
    std::int64_t last_heartbeat = 0;
    std::optional<std::string> last_error;
    bool injected = false;
    bool started = false;
    std::uint32_t idle_strikes = 0;

    friend bool operator==(const Worker&, const Worker&) = default;
};

Result<void> decode(const Json& value, UnitSource& out);
Result<void> decode(const Json& value, OutputConvention& out);
Result<void> decode(const Json& value, FailureKind& out);
Result<void> decode(const Json& value, Failure& out);
Result<void> decode(const Json& value, CampaignStatus& out);
Result<void> decode(const Json& value, Campaign& out);
Result<void> decode(const Json& value, WorkerState& out);
Result<void> decode(const Json& value, Worker& out);

Json encode(const UnitSource& value);
Json encode(const OutputConvention& value);
Json encode(FailureKind value);
Json encode(const Failure& value);
Json encode(CampaignStatus value);
Json encode(const Campaign& value);
Json encode(const WorkerState& value);
Json encode(const Worker& value);

/// The two lists, each behind its own lock. Owned by the application state and shared with the
/// engine thread. Rule for every user: hold one of the two locks at a time, never both.
struct Spool {
    Guarded<std::vector<Campaign>> campaigns;
    Guarded<std::vector<Worker>> workers;
};

/// orchestrator folder / "campaigns.json" and / "workers.json".
std::filesystem::path campaigns_path(const std::filesystem::path& data_root);
std::filesystem::path workers_path(const std::filesystem::path& data_root);

/// A new spool filled from campaigns.json and workers.json, each read on its own: a missing file
/// gives an empty list silently; a file that exists but is not a valid array of records (one bad
/// record is enough) gives an empty list after a copy of it is kept aside with one "[heartbeat]"
/// line on standard error. Nothing is checked across the two lists. Thread: any.
std::shared_ptr<Spool> load_spool(const std::filesystem::path& data_root);

/// Writes campaigns.json, then workers.json (pretty two-space JSON, each replaced atomically),
/// holding each list's lock from serialisation to the end of its write and never both at once.
/// A failure loses that file's save only; the other file is still written. Thread: any, without
/// either spool lock held.
void save_spool(Spool& spool, const std::filesystem::path& data_root);

/// Start-up repair: workers cut off while launching or working go back to pending; nothing else
/// of any worker changes. Thread: any, without the workers lock held.
void reset_interrupted_workers(Spool& spool);

} // namespace tbk::spool
