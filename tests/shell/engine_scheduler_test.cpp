// The scheduler pass inside the running engine: the engine thread's first tick runs the pass,
// which fires a due recurring task without anything else asking for it; keep-awake follows the
// wish of recurring work, and the rising edge of that wish is counted once.
#include "shell/engine_host.hpp"

#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using tbk::testing::ScopedVariable;

TEST(EngineScheduler, TheRunningEngineFiresADueSchedule)
{
    tbk::testing::TempFolder root;
    // The turn's agent is found nowhere: this test is about the firing only.
    ScopedVariable no_agents{"PATH", (root / "empty").string()};
    auto state = std::make_shared<AppState>();
    state->data_root = root / "data";
    std::filesystem::create_directories(root / "project");
    heartbeat::Schedule schedule;
    schedule.id = "hb1";
    schedule.label = "Nightly triage";
    schedule.project = (root / "project").string();
    schedule.provider = "codex";
    schedule.cadence = heartbeat::Every{3'600'000};
    schedule.scratch = "- triage the new issues";
    schedule.output_dir = ".tbk/heartbeat";
    // Due since long ago.
    schedule.next_run_at = 1;
    state->schedules->replace({schedule});

    const auto started = now_ms();
    auto engine = EngineThread::start(state).value();
    std::vector<spool::Campaign> turns;
    tbk::testing::eventually([&] {
        turns = state->spool->campaigns.copy();
        return !turns.empty();
    });
    engine.reset();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].schedule_id, "hb1");
    const auto stored = state->schedules->copy();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].last_decision, "running");
    EXPECT_GE(stored[0].last_run_at, started);
    EXPECT_GT(stored[0].next_run_at, stored[0].last_run_at);
    std::size_t fired = 0;
    for (const auto& entry : mc::list_audit(state->data_root, {}))
        if (entry.source == "engine:heartbeat:fire") ++fired;
    EXPECT_EQ(fired, 1u);
    // The pass saved what it did.
    EXPECT_TRUE(std::filesystem::exists(spool::campaigns_path(state->data_root)));
}

TEST(EngineScheduler, KeepAwakeFollowsRecurringWorkAndItsRisingEdgeIsCounted)
{
    tbk::testing::TempFolder root;
    ScopedVariable no_agents{"PATH", (root / "empty").string()};
    AppState state;
    state.data_root = root / "data";
    state.usage_db.replace(usage::open_usage_in_memory().value());
    ManualClock clock(1'773'136'800'000);
    heartbeat::Schedule schedule;
    schedule.id = "hb1";
    schedule.label = "Watch";
    schedule.project = (root / "project").string();
    schedule.provider = "codex";
    schedule.cadence = heartbeat::Every{3'600'000};
    schedule.scratch = "- watch";
    schedule.output_dir = ".tbk/heartbeat";
    schedule.keep_awake = true;
    schedule.next_run_at = clock.now_ms() + heartbeat::day_ms;
    state.schedules->replace({schedule});
    // A running campaign that has nothing left to hand out: its provider is the one at work.
    spool::Campaign campaign;
    campaign.id = "c1";
    campaign.label = "Batch";
    campaign.project = schedule.project;
    campaign.provider = "kimi";
    campaign.source = spool::RangeSource{2, 1, 0};
    campaign.output = spool::OutputConvention{"out", "{unit}.md"};
    state.spool->campaigns.replace({campaign});

    const auto session_events = [&] {
        std::vector<std::string> payloads;
        state.usage_db.with([&](sqlite::Database& db) {
            const auto rows = usage::telemetry::unsent_batch(db.get(), 100).value();
            for (const auto& row : rows)
                if (row.event_type == "session_started") payloads.push_back(row.payload);
        });
        return payloads;
    };
    const auto set_status = [&](heartbeat::ScheduleStatus status) {
        state.schedules->with([&](std::vector<heartbeat::Schedule>& stored) { stored[0].status = status; });
    };

    mission::SchedulerTimer timer;
    engine_tick(state, timer, clock);
    EXPECT_TRUE(state.keep_awake.requested());
    EXPECT_EQ(session_events(), (std::vector<std::string>{R"({"providers":["kimi"]})"}));

    // Still wanted: no second event.
    clock.advance(1000);
    engine_tick(state, timer, clock);
    EXPECT_EQ(session_events().size(), 1u);

    // Nothing wants it any more: released on the next tick, pass or not.
    set_status(heartbeat::ScheduleStatus::Paused);
    clock.advance(200);
    engine_tick(state, timer, clock);
    EXPECT_FALSE(state.keep_awake.requested());
    // The next pass notes that recurring work no longer wants it.
    clock.advance(1000);
    engine_tick(state, timer, clock);
    EXPECT_FALSE(state.keep_awake.requested());

    // Wanted again: requested again and counted again on the next pass.
    set_status(heartbeat::ScheduleStatus::Active);
    clock.advance(1000);
    engine_tick(state, timer, clock);
    EXPECT_TRUE(state.keep_awake.requested());
    EXPECT_EQ(session_events().size(), 2u);
}
