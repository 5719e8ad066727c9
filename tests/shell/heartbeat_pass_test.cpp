// One scheduler pass through the application state on a manual clock: a due schedule fires (the
// turn is appended, the audit line and the page events go out, and the worker stage dispatches
// its worker), and once the fake agent has written its report the turn is recorded and its report
// handed to the project memory.
#include "shell/heartbeat_host.hpp"

#include "heartbeat/units.hpp"
#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace tbk;

namespace {

constexpr std::int64_t pass_midnight = 1'704'067'200'000;

TEST(HeartbeatPass, FiresAtTheSlotThenRecordsAndFeedsTheReport)
{
    tbk::testing::TempFolder root;
    // The turn's agent is found nowhere: its launch fails and nothing runs.
    tbk::testing::ScopedVariable no_agents{"PATH", (root / "empty").string()};
    AppState state;
    state.data_root = root / "data";
    state.spool = std::make_shared<spool::Spool>();
    heartbeat::Schedule schedule;
    schedule.id = "hb1";
    schedule.label = "Daily review";
    schedule.project = (root / "project").string();
    schedule.provider = "codex";
    schedule.cadence = heartbeat::DailyAt{{{9, 0}}};
    schedule.scratch = "- read the logs";
    schedule.output_dir = ".tbk/heartbeat";
    schedule.feed_memory = true;
    schedule.next_run_at = pass_midnight + 9 * heartbeat::hour_ms;
    state.schedules = make_shared_store(std::vector<heartbeat::Schedule>{schedule});
    state.settings.with([](settings::AppSettings& settings) { settings.locale = "fr"; });
    std::filesystem::create_directories(root / "project");

    std::mutex events_mutex;
    std::vector<std::string> events;
    state.events.subscribe([&](const std::string& name, const Json&) {
        const std::lock_guard lock(events_mutex);
        events.push_back(name);
    });

    const settings::McSettings mc;
    ManualClock clock(pass_midnight + 8 * heartbeat::hour_ms);
    heartbeat_host::scheduler_tick(state, mc, clock.now_ms(), clock);
    EXPECT_TRUE(state.spool->campaigns.copy().empty());
    {
        // The pass before the slot only records its decision about the schedule.
        const std::lock_guard lock(events_mutex);
        EXPECT_EQ(events, (std::vector<std::string>{"hb:changed", "orch:changed"}));
        events.clear();
    }

    const auto slot = pass_midnight + 9 * heartbeat::hour_ms;
    clock.set(slot);
    heartbeat_host::scheduler_tick(state, mc, slot, clock);
    const auto turns = state.spool->campaigns.copy();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].schedule_id, "hb1");
    // The prompt follows the application's language.
    EXPECT_TRUE(turns[0].prompt_template.starts_with("Checklist \xC3\xA0 \xC3\xA9valuer :\n- read the logs\n"));
    {
        const std::lock_guard lock(events_mutex);
        // The heartbeat stage's, then dispatch's for the turn's worker.
        EXPECT_EQ(events, (std::vector<std::string>{"mc:audit", "hb:changed", "orch:changed", "mc:audit", "orch:changed"}));
    }
    auto audit = mc::list_audit(state.data_root, {});
    std::erase_if(audit, [](const mc::AuditEntry& entry) { return entry.source != "engine:heartbeat:fire"; });
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].source, "engine:heartbeat:fire");
    EXPECT_EQ(audit[0].action_summary, "[Daily review]");
    EXPECT_EQ(audit[0].decision, "allow");
    EXPECT_EQ(audit[0].ts, slot);
    EXPECT_EQ(state.schedules->copy()[0].next_run_at, slot + heartbeat::day_ms);

    // The fake agent writes its report; the worker stage marks the turn done.
    const spool::Unit unit{std::to_string(slot), std::nullopt, std::nullopt};
    const auto report = spool::unit_output_path(turns[0], unit);
    std::ofstream(report) << "Nothing new.\n";
    state.spool->campaigns.with([](auto& list) { list[0].status = spool::CampaignStatus::Done; });
    clock.advance(60'000);
    heartbeat_host::scheduler_tick(state, mc, clock.now_ms(), clock);
    EXPECT_TRUE(state.spool->campaigns.copy().empty());
    const auto recorded = state.schedules->copy()[0];
    EXPECT_EQ(recorded.last_report_at, slot + 60'000);
    EXPECT_EQ(recorded.last_report_path, report.string());
    EXPECT_EQ(state.memory_feeds.copy(),
              (std::vector<heartbeat::MemoryFeedCall>{{schedule.project, "hb:hb1:" + std::to_string(slot + 60'000),
                                                       "Nothing new.", report.string()}}));
}

TEST(HeartbeatPass, ShortHashIsTheFirstSixBytesOfTheSha256)
{
    AppState state;
    heartbeat_host::AppStageHost host(state);
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(host.short_hash("abc"), "ba7816bf8f01");
}

} // namespace
