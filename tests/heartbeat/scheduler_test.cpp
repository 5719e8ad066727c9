// The worker stage and dispatch over a fake host, with campaigns of numbered units whose output
// files live in a temporary folder: the worker transitions (session gone, lease, idle strikes,
// unit done, parking), the pool and per-campaign session limits, the finish rule, and what
// dispatch writes back, records, launches and saves.
#include "heartbeat/scheduler.hpp"

#include "heartbeat/hb_library.hpp"
#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>

// Inside the scheduler's namespace rather than a using-directive: test files are compiled in
// batches, and its short names (Close, Launch) must not reach the files after this one.
namespace tbk::scheduler {

using spool::WorkerStateKind;

namespace {

constexpr std::int64_t worker_now = 1'773'136'800'000; // 10:00 UTC

struct RecordedAudit {
    std::string worker_id;
    std::string campaign_id;
    std::string source_kind;
    std::string decision;
    std::string reason;
};

/// The agents, screens and sessions are plain members; what the stage and dispatch do is
/// recorded.
class FakeSchedulerHost final : public DispatchHost {
public:
    std::map<std::string, AgentSeen> agent_states() override { return states; }
    bool has_session(const std::string& id) override { return sessions.contains(id); }
    bool has_queued_prompt(const std::string& id) override { return queued.contains(id); }
    std::vector<std::string> screen_lines(const std::string& id) override
    {
        const auto found = screens.find(id);
        return found == screens.end() ? std::vector<std::string>{} : found->second;
    }
    std::vector<std::string> screen_tail(const std::string& id, std::size_t count) override
    {
        auto lines = screen_lines(id);
        if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        return lines;
    }
    bool gave_up(const std::vector<std::string>& lines) override
    {
        return std::find(lines.begin(), lines.end(), "I give up.") != lines.end();
    }
    std::optional<UsageLimitSeen> usage_limit(const std::vector<std::string>&, std::int64_t) override { return limit; }
    void audit_decision(const std::string& worker_id, const spool::Campaign& campaign, std::string_view source_kind,
                        std::string_view decision, const std::string& reason) override
    {
        audits.push_back({worker_id, campaign.id, std::string(source_kind), std::string(decision), reason});
    }
    void close_session(const std::string& id) override { closed.push_back(id); }
    std::string locale() override { return "en"; }
    LaunchRoute route_launch(const spool::Campaign& campaign, const std::optional<Json>&) override
    {
        return reroute_to ? LaunchRoute{*reroute_to, "claude hot → bascule sur " + *reroute_to}
                          : LaunchRoute{campaign.provider, std::nullopt};
    }
    void spawn_agent(const AgentStart& start) override { started.push_back(start); }
    void enqueue_telemetry(std::string_view type, const Json& payload) override
    {
        telemetry.emplace_back(std::string(type), payload);
    }
    std::string short_hash(std::string_view) override { return "abcdef012345"; }
    void emit(std::string_view name) override { events.emplace_back(name); }

    std::map<std::string, AgentSeen> states;
    std::set<std::string> sessions;
    std::set<std::string> queued;
    std::map<std::string, std::vector<std::string>> screens;
    std::optional<UsageLimitSeen> limit;
    std::optional<std::string> reroute_to;
    std::vector<RecordedAudit> audits;
    std::vector<std::string> closed;
    std::vector<AgentStart> started;
    std::vector<std::pair<std::string, Json>> telemetry;
    std::vector<std::string> events;
};

class WorkerStage : public ::testing::Test {
protected:
    /// A running campaign of units "1" to `units`, output "<unit>.md" in the temporary folder.
    spool::Campaign campaign(std::string id, std::uint64_t units, std::uint32_t max_attempts = 1,
                             std::uint8_t priority = 80)
    {
        spool::Campaign made;
        made.id = std::move(id);
        made.label = "Review " + made.id;
        made.project = (root / "project").string();
        made.provider = "claude";
        made.prompt_template = "Do {unit}, write {output}.";
        made.source = spool::RangeSource{1, units, 0};
        made.output = spool::OutputConvention{(root / "out" / made.id).string(), "{unit}.md"};
        made.max_attempts = max_attempts;
        made.priority = priority;
        made.created_at = worker_now - 90'000;
        return made;
    }

    /// A worker of `campaign_id` working `unit` with a live session and a lease.
    spool::Worker working(std::string id, std::string campaign_id, std::string unit)
    {
        spool::Worker worker;
        worker.id = std::move(id);
        worker.campaign_id = std::move(campaign_id);
        worker.session_uuid = "uuid";
        worker.state = {WorkerStateKind::Working, std::nullopt};
        worker.current_unit = std::move(unit);
        worker.lease_until = worker_now + 600'000;
        worker.last_heartbeat = worker_now - 60'000;
        worker.injected = true;
        host.sessions.insert(worker.id);
        return worker;
    }

    void write_output(const spool::Campaign& of, const std::string& unit)
    {
        const auto path = spool::unit_output_path(of, spool::find_unit(of, unit));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "done\n";
    }

    Handover pass(std::int64_t now = worker_now) { return supervise_workers(store, host, settings, now); }

    tbk::testing::TempFolder root;
    spool::Spool store;
    FakeSchedulerHost host;
    WorkerSettings settings;
};

const spool::Worker& worker_named(const Handover& handover, const std::string& id)
{
    const auto found = std::find_if(handover.workers.begin(), handover.workers.end(),
                                    [&](const spool::Worker& worker) { return worker.id == id; });
    EXPECT_NE(found, handover.workers.end()) << id;
    return *found;
}

std::vector<std::string> launched_ids(const Handover& handover)
{
    std::vector<std::string> ids;
    for (const auto& action : handover.actions)
        if (const auto* launch = std::get_if<Launch>(&action)) ids.push_back(launch->worker_id);
    return ids;
}

std::vector<std::string> closed_ids(const Handover& handover)
{
    std::vector<std::string> ids;
    for (const auto& action : handover.actions)
        if (const auto* close = std::get_if<Close>(&action)) ids.push_back(close->session_id);
    return ids;
}

} // namespace

TEST(ParkSpread, IsTheWorkerIdsFnvHashModulo30000)
{
    EXPECT_EQ(park_spread_ms("w1"), 12'853);
    EXPECT_EQ(park_spread_ms("w2"), 19'996);
    EXPECT_EQ(park_spread_ms(""), 16'261);
}

TEST_F(WorkerStage, WorkingAgentRenewsItsLease)
{
    store.campaigns.replace({campaign("c1", 1)});
    auto worker = working("w1", "c1", "1");
    worker.idle_strikes = 2;
    store.workers.replace({worker});
    host.states["w1"] = AgentSeen::Working;
    host.screens["w1"] = {"Reading files", "Thinking"};
    const auto out = pass();
    const auto& seen = worker_named(out, "w1");
    EXPECT_EQ(seen.lease_until, worker_now + lease_ms);
    EXPECT_EQ(seen.last_heartbeat, worker_now);
    EXPECT_EQ(seen.idle_strikes, 0u);
    EXPECT_TRUE(seen.started);
    EXPECT_EQ(seen.last_error, "Reading files | Thinking");
    EXPECT_TRUE(out.actions.empty());
    EXPECT_FALSE(out.changed);
}

TEST_F(WorkerStage, SessionGoneIsRetriedThenFails)
{
    struct GoneCase {
        std::uint32_t attempts_before;
        WorkerStateKind after;
        bool failure_reported;
    };
    for (const auto& c : {GoneCase{0, WorkerStateKind::Working, false}, GoneCase{1, WorkerStateKind::Failed, true}}) {
        SCOPED_TRACE(c.attempts_before);
        store.campaigns.replace({campaign("c1", 1, 1)});
        auto worker = working("w1", "c1", "1");
        worker.attempts = c.attempts_before;
        worker.last_error = "$ claude";
        store.workers.replace({worker});
        host.sessions.clear();
        host.screens["w1"] = {"I give up."};
        const auto out = pass();
        const auto& seen = worker_named(out, "w1");
        EXPECT_EQ(seen.attempts, c.attempts_before + 1);
        // Within the limit the worker waits and takes its unit again in the same pass.
        EXPECT_EQ(seen.state.kind, c.after);
        ASSERT_EQ(out.failures.size(), c.failure_reported ? 1u : 0u);
        if (c.failure_reported) {
            EXPECT_EQ(out.failures[0].reason, "session terminée après 2 essais — dernier écran : $ claude");
            EXPECT_EQ(out.failures[0].kind, spool::FailureKind::AgentGaveUp);
            EXPECT_EQ(out.failures[0].run_ms, 60'000);
            EXPECT_EQ(out.failures[0].attempt, 2u);
            EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1"}));
            // The failed unit ends the campaign as failed.
            EXPECT_EQ(out.finished, (std::vector<FinishedCampaign>{{"c1", spool::CampaignStatus::Failed}}));
        } else {
            EXPECT_EQ(launched_ids(out), (std::vector<std::string>{"w1"}));
        }
        EXPECT_TRUE(out.changed);
    }
}

TEST_F(WorkerStage, IdleAgentStrikesThreeTimesThenRetriesOrFails)
{
    store.campaigns.replace({campaign("c1", 1, 1)});
    store.workers.replace({working("w1", "c1", "1")});
    host.states["w1"] = AgentSeen::Idle;
    host.screens["w1"] = {"> "};

    // Two idle passes only count.
    for (std::uint32_t strike = 1; strike <= 2; ++strike) {
        const auto out = pass();
        EXPECT_EQ(worker_named(out, "w1").idle_strikes, strike);
        EXPECT_TRUE(out.actions.empty());
        store.workers.replace(out.workers);
    }
    // Working again: the strikes are forgotten, no attempt counted.
    host.states["w1"] = AgentSeen::Working;
    auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").idle_strikes, 0u);
    EXPECT_EQ(worker_named(out, "w1").attempts, 0u);
    store.workers.replace(out.workers);

    // Three idle passes: the unit is retried once with a fresh session...
    host.states["w1"] = AgentSeen::Idle;
    for (int strike = 0; strike < 3; ++strike) {
        out = pass();
        store.workers.replace(out.workers);
    }
    EXPECT_EQ(worker_named(out, "w1").attempts, 1u);
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Working);
    EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1"}));
    EXPECT_EQ(launched_ids(out), (std::vector<std::string>{"w1"}));

    // ...and three more fail it, with what was left in the output folder.
    std::filesystem::create_directories(root / "out" / "c1");
    std::ofstream(root / "out" / "c1" / "report-1.md") << "misplaced\n";
    for (int strike = 0; strike < 3; ++strike) {
        out = pass();
        store.workers.replace(out.workers);
    }
    const auto& failed = worker_named(out, "w1");
    EXPECT_EQ(failed.state.kind, WorkerStateKind::Failed);
    EXPECT_FALSE(failed.current_unit.has_value());
    ASSERT_EQ(out.failures.size(), 1u);
    EXPECT_EQ(out.failures[0].kind, spool::FailureKind::OutputMisplaced);
    EXPECT_EQ(out.failures[0].reason, "agent revenu au repos sans écrire la sortie (" +
                                          (root / "out" / "c1" / "1.md").string() + ") — dernier écran : > ");
}

TEST_F(WorkerStage, IdleAgentWithAQueuedPromptIsNotCounted)
{
    store.campaigns.replace({campaign("c1", 1)});
    store.workers.replace({working("w1", "c1", "1")});
    host.states["w1"] = AgentSeen::Idle;
    host.queued.insert("w1");
    const auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").idle_strikes, 0u);
    EXPECT_TRUE(out.actions.empty());
}

TEST_F(WorkerStage, UnitDoneTakesTheNextUnitOrStopsAndClosesTheSession)
{
    auto batch = campaign("c1", 2);
    store.campaigns.replace({batch});
    store.workers.replace({working("w1", "c1", "1")});
    host.states["w1"] = AgentSeen::Idle;
    write_output(batch, "1");
    auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").current_unit, "2");
    EXPECT_EQ(launched_ids(out), (std::vector<std::string>{"w1"}));
    ASSERT_EQ(out.actions.size(), 2u);
    EXPECT_EQ(std::get<Launch>(out.actions[1]).prompt, "Do 2, write " + (root / "out" / "c1" / "2.md").string() + ".");
    EXPECT_TRUE(out.finished.empty());

    store.workers.replace(out.workers);
    write_output(batch, "2");
    out = pass();
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Stopped);
    // The agent has nothing left to do: its session is closed, and the campaign is finished.
    EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1"}));
    EXPECT_TRUE(launched_ids(out).empty());
    EXPECT_EQ(out.finished, (std::vector<FinishedCampaign>{{"c1", spool::CampaignStatus::Done}}));
}

TEST_F(WorkerStage, UsageLimitParksTheWorkerUntilTheResetPlusItsSpread)
{
    struct ParkCase {
        std::optional<UsageLimitSeen> hit;
        std::int64_t base;
        std::string reason;
    };
    const auto reset = worker_now + 4 * 3'600'000 + 300'000; // 14:05 UTC
    for (const auto& c : {ParkCase{UsageLimitSeen{reset, "usage limit", "usage limit reached, resets at 14:05"}, reset,
                                   "usage limit | usage limit reached, resets at 14:05"},
                          ParkCase{UsageLimitSeen{std::nullopt, "quota", "quota exceeded"}, worker_now + park_fallback_ms,
                                   "quota | quota exceeded"},
                          ParkCase{std::nullopt, worker_now + park_fallback_ms, "(motif perdu entre deux ticks)"}}) {
        SCOPED_TRACE(c.reason);
        store.campaigns.replace({campaign("c1", 1)});
        store.workers.replace({working("w1", "c1", "1")});
        host.states["w1"] = AgentSeen::RateLimited;
        host.limit = c.hit;
        host.audits.clear();
        const auto out = pass();
        const auto& parked = worker_named(out, "w1");
        EXPECT_EQ(parked.state.kind, WorkerStateKind::Parked);
        EXPECT_EQ(parked.state.resume_at, c.base + 12'853);
        // The worker keeps its unit and its count.
        EXPECT_EQ(parked.current_unit, "1");
        EXPECT_EQ(parked.attempts, 0u);
        EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1"}));
        ASSERT_EQ(host.audits.size(), 1u);
        EXPECT_EQ(host.audits[0].source_kind, "park");
        EXPECT_EQ(host.audits[0].decision, "ask");
        EXPECT_EQ(host.audits[0].reason, c.reason);
        // A parked worker is alive: its campaign is not finished.
        EXPECT_TRUE(out.finished.empty());
    }
}

TEST_F(WorkerStage, ParkedWorkerResumesOnlyOnceItsTimeHasCome)
{
    store.campaigns.replace({campaign("c1", 2)});
    auto parked = working("w1", "c1", "1");
    parked.state = {WorkerStateKind::Parked, worker_now + 1000};
    host.sessions.clear();
    store.workers.replace({parked});
    auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Parked);
    // It holds no slot: a new worker takes the campaign's next unit meanwhile.
    ASSERT_EQ(out.workers.size(), 2u);
    EXPECT_EQ(out.workers[1].current_unit, "2");
    out = pass(worker_now + 1000);
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Working);
    EXPECT_EQ(worker_named(out, "w1").current_unit, "1");
}

TEST_F(WorkerStage, LeaseRunOutRetriesOrFails)
{
    store.campaigns.replace({campaign("c1", 1, 1)});
    auto stuck = working("w1", "c1", "1");
    stuck.lease_until = worker_now - 1;
    store.workers.replace({stuck});
    host.states["w1"] = AgentSeen::Other;
    auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").attempts, 1u);
    // Pending, then started again at once with a fresh session.
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Working);
    EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1", "w1"}));

    stuck.attempts = 1;
    store.workers.replace({stuck});
    out = pass();
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Failed);
    ASSERT_EQ(out.failures.size(), 1u);
    EXPECT_EQ(out.failures[0].reason, "bloquée (lease dépassé) — dernier écran : (vide)");
    EXPECT_EQ(out.failures[0].kind, spool::FailureKind::AgentStopped);
}

TEST_F(WorkerStage, WorkersOfACampaignThatNoLongerRunsAreStopped)
{
    auto paused = campaign("c1", 1);
    paused.status = spool::CampaignStatus::Paused;
    store.campaigns.replace({paused});
    store.workers.replace({working("w1", "c1", "1")});
    const auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Stopped);
    EXPECT_EQ(closed_ids(out), (std::vector<std::string>{"w1"}));
}

TEST_F(WorkerStage, ThePoolAndEachCampaignsSessionsBoundTheNewWorkers)
{
    struct PoolCase {
        std::uint32_t max_sessions_global;
        std::size_t workers;
    };
    for (const auto& c : {PoolCase{2, 2}, PoolCase{0, 1}, PoolCase{5, 3}}) {
        SCOPED_TRACE(c.max_sessions_global);
        // Three campaigns, the most important last; each allows one session.
        store.campaigns.replace({campaign("low", 3, 1, 10), campaign("mid", 3, 1, 50), campaign("high", 3, 1, 90)});
        store.workers.replace({});
        settings.max_sessions_global = c.max_sessions_global;
        const auto out = pass();
        ASSERT_EQ(out.workers.size(), c.workers);
        std::vector<std::string> order;
        for (const auto& worker : out.workers) order.push_back(worker.campaign_id);
        const std::vector<std::string> by_priority{"high", "mid", "low"};
        EXPECT_EQ(order, std::vector<std::string>(by_priority.begin(), by_priority.begin() + static_cast<std::ptrdiff_t>(c.workers)));
        for (const auto& worker : out.workers) {
            EXPECT_EQ(worker.current_unit, "1");
            EXPECT_TRUE(worker.id.starts_with("w"));
        }
    }
}

TEST_F(WorkerStage, NewWorkerIdsSkipIdsStillStored)
{
    store.campaigns.replace({campaign("c1", 1)});
    // Ids a previous run left behind: the sequence restarts, the new worker must not take one.
    std::vector<spool::Worker> left;
    const auto next = heartbeat::next_sequence_value() + 1;
    for (std::uint64_t index = next; index < next + 40; ++index) {
        spool::Worker stale;
        stale.id = "w" + std::to_string(index);
        stale.campaign_id = "gone";
        stale.state = {WorkerStateKind::Pending, std::nullopt};
        left.push_back(stale);
    }
    store.workers.replace(left);
    const auto out = pass();
    ASSERT_EQ(out.workers.size(), 41u);
    const auto& fresh = out.workers.back();
    EXPECT_EQ(fresh.campaign_id, "c1");
    for (const auto& stale : left) EXPECT_NE(fresh.id, stale.id);
}

TEST_F(WorkerStage, EnginePausedSupervisesButStartsAndFinishesNothing)
{
    auto batch = campaign("c1", 2);
    store.campaigns.replace({batch, campaign("c2", 1)});
    auto waiting = working("w1", "c1", "1");
    waiting.state = {WorkerStateKind::Pending, std::nullopt};
    auto stuck = working("w2", "c1", "2");
    stuck.lease_until = worker_now - 1;
    store.workers.replace({waiting, stuck});
    settings.engine_paused = true;
    const auto out = pass();
    EXPECT_EQ(worker_named(out, "w1").state.kind, WorkerStateKind::Pending);
    EXPECT_EQ(worker_named(out, "w2").state.kind, WorkerStateKind::Pending);
    EXPECT_EQ(out.workers.size(), 2u);
    EXPECT_TRUE(launched_ids(out).empty());
    EXPECT_TRUE(out.finished.empty());
}

TEST(UnitPrompt, ReplacesEveryPlaceholderInOrder)
{
    tbk::testing::TempFolder folder;
    std::ofstream(folder / "brief.md") << "# Units\n\n## Fix login\n  Check {output}.\n";
    spool::Campaign brief;
    brief.id = "c1";
    brief.project = folder.path().string();
    brief.agent = "reviewer";
    brief.source = spool::BriefSource{(folder / "brief.md").string()};
    brief.output = spool::OutputConvention{"out", "{unit}.md", ".part", "ack_or_file", "ack/{unit}.ok", "dec/{unit}.json"};
    brief.prompt_template = "{unit}|{unit_path}|{report}|{ack}|{decisions}|{agent}|{skill}|{brief}";
    const auto out = (folder / "out").string();
    // The brief comes last: a placeholder in it stays as written.
    EXPECT_EQ(render_unit_prompt(brief, "fix-login"),
              "fix-login|" + (folder / "brief.md").string() + "|" + out + "/fix-login.md|" + out + "/ack/fix-login.ok|" +
                  out + "/dec/fix-login.json|reviewer||Check {output}.");
}

TEST(UnitOutputState, TellsAnEmptyFolderFromAMisplacedResult)
{
    tbk::testing::TempFolder folder;
    spool::Campaign batch;
    batch.id = "c1";
    batch.project = folder.path().string();
    batch.source = spool::RangeSource{1, 1, 0};
    batch.output = spool::OutputConvention{"out", "{unit}.md"};
    EXPECT_EQ(unit_output_state(batch, "1"), spool::FailureKind::NoOutput);
    std::filesystem::create_directories(folder / "out");
    EXPECT_EQ(unit_output_state(batch, "1"), spool::FailureKind::NoOutput);
    std::ofstream(folder / "out" / "one.md") << "x";
    EXPECT_EQ(unit_output_state(batch, "1"), spool::FailureKind::OutputMisplaced);
}

class DispatchStep : public WorkerStage {
protected:
    heartbeat::StageStores stores() { return {schedules, store, root / "data"}; }

    Guarded<std::vector<heartbeat::Schedule>> schedules;
    ManualClock clock{worker_now};
};

TEST_F(DispatchStep, WritesBackLiveWorkersOfStoredCampaignsAndSavesOnlyWhenChanged)
{
    store.campaigns.replace({campaign("c1", 3)});
    Handover handover;
    auto live = working("w1", "c1", "1");
    auto done = working("w2", "c1", "2");
    done.state = {WorkerStateKind::Stopped, std::nullopt};
    auto failed = working("w3", "c1", "3");
    failed.state = {WorkerStateKind::Failed, std::nullopt};
    // Its campaign was deleted by a command during the pass.
    auto orphan = working("w4", "gone", "1");
    handover.workers = {live, done, failed, orphan};
    auto moved = stores();
    dispatch(moved, host, handover, clock);
    EXPECT_EQ(store.workers.copy(), (std::vector<spool::Worker>{live}));
    EXPECT_FALSE(std::filesystem::exists(spool::workers_path(root / "data")));
    EXPECT_TRUE(host.events.empty());

    handover.changed = true;
    dispatch(moved, host, handover, clock);
    EXPECT_TRUE(std::filesystem::exists(spool::workers_path(root / "data")));
    EXPECT_EQ(host.events, (std::vector<std::string>{"orch:changed"}));
}

TEST_F(DispatchStep, KeepsOneFailurePerUnitAndFinishesCampaigns)
{
    auto batch = campaign("c1", 2);
    store.campaigns.replace({batch});
    write_output(batch, "1");
    Handover handover;
    const std::string long_reason(1000, 'x');
    handover.failures = {{"c1", "2", "first", worker_now - 10, 5, 1, spool::FailureKind::NoOutput},
                         {"c1", "2", long_reason, worker_now, 7, 2, spool::FailureKind::AgentGaveUp},
                         {"deleted", "1", "lost", worker_now, 0, 1, spool::FailureKind::NoOutput}};
    handover.finished = {{"c1", spool::CampaignStatus::Failed}, {"deleted", spool::CampaignStatus::Done}};
    handover.changed = true;
    auto moved = stores();
    dispatch(moved, host, handover, clock);
    const auto stored = store.campaigns.copy();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, spool::CampaignStatus::Failed);
    EXPECT_EQ(stored[0].failed_units, (std::vector<std::string>{"2"}));
    ASSERT_EQ(stored[0].failures.size(), 1u);
    EXPECT_EQ(stored[0].failures[0].reason, std::string(400, 'x'));
    EXPECT_EQ(stored[0].failures[0].attempt, 2u);
    EXPECT_EQ(stored[0].failures[0].kind, spool::FailureKind::AgentGaveUp);
    ASSERT_EQ(host.telemetry.size(), 1u);
    EXPECT_EQ(host.telemetry[0].first, "campaign_finished");
    EXPECT_EQ(host.telemetry[0].second, (Json{{"provider", "claude"}, {"total", 2}, {"done", 1}, {"failed", 1},
                                              {"duration_ms", 90'000}, {"project", "abcdef012345"}}));
}

TEST_F(DispatchStep, LaunchesWithThePromptFileOrThePromptItself)
{
    auto batch = campaign("c1", 1);
    store.campaigns.replace({batch});
    Handover handover;
    handover.campaigns.emplace("c1", batch);
    handover.actions = {Close{"w1"}, Launch{"w1", "c1", "uuid-1", "Do 1."}, Launch{"w2", "unknown", "uuid-2", "x"}};
    auto moved = stores();
    dispatch(moved, host, handover, clock);
    EXPECT_EQ(host.closed, (std::vector<std::string>{"w1"}));
    // A launch whose campaign the pass did not hand over is dropped.
    ASSERT_EQ(host.started.size(), 1u);
    const auto file = prompt_file_path(root / "data", "w1");
    std::ifstream written(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "Do 1.");
    EXPECT_TRUE(host.started[0].initial_prompt.starts_with("Read the ENTIRE file "));
    EXPECT_NE(host.started[0].initial_prompt.find(file.string()), std::string::npos);
    EXPECT_EQ(host.started[0].session_id, "w1");
    EXPECT_EQ(host.started[0].session_uuid, "uuid-1");
    EXPECT_EQ(host.started[0].provider, "claude");
    ASSERT_EQ(host.audits.size(), 1u);
    EXPECT_EQ(host.audits[0].source_kind, "dispatch");

    // A prompts folder that cannot be made: the agent gets the prompt itself.
    std::filesystem::remove_all(hb_library::orchestrator_dir(root / "data"));
    std::filesystem::create_directories(hb_library::orchestrator_dir(root / "data"));
    std::ofstream(hb_library::orchestrator_dir(root / "data") / "prompts") << "a file in the way";
    host.started.clear();
    dispatch(moved, host, handover, clock);
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].initial_prompt, "Do 1.");
}

TEST_F(DispatchStep, ARerouteIsAuditedBeforeTheLaunchAndDropsTheScheduleOptions)
{
    auto turn = campaign("c1", 1);
    turn.schedule_id = "hb1";
    store.campaigns.replace({turn});
    heartbeat::Schedule schedule;
    schedule.id = "hb1";
    schedule.provider_settings_override = std::map<std::string, Json>{{"model", "opus"}};
    schedules.replace({schedule});
    Handover handover;
    handover.campaigns.emplace("c1", turn);
    handover.actions = {Launch{"w1", "c1", "uuid-1", "Do 1."}};
    auto moved = stores();

    dispatch(moved, host, handover, clock);
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].overrides, (Json{{"model", "opus"}}));

    host.started.clear();
    host.audits.clear();
    host.reroute_to = "codex";
    dispatch(moved, host, handover, clock);
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].provider, "codex");
    EXPECT_FALSE(host.started[0].overrides.has_value());
    ASSERT_EQ(host.audits.size(), 2u);
    EXPECT_EQ(host.audits[0].source_kind, "reroute");
    EXPECT_EQ(host.audits[0].reason, "claude hot → bascule sur codex");
    EXPECT_EQ(host.audits[1].source_kind, "dispatch");
}

TEST(KeepAwakeWanted, ALiveWorkerOrAnActiveScheduleThatAsksForIt)
{
    spool::Spool store;
    Guarded<std::vector<heartbeat::Schedule>> schedules;
    EXPECT_FALSE(keep_awake_wanted(store, schedules));
    heartbeat::Schedule schedule;
    schedule.keep_awake = true;
    schedule.status = heartbeat::ScheduleStatus::Paused;
    schedules.replace({schedule});
    EXPECT_FALSE(keep_awake_wanted(store, schedules));
    schedule.status = heartbeat::ScheduleStatus::Active;
    schedules.replace({schedule});
    EXPECT_TRUE(keep_awake_wanted(store, schedules));
    schedules.replace({});
    spool::Worker worker;
    for (const auto kind : {WorkerStateKind::Pending, WorkerStateKind::Parked, WorkerStateKind::Working,
                            WorkerStateKind::Failed, WorkerStateKind::Stopped}) {
        worker.state = {kind, std::nullopt};
        store.workers.replace({worker});
        EXPECT_EQ(keep_awake_wanted(store, schedules), kind != WorkerStateKind::Failed && kind != WorkerStateKind::Stopped);
    }
}

} // namespace tbk::scheduler
