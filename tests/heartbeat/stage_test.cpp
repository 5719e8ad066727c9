// The heartbeat stage on a manual clock with temporary project folders: the decision order, the
// gate, day reset, finished turns, pruning, orphan cancel and the stage's side effects.
#include "heartbeat/stage.hpp"

#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::heartbeat;

namespace {

// 1 January 2024, 00:00 UTC.
constexpr std::int64_t midnight = 1'704'067'200'000;
constexpr std::int64_t today = midnight / day_ms;

Schedule due_schedule(std::string id = "hb1")
{
    Schedule schedule;
    schedule.id = std::move(id);
    schedule.label = "Check";
    schedule.project = "/nonexistent";
    schedule.provider = "claude";
    schedule.cadence = Every{hour_ms};
    schedule.scratch = "- look";
    schedule.output_dir = ".tbk/heartbeat";
    schedule.git_guard = false;
    schedule.day_key = today;
    schedule.next_run_at = midnight + 10 * hour_ms;
    return schedule;
}

FireGate open_gate()
{
    FireGate gate;
    gate.quota_strategy = "rush";
    gate.daily_cap = 24;
    gate.floor_ms = 300'000;
    gate.free_slots = 3;
    return gate;
}

struct DecideCase {
    std::string_view name;
    std::function<void(Schedule&, FireGate&)> setup;
    std::int64_t now;
    std::string text;
    bool slot_moves;
};

class HeartbeatDecide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(HeartbeatDecide, TakesTheFirstRuleThatApplies)
{
    const auto& c = GetParam();
    auto schedule = due_schedule();
    auto gate = open_gate();
    c.setup(schedule, gate);
    const auto before = schedule.next_run_at;
    const auto runs = schedule.runs_today;
    const auto decision = decide(schedule, gate, c.now, today);
    EXPECT_EQ(decision_text(decision), c.text);
    if (c.slot_moves)
        EXPECT_EQ(decision.next_run_at, next_run_at(schedule.cadence, c.now, schedule.active_hours, gate.floor_ms,
                                                    gate.tz_offset_ms));
    else
        EXPECT_EQ(decision.next_run_at, before);
    EXPECT_EQ(decision.runs_today, c.text == "running" ? runs + 1 : runs);
}

constexpr std::int64_t due = midnight + 10 * hour_ms;

INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatDecide,
    ::testing::ValuesIn(std::vector<DecideCase>{
        {"Fires", [](Schedule&, FireGate&) {}, due, "running", true},
        {"NoSlotYetGetsOneAndWaits", [](Schedule& s, FireGate&) { s.next_run_at = 0; }, due, "idle", true},
        {"PausedStaysIdle", [](Schedule& s, FireGate& g) { s.status = ScheduleStatus::Paused; g.engine_paused = true; },
         due, "idle", false},
        {"EnginePausedBeforeNotDue", [](Schedule&, FireGate& g) { g.engine_paused = true; }, due - 1,
         "deferred:engine_paused", false},
        {"NotDue", [](Schedule& s, FireGate&) { s.scratch = ""; }, due - 1, "idle", false},
        {"OutOfWindow", [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{11, 17}; }, due,
         "skipped:out_of_window", true},
        {"WindowEndIsOutside", [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{6, 10}; }, due,
         "skipped:out_of_window", true},
        {"WindowStartIsInside", [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{10, 11}; }, due, "running",
         true},
        {"WrappingWindowLetsMidnightThrough",
         [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{22, 6}; s.next_run_at = midnight; }, midnight,
         "running", true},
        {"WrappingWindowStopsNoon", [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{22, 6}; }, due + 2 * hour_ms,
         "skipped:out_of_window", true},
        {"EqualBoundsNoWindow", [](Schedule& s, FireGate&) { s.active_hours = ActiveHours{9, 9}; }, due, "running", true},
        // Local hour 10 UTC is 08 at -120 minutes: outside 9 to 17.
        {"WindowInLocalTime",
         [](Schedule& s, FireGate& g) { s.active_hours = ActiveHours{9, 17}; g.tz_offset_ms = -2 * hour_ms; }, due,
         "skipped:out_of_window", true},
        {"EmptyScratchBeforeCap",
         [](Schedule& s, FireGate& g) { s.scratch = " \n\t\n"; s.runs_today = 3; g.daily_cap = 3; s.prompt_template = "own"; },
         due, "skipped:empty_scratch", true},
        {"DailyCapBeforeRunning",
         [](Schedule& s, FireGate& g) { s.runs_today = 3; g.daily_cap = 3; g.turn_running = true; }, due,
         "skipped:daily_cap", true},
        {"NoCap", [](Schedule& s, FireGate& g) { s.runs_today = 300; g.daily_cap.reset(); }, due, "running", true},
        {"AlreadyRunningBeforeSlots",
         [](Schedule&, FireGate& g) { g.turn_running = true; g.free_slots = 0; }, due, "deferred:already_running",
         false},
        {"NoFreeSlot", [](Schedule&, FireGate& g) { g.free_slots = 0; }, due, "deferred:no_slot", false},
        {"HumanReserveNeedsTwo", [](Schedule&, FireGate& g) { g.free_slots = 1; g.reserve_slot = true; }, due,
         "deferred:no_slot", false},
        {"HumanReserveWithTwo", [](Schedule&, FireGate& g) { g.free_slots = 2; g.reserve_slot = true; }, due, "running",
         true},
        {"SpreadWaitsForOtherCampaigns",
         [](Schedule&, FireGate& g) { g.quota_strategy = "spread"; g.other_campaign_running = true; }, due,
         "deferred:no_slot", false},
        {"CapitalSpreadIsRush",
         [](Schedule&, FireGate& g) { g.quota_strategy = "Spread"; g.other_campaign_running = true; }, due, "running",
         true},
        {"SpreadWithoutOtherCampaigns", [](Schedule&, FireGate& g) { g.quota_strategy = "spread"; }, due, "running",
         true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeartbeatDecide, ANewUtcDayStartsTheCountAgain)
{
    auto schedule = due_schedule();
    schedule.day_key = today - 1;
    schedule.runs_today = 3;
    auto gate = open_gate();
    gate.daily_cap = 3;
    const auto decision = decide(schedule, gate, due, today);
    EXPECT_EQ(decision_text(decision), "running");
    EXPECT_EQ(decision.runs_today, 1u);
    EXPECT_EQ(schedule.day_key, today);
    // Before 1970 the day rounds down.
    EXPECT_EQ(utc_day(-1), -1);
    EXPECT_EQ(utc_day(day_ms - 1), 0);
}

// A host that records what the stage asks of the program.
class FakeStageHost final : public StageHost {
public:
    std::string locale() override { return locale_value; }
    void close_session(const std::string& id) override { closed.push_back(id); }
    void audit_fire(std::int64_t at_ms, const std::string& project, const std::string& provider,
                    const std::string& action_summary, const std::string& source) override
    {
        audits.push_back(Json{{"ts", at_ms}, {"project", project}, {"provider", provider},
                              {"action_summary", action_summary}, {"source", source}});
    }
    void enqueue_telemetry(std::string_view type, const Json& payload) override
    {
        telemetry.push_back(Json{{"type", type}, {"payload", payload}});
    }
    std::string short_hash(std::string_view text) override { return "hash:" + std::string(text); }
    void feed_memory(const std::string& project, const std::string& session_id, const std::string& content,
                     const std::string& source) override
    {
        feeds.push_back({project, session_id, content, source});
    }
    void emit(std::string_view name) override { events.emplace_back(name); }

    std::string locale_value = "en";
    std::vector<std::string> closed;
    std::vector<Json> audits;
    std::vector<Json> telemetry;
    std::vector<MemoryFeedCall> feeds;
    std::vector<std::string> events;
};

class HeartbeatStage : public ::testing::Test {
protected:
    HeartbeatStage() { project_path = project.path().string(); }

    void run(std::int64_t now)
    {
        clock.set(now);
        StageStores stores{schedules, spool, data.path()};
        run_heartbeat_stage(stores, host, settings, now, clock);
    }

    Schedule schedule(std::string id = "hb1")
    {
        auto out = due_schedule(std::move(id));
        out.project = project_path;
        return out;
    }

    spool::Campaign turn(const Schedule& of, std::int64_t at, spool::CampaignStatus status)
    {
        auto campaign = build_turn_campaign(of, at, "en");
        campaign.status = status;
        return campaign;
    }

    std::vector<Schedule> stored() { return schedules.copy(); }
    std::vector<spool::Campaign> campaigns() { return spool.campaigns.copy(); }

    tbk::testing::TempFolder data;
    tbk::testing::TempFolder project;
    std::string project_path;
    Guarded<std::vector<Schedule>> schedules;
    spool::Spool spool;
    StageSettings settings;
    ManualClock clock;
    FakeStageHost host;
};

TEST_F(HeartbeatStage, FiresAtItsSlotAndRecordsTheReport)
{
    auto first = schedule();
    first.next_run_at = 0;
    first.feed_memory = true;
    schedules.replace({first});

    // Without a slot the schedule gets one and waits for it.
    run(midnight);
    ASSERT_EQ(stored()[0].next_run_at, midnight + hour_ms);
    EXPECT_EQ(stored()[0].last_decision, "idle");
    EXPECT_TRUE(campaigns().empty());
    EXPECT_EQ(host.events, (std::vector<std::string>{"hb:changed", "orch:changed"}));

    host.events.clear();
    run(midnight + hour_ms - 1);
    EXPECT_TRUE(campaigns().empty());
    EXPECT_TRUE(host.events.empty()); // nothing changed, nothing sent

    const auto slot = midnight + hour_ms;
    run(slot);
    auto fired = campaigns();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].schedule_id, "hb1");
    EXPECT_EQ(fired[0].created_at, slot);
    EXPECT_EQ(stored()[0].last_decision, "running");
    EXPECT_EQ(stored()[0].runs_today, 1u);
    EXPECT_EQ(stored()[0].last_run_at, slot);
    EXPECT_EQ(stored()[0].next_run_at, slot + hour_ms);
    ASSERT_EQ(host.audits.size(), 1u);
    EXPECT_EQ(host.audits[0]["source"], "engine:heartbeat:fire");
    EXPECT_EQ(host.audits[0]["action_summary"], "[Check]");
    EXPECT_EQ(host.telemetry.back()["type"], "heartbeat_fired");
    EXPECT_EQ(host.telemetry.back()["payload"],
              (Json{{"provider", "claude"}, {"schedule", "hb1"}, {"project", "hash:" + project_path}}));
    EXPECT_EQ(host.events, (std::vector<std::string>{"hb:changed", "orch:changed"}));
    EXPECT_TRUE(std::filesystem::is_directory(project / ".tbk/heartbeat/report"));
    EXPECT_TRUE(std::filesystem::is_directory(project / ".tbk/heartbeat/ack"));
    EXPECT_TRUE(std::filesystem::is_directory(project / ".tbk/heartbeat/decisions"));
    // Both stores were saved.
    EXPECT_EQ(load_schedules(data.path()), stored());
    EXPECT_EQ(spool::load_spool(data.path())->campaigns.copy(), fired);

    // While the turn runs, its next slot waits.
    run(slot + hour_ms);
    EXPECT_EQ(stored()[0].last_decision, "deferred:already_running");
    EXPECT_EQ(campaigns().size(), 1u);

    // The agent writes its report and the worker stage marks the turn done.
    const auto report = project / (".tbk/heartbeat/report/hb1-" + std::to_string(slot) + ".md");
    std::ofstream(report) << "\n  All clear.\n\n";
    spool.campaigns.with([](auto& list) { list[0].status = spool::CampaignStatus::Done; });
    const auto finish = slot + hour_ms + 5000;
    run(finish);
    EXPECT_EQ(stored()[0].last_report_at, finish);
    EXPECT_EQ(stored()[0].last_report_path, report.string());
    ASSERT_EQ(host.feeds.size(), 1u);
    EXPECT_EQ(host.feeds[0], (MemoryFeedCall{project_path, "hb:hb1:" + std::to_string(finish), "All clear.",
                                             report.string()}));
    // The finished turn is gone, and the slot that waited fires on this same pass.
    fired = campaigns();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].created_at, finish);
    EXPECT_EQ(stored()[0].runs_today, 2u);
}

struct FinishCase {
    std::string_view name;
    bool report;
    bool report_is_folder;
    bool ack;
    bool feed_memory;
    std::string report_text;
    std::string outcome; // "report", "ack" or "none"
    bool fed;
};

class HeartbeatFinish : public HeartbeatStage, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(HeartbeatFinish, RecordsTheOutcomeAndRemovesTheTurn)
{
    const auto& c = GetParam();
    auto owner = schedule();
    owner.feed_memory = c.feed_memory;
    owner.status = ScheduleStatus::Paused; // no new turn in the way
    schedules.replace({owner});
    const auto at = midnight + 3 * hour_ms;
    auto done = turn(owner, at, spool::CampaignStatus::Done);
    spool.campaigns.replace({done});
    spool.workers.replace({spool::Worker{.id = "w1", .campaign_id = done.id}, spool::Worker{.id = "w2", .campaign_id = "x"}});
    ASSERT_TRUE(spool::ensure_output_dirs(done).has_value());
    const spool::Unit unit{std::to_string(at), std::nullopt, std::nullopt};
    const auto report = spool::unit_output_path(done, unit);
    if (c.report) std::ofstream(report, std::ios::binary) << c.report_text;
    if (c.report_is_folder) std::filesystem::create_directory(report);
    if (c.ack) std::ofstream(*spool::unit_ack_path(done, unit)) << "";

    run(at + 1000);
    const auto after = stored()[0];
    EXPECT_EQ(after.last_report_at, c.outcome == "report" ? at + 1000 : 0);
    EXPECT_EQ(after.last_report_path, c.outcome == "report" ? std::optional(report.string()) : std::nullopt);
    EXPECT_EQ(after.last_ack_at, c.outcome == "ack" ? at + 1000 : 0);
    EXPECT_EQ(host.feeds.size(), c.fed ? 1u : 0u);
    const bool ack_sent = std::any_of(host.telemetry.begin(), host.telemetry.end(),
                                      [](const Json& event) { return event["type"] == "heartbeat_ack"; });
    EXPECT_EQ(ack_sent, c.outcome == "ack");
    EXPECT_TRUE(campaigns().empty());
    ASSERT_EQ(spool.workers.copy().size(), 1u);
    EXPECT_EQ(spool.workers.copy()[0].id, "w2");
}

INSTANTIATE_TEST_SUITE_P(Cases, HeartbeatFinish,
                         ::testing::ValuesIn(std::vector<FinishCase>{
                             {"Report", true, false, false, true, "done", "report", true},
                             {"ReportWinsOverAck", true, false, true, true, "done", "report", true},
                             {"ReportNotFedWhenOff", true, false, false, false, "done", "report", false},
                             {"BlankReportNotFed", true, false, false, true, " \n\t", "report", false},
                             {"InvalidUtf8NotFed", true, false, false, true, "ok \xFF", "report", false},
                             {"Ack", false, false, true, true, "", "ack", false},
                             {"ReportFolderIsNoReport", false, true, true, true, "", "ack", false},
                             {"Neither", false, false, false, true, "", "none", false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeartbeatStage, DecisionsMoveSkippedSlotsAndKeepDeferredOnes)
{
    auto skipped = schedule("hb1");
    skipped.scratch = "  ";
    auto deferred_one = schedule("hb2");
    schedules.replace({skipped, deferred_one});
    settings.max_sessions_global = 0; // counts as one
    spool.workers.replace({spool::Worker{.id = "w", .campaign_id = "c", .state = {spool::WorkerStateKind::Working}}});
    run(due);
    EXPECT_EQ(stored()[0].last_decision, "skipped:empty_scratch");
    EXPECT_EQ(stored()[0].next_run_at, due + hour_ms);
    EXPECT_EQ(stored()[1].last_decision, "deferred:no_slot");
    EXPECT_EQ(stored()[1].next_run_at, due);
    // The skipped slot is not tried again on the next pass.
    run(due + 1000);
    EXPECT_EQ(stored()[0].next_run_at, due + hour_ms);
    EXPECT_TRUE(campaigns().empty());
}

TEST_F(HeartbeatStage, TwoDueSchedulesWithOneFreeSlotBothFire)
{
    schedules.replace({schedule("hb1"), schedule("hb2")});
    settings.max_sessions_global = 1;
    run(due);
    const auto fired = campaigns();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_NE(fired[0].id, fired[1].id);
    EXPECT_EQ(fired[0].schedule_id, "hb1");
    EXPECT_EQ(fired[1].schedule_id, "hb2");
}

TEST_F(HeartbeatStage, TurnIdsStillStoredAreNotReused)
{
    schedules.replace({schedule("hb1")});
    // A turn that survived a restart holds the id the sequence gives next.
    auto survivor = turn(schedule("hb1"), midnight, spool::CampaignStatus::Failed);
    survivor.id = "hbc" + std::to_string(next_sequence_value() + 1);
    spool.campaigns.replace({survivor});
    run(due);
    const auto list = campaigns();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].id, survivor.id);
}

TEST_F(HeartbeatStage, AnOutputFolderThatCannotBeCreatedIsLoggedAndTheTurnGoesOn)
{
    auto blocked = schedule();
    std::ofstream(project / "file") << "x";
    blocked.project = (project / "file").string(); // a project folder that became a file
    schedules.replace({blocked});
    ::testing::internal::CaptureStderr();
    run(due);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[heartbeat] dossiers de sortie non cr\xC3\xA9\xC3\xA9s : ")) << err;
    EXPECT_EQ(campaigns().size(), 1u);
    EXPECT_EQ(host.audits.size(), 1u);
}

TEST_F(HeartbeatStage, AProjectFolderThatDisappearedStillFires)
{
    auto gone = schedule();
    gone.project = (project / "gone").string();
    gone.git_guard.reset();
    schedules.replace({gone});
    run(due);
    ASSERT_EQ(campaigns().size(), 1u);
    EXPECT_EQ(campaigns()[0].prompt_template.find("git push"), std::string::npos);
}

TEST_F(HeartbeatStage, OrphanTurnsAreCancelledWithTheirSessions)
{
    auto kept = schedule("hb1");
    kept.status = ScheduleStatus::Paused;
    schedules.replace({kept});
    auto orphan_a = turn(schedule("hb9"), midnight, spool::CampaignStatus::Running);
    auto orphan_b = turn(schedule("hb9"), midnight + 1, spool::CampaignStatus::Done);
    auto own = turn(kept, midnight, spool::CampaignStatus::Running);
    spool.campaigns.replace({orphan_a, own, orphan_b});
    spool.workers.replace({spool::Worker{.id = "w1", .campaign_id = orphan_a.id},
                           spool::Worker{.id = "w2", .campaign_id = own.id},
                           spool::Worker{.id = "w3", .campaign_id = orphan_b.id}});
    run(due);
    ASSERT_EQ(campaigns().size(), 1u);
    EXPECT_EQ(campaigns()[0].id, own.id);
    EXPECT_EQ(host.closed, (std::vector<std::string>{"w1", "w3"}));
    EXPECT_EQ(spool.workers.copy().size(), 1u);
    EXPECT_EQ(host.events, (std::vector<std::string>{"hb:changed", "orch:changed"}));
    EXPECT_EQ(spool::load_spool(data.path())->campaigns.copy(), campaigns());
}

TEST_F(HeartbeatStage, PruningKeepsTheNewestFailedTurns)
{
    auto owner = schedule();
    owner.status = ScheduleStatus::Paused;
    schedules.replace({owner});
    settings.failed_retention = 2;
    std::vector<spool::Campaign> list;
    for (const auto at : {40, 10, 30, 20}) {
        auto failed = turn(owner, midnight + at, spool::CampaignStatus::Running);
        failed.failed_units = {std::to_string(midnight + at)};
        list.push_back(failed);
    }
    auto status_failed = turn(schedule("hb2"), midnight, spool::CampaignStatus::Failed);
    list.push_back(status_failed);
    list.push_back(turn(owner, midnight, spool::CampaignStatus::Running)); // not failed
    spool.campaigns.replace(list);
    spool.workers.replace({spool::Worker{.id = "w1", .campaign_id = list[1].id},
                           spool::Worker{.id = "w2", .campaign_id = list[0].id}});
    EXPECT_TRUE(prune_turn_history(spool, settings));
    std::vector<std::int64_t> left;
    for (const auto& campaign : campaigns()) left.push_back(campaign.created_at - midnight);
    EXPECT_EQ(left, (std::vector<std::int64_t>{40, 30, 0, 0}));
    ASSERT_EQ(spool.workers.copy().size(), 1u);
    EXPECT_EQ(spool.workers.copy()[0].id, "w2");
    EXPECT_FALSE(prune_turn_history(spool, settings));
    settings.failed_retention = 0;
    EXPECT_TRUE(prune_turn_history(spool, settings));
    EXPECT_EQ(campaigns().size(), 1u);
}

TEST_F(HeartbeatStage, DisabledDoesNothing)
{
    schedules.replace({schedule()});
    spool.campaigns.replace({turn(schedule("hb9"), midnight, spool::CampaignStatus::Done)});
    settings.enabled = false;
    run(due);
    EXPECT_EQ(campaigns().size(), 1u);
    EXPECT_EQ(stored()[0].last_decision, "");
    EXPECT_TRUE(host.events.empty());
    EXPECT_FALSE(std::filesystem::exists(schedules_path(data.path())));
}

TEST_F(HeartbeatStage, AnEmptyStoreWritesNothing)
{
    run(due);
    EXPECT_TRUE(host.events.empty());
    EXPECT_FALSE(std::filesystem::exists(schedules_path(data.path())));
}

TEST(HeartbeatGate, CountsBusyWorkersAndRunningCampaigns)
{
    spool::Spool spool;
    StageSettings settings;
    settings.max_sessions_global = 2;
    settings.engine_tick_ms = 400'000;
    settings.default_max_turns_per_day = 0;
    spool.workers.replace({spool::Worker{.id = "a", .state = {spool::WorkerStateKind::Launching}},
                           spool::Worker{.id = "b", .state = {spool::WorkerStateKind::Working}},
                           spool::Worker{.id = "c", .state = {spool::WorkerStateKind::Working}},
                           spool::Worker{.id = "d", .state = {spool::WorkerStateKind::Parked}}});
    auto schedule = due_schedule("hb1");
    spool::Campaign batch;
    batch.id = "c1";
    spool::Campaign other_turn = batch;
    other_turn.schedule_id = "hb2";
    spool::Campaign own_done = batch;
    own_done.schedule_id = "hb1";
    own_done.status = spool::CampaignStatus::Done;
    spool.campaigns.replace({other_turn, own_done});
    auto gate = fire_gate(spool, settings, schedule);
    EXPECT_EQ(gate.free_slots, 0u);
    EXPECT_EQ(gate.daily_cap, std::nullopt);
    EXPECT_EQ(gate.floor_ms, 400'000);
    EXPECT_FALSE(gate.turn_running);
    EXPECT_FALSE(gate.other_campaign_running);
    spool.campaigns.replace({batch, own_done, other_turn});
    spool.campaigns.with([](auto& list) { list[1].status = spool::CampaignStatus::Running; });
    spool.workers.replace({});
    schedule.max_turns_per_day = 5;
    gate = fire_gate(spool, settings, schedule);
    EXPECT_EQ(gate.free_slots, 2u);
    EXPECT_EQ(gate.daily_cap, 5u);
    EXPECT_TRUE(gate.turn_running);
    EXPECT_TRUE(gate.other_campaign_running);
}

} // namespace
