#include "heartbeat/spool.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"
#include "heartbeat/hb_library.hpp"

namespace tbk::spool {

using tbk::decode;
using tbk::encode;

namespace {

constexpr std::string_view area = "[heartbeat]";

constexpr EnumNames<FailureKind, 5> failure_kind_names{{
    {"agent_stopped", FailureKind::AgentStopped},
    {"no_output", FailureKind::NoOutput},
    {"agent_gave_up", FailureKind::AgentGaveUp},
    {"output_misplaced", FailureKind::OutputMisplaced},
    {"unknown", FailureKind::Unknown},
}};

constexpr EnumNames<CampaignStatus, 5> campaign_status_names{{
    {"draft", CampaignStatus::Draft},
    {"running", CampaignStatus::Running},
    {"paused", CampaignStatus::Paused},
    {"done", CampaignStatus::Done},
    {"failed", CampaignStatus::Failed},
}};

constexpr EnumNames<WorkerStateKind, 6> worker_state_names{{
    {"pending", WorkerStateKind::Pending},
    {"launching", WorkerStateKind::Launching},
    {"working", WorkerStateKind::Working},
    {"parked", WorkerStateKind::Parked},
    {"failed", WorkerStateKind::Failed},
    {"stopped", WorkerStateKind::Stopped},
}};

/// Writes one list under its own lock: the lock is held until the file is written, so two saves
/// never interleave on one file and no change lands between the copy and the file.
template <class Record>
void save_list(Guarded<std::vector<Record>>& list, const std::filesystem::path& file)
{
    list.with([&file](const std::vector<Record>& records) { (void)save_json_file(file, encode(records)); });
}

} // namespace

Result<void> decode(const Json& value, UnitSource& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "internally tagged enum UnitSource", TaggedArray::Allowed));
    auto reader = TRY(FieldReader::of(tagged.fields, "UnitSource", Positional::Allowed));
    if (tagged.tag == "glob") {
        GlobSource source;
        TRY_VOID(reader.required("root", source.root));
        TRY_VOID(reader.required("pattern", source.pattern));
        out = std::move(source);
    } else if (tagged.tag == "file") {
        FileSource source;
        TRY_VOID(reader.required("path", source.path));
        out = std::move(source);
    } else if (tagged.tag == "range") {
        RangeSource source;
        TRY_VOID(reader.required("start", source.start));
        TRY_VOID(reader.required("end", source.end));
        TRY_VOID(reader.required("pad", source.pad));
        out = source;
    } else if (tagged.tag == "brief") {
        BriefSource source;
        TRY_VOID(reader.required("path", source.path));
        out = std::move(source);
    } else {
        return std::unexpected(unknown_variant(tagged.tag, {"glob", "file", "range", "brief"}));
    }
    return reader.finish();
}

Result<void> decode(const Json& value, OutputConvention& out)
{
    auto reader = TRY(FieldReader::of(value, "OutputConvention", Positional::Allowed));
    OutputConvention output;
    TRY_VOID(reader.required("dir", output.dir));
    TRY_VOID(reader.required("name_template", output.name_template));
    TRY_VOID(reader.field("tmp_suffix", output.tmp_suffix));
    TRY_VOID(reader.field("kind", output.kind));
    TRY_VOID(reader.field("ack_template", output.ack_template));
    TRY_VOID(reader.field("decisions_template", output.decisions_template));
    TRY_VOID(reader.finish());
    out = std::move(output);
    return {};
}

Result<void> decode(const Json& value, FailureKind& out)
{
    return decode_name(value, failure_kind_names, "FailureKind", out);
}

Result<void> decode(const Json& value, Failure& out)
{
    auto reader = TRY(FieldReader::of(value, "Failure", Positional::Allowed));
    Failure failure;
    TRY_VOID(reader.required("unit", failure.unit));
    TRY_VOID(reader.required("reason", failure.reason));
    TRY_VOID(reader.field("at", failure.at));
    TRY_VOID(reader.field("attempt", failure.attempt));
    TRY_VOID(reader.field("run_ms", failure.run_ms));
    TRY_VOID(reader.field("kind", failure.kind));
    TRY_VOID(reader.finish());
    out = std::move(failure);
    return {};
}

Result<void> decode(const Json& value, CampaignStatus& out)
{
    return decode_name(value, campaign_status_names, "CampaignStatus", out);
}

Result<void> decode(const Json& value, Campaign& out)
{
    auto reader = TRY(FieldReader::of(value, "Campaign", Positional::Allowed));
    Campaign campaign;
    TRY_VOID(reader.required("id", campaign.id));
    TRY_VOID(reader.required("label", campaign.label));
    TRY_VOID(reader.required("project", campaign.project));
    TRY_VOID(reader.required("provider", campaign.provider));
    TRY_VOID(reader.field("target", campaign.target));
    TRY_VOID(reader.field("agent", campaign.agent));
    TRY_VOID(reader.field("skill", campaign.skill));
    TRY_VOID(reader.required("prompt_template", campaign.prompt_template));
    TRY_VOID(reader.required("source", campaign.source));
    TRY_VOID(reader.required("output", campaign.output));
    TRY_VOID(reader.field("priority", campaign.priority));
    TRY_VOID(reader.field("max_attempts", campaign.max_attempts));
    TRY_VOID(reader.field("max_sessions", campaign.max_sessions));
    TRY_VOID(reader.required("status", campaign.status));
    TRY_VOID(reader.required("created_at", campaign.created_at));
    TRY_VOID(reader.field("total_hint", campaign.total_hint));
    TRY_VOID(reader.field("failed_units", campaign.failed_units));
    TRY_VOID(reader.field("failures", campaign.failures));
    TRY_VOID(reader.field("abandoned", campaign.abandoned));
    TRY_VOID(reader.field("schedule_id", campaign.schedule_id));
    TRY_VOID(reader.finish());
    out = std::move(campaign);
    return {};
}

Result<void> decode(const Json& value, WorkerState& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "internally tagged enum WorkerState", TaggedArray::Allowed));
    WorkerState state;
    TRY_VOID(decode_name(Json(tagged.tag), worker_state_names, "WorkerState", state.kind));
    auto reader = TRY(FieldReader::of(tagged.fields, "WorkerState", Positional::Allowed));
    if (state.kind == WorkerStateKind::Parked) TRY_VOID(reader.field("resume_at", state.resume_at));
    TRY_VOID(reader.finish());
    out = state;
    return {};
}

Result<void> decode(const Json& value, Worker& out)
{
    auto reader = TRY(FieldReader::of(value, "Worker", Positional::Allowed));
    Worker worker;
    TRY_VOID(reader.required("id", worker.id));
    TRY_VOID(reader.required("campaign_id", worker.campaign_id));
    TRY_VOID(reader.required("session_uuid", worker.session_uuid));
    TRY_VOID(reader.required("state", worker.state));
    TRY_VOID(reader.field("current_unit", worker.current_unit));
    TRY_VOID(reader.field("attempts", worker.attempts));
    TRY_VOID(reader.field("lease_until", worker.lease_until));
    TRY_VOID(reader.field("last_heartbeat", worker.last_heartbeat));
    TRY_VOID(reader.field("last_error", worker.last_error));
    TRY_VOID(reader.field("injected", worker.injected));
    TRY_VOID(reader.field("started", worker.started));
    TRY_VOID(reader.field("idle_strikes", worker.idle_strikes));
    TRY_VOID(reader.finish());
    out = std::move(worker);
    return {};
}

Json encode(const UnitSource& value)
{
    Json object = Json::object();
    if (const auto* glob = std::get_if<GlobSource>(&value)) {
        object["kind"] = "glob";
        object["root"] = glob->root;
        object["pattern"] = glob->pattern;
    } else if (const auto* file = std::get_if<FileSource>(&value)) {
        object["kind"] = "file";
        object["path"] = file->path;
    } else if (const auto* range = std::get_if<RangeSource>(&value)) {
        object["kind"] = "range";
        object["start"] = range->start;
        object["end"] = range->end;
        object["pad"] = range->pad;
    } else {
        object["kind"] = "brief";
        object["path"] = std::get<BriefSource>(value).path;
    }
    return object;
}

Json encode(const OutputConvention& value)
{
    Json object = Json::object();
    object["dir"] = value.dir;
    object["name_template"] = value.name_template;
    object["tmp_suffix"] = value.tmp_suffix;
    object["kind"] = value.kind;
    object["ack_template"] = encode(value.ack_template);
    object["decisions_template"] = encode(value.decisions_template);
    return object;
}

Json encode(FailureKind value)
{
    return encode_name(failure_kind_names, value);
}

Json encode(const Failure& value)
{
    Json object = Json::object();
    object["unit"] = value.unit;
    object["reason"] = value.reason;
    object["at"] = value.at;
    object["attempt"] = value.attempt;
    object["run_ms"] = value.run_ms;
    object["kind"] = encode(value.kind);
    return object;
}

Json encode(CampaignStatus value)
{
    return encode_name(campaign_status_names, value);
}

Json encode(const Campaign& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["label"] = value.label;
    object["project"] = value.project;
    object["provider"] = value.provider;
    object["target"] = encode(value.target);
    object["agent"] = encode(value.agent);
    object["skill"] = encode(value.skill);
    object["prompt_template"] = value.prompt_template;
    object["source"] = encode(value.source);
    object["output"] = encode(value.output);
    object["priority"] = value.priority;
    object["max_attempts"] = value.max_attempts;
    object["max_sessions"] = value.max_sessions;
    object["status"] = encode(value.status);
    object["created_at"] = value.created_at;
    object["total_hint"] = encode(value.total_hint);
    object["failed_units"] = encode(value.failed_units);
    object["failures"] = encode(value.failures);
    object["abandoned"] = encode(value.abandoned);
    object["schedule_id"] = encode(value.schedule_id);
    return object;
}

Json encode(const WorkerState& value)
{
    Json object = Json::object();
    object["kind"] = encode_name(worker_state_names, value.kind);
    if (value.kind == WorkerStateKind::Parked) object["resume_at"] = encode(value.resume_at);
    return object;
}

Json encode(const Worker& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["campaign_id"] = value.campaign_id;
    object["session_uuid"] = value.session_uuid;
    object["state"] = encode(value.state);
    object["current_unit"] = encode(value.current_unit);
    object["attempts"] = value.attempts;
    object["lease_until"] = value.lease_until;
    object["last_heartbeat"] = value.last_heartbeat;
    object["last_error"] = encode(value.last_error);
    object["injected"] = value.injected;
    object["started"] = value.started;
    object["idle_strikes"] = value.idle_strikes;
    return object;
}

std::filesystem::path campaigns_path(const std::filesystem::path& data_root)
{
    return hb_library::orchestrator_dir(data_root) / "campaigns.json";
}

std::filesystem::path workers_path(const std::filesystem::path& data_root)
{
    return hb_library::orchestrator_dir(data_root) / "workers.json";
}

std::shared_ptr<Spool> load_spool(const std::filesystem::path& data_root)
{
    auto spool = std::make_shared<Spool>();
    // Each file stands alone: a broken campaigns.json does not cost the workers, nor the reverse.
    spool->campaigns.replace(load_json_list<Campaign>(campaigns_path(data_root), area));
    spool->workers.replace(load_json_list<Worker>(workers_path(data_root), area));
    return spool;
}

void save_spool(Spool& spool, const std::filesystem::path& data_root)
{
    save_list(spool.campaigns, campaigns_path(data_root));
    save_list(spool.workers, workers_path(data_root));
}

void reset_interrupted_workers(Spool& spool)
{
    spool.workers.with([](std::vector<Worker>& workers) {
        for (auto& worker : workers) {
            // The agent session of a launching or working worker died with the previous run;
            // everything else (unit, attempts, lease, flags) is kept so that supervision resumes
            // where it stopped.
            if (worker.state.kind == WorkerStateKind::Launching || worker.state.kind == WorkerStateKind::Working)
                worker.state.kind = WorkerStateKind::Pending;
        }
    });
}

} // namespace tbk::spool
