// The scheduler pass inside the running engine: the engine thread's first tick runs the pass,
// which fires a due recurring task without anything else asking for it.
#include "shell/engine_host.hpp"

#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace tbk;
using namespace std::chrono_literals;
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
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<spool::Campaign> turns;
    while (std::chrono::steady_clock::now() < deadline) {
        turns = state->spool->campaigns.copy();
        if (!turns.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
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
