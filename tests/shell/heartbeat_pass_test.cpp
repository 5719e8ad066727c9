// One scheduler pass through the application state on a manual clock: a due schedule fires (the
// turn is appended, the audit line and the page events go out, and the worker stage dispatches
// its worker), and once the fake agent has written its report the turn is recorded and its report
// stored in the knowledge base.
#include "shell/heartbeat_host.hpp"

#include "heartbeat/units.hpp"
#include "memory/store.hpp"
#include "memory/sqlite_test_support.hpp"
#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace tbk;

namespace {

constexpr std::int64_t pass_midnight = 1'704'067'200'000;

/// Every knowledge-base chunk as "project|session|kind|content|source|start|end", oldest first.
std::vector<std::string> pass_stored_chunks(AppState& state)
{
    return state.memory_db.with([](sqlite::Database& db) {
        return test_support::query_column(
                   db.get(), "SELECT project || '|' || session_id || '|' || segment_kind || '|' || content || '|' || "
                             "source || '|' || source_start || '|' || source_end FROM kb_chunks ORDER BY id")
            .value();
    });
}

/// A daily review due at 9:00 on the first day, in a French-speaking application.
heartbeat::Schedule prepare_daily_review(AppState& state, const std::filesystem::path& root)
{
    state.memory_db.replace(memory::open_in_memory().value());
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
    return schedule;
}

TEST(HeartbeatPass, FiresAtTheSlotThenRecordsAndFeedsTheReport)
{
    tbk::testing::TempFolder root;
    // The turn's agent is found nowhere: its launch fails and nothing runs.
    tbk::testing::ScopedVariable no_agents{"PATH", (root / "empty").string()};
    AppState state;
    const auto schedule = prepare_daily_review(state, root.path());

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
    // The report is one knowledge-base session of its own: one "userMsg" chunk, source offsets 0.
    EXPECT_EQ(pass_stored_chunks(state),
              (std::vector<std::string>{fmt::format("{}|hb:hb1:{}|userMsg|Nothing new.|{}|0|0", schedule.project,
                                                    slot + 60'000, report.string())}));
}

TEST(HeartbeatPass, APageListenerThatFailsLosesNoTurn)
{
    tbk::testing::TempFolder root;
    tbk::testing::ScopedVariable no_agents{"PATH", (root / "empty").string()};
    AppState state;
    prepare_daily_review(state, root.path());
    state.events.subscribe([](const std::string& name, const Json&) {
        if (name == "mc:audit") throw std::runtime_error("page gone");
    });
    const settings::McSettings mc;
    const auto slot = pass_midnight + 9 * heartbeat::hour_ms;
    ManualClock clock(slot);
    heartbeat_host::scheduler_tick(state, mc, slot, clock);
    // The run was counted: the turn it started must be there too.
    EXPECT_EQ(state.schedules->copy()[0].next_run_at, slot + heartbeat::day_ms);
    ASSERT_EQ(state.spool->campaigns.copy().size(), 1u);
}

TEST(HeartbeatPass, ReportsAreStoredAsSessionsOfTheirOwnAndSkippedUnderAPoisonedGuard)
{
    AppState state;
    state.memory_db.replace(memory::open_in_memory().value());
    heartbeat_host::AppStageHost host(state);
    host.feed_memory("/p", "hb:a:1", "First.", "/r1.md");
    host.feed_memory("/p", "hb:a:2", "Second.", "/r2.md");
    EXPECT_EQ(pass_stored_chunks(state), (std::vector<std::string>{"/p|hb:a:1|userMsg|First.|/r1.md|0|0",
                                                                   "/p|hb:a:2|userMsg|Second.|/r2.md|0|0"}));

    EXPECT_THROW(state.memory_db.with([](sqlite::Database&) { throw std::runtime_error("half done"); }),
                 std::runtime_error);
    host.feed_memory("/p", "hb:a:3", "Third.", "/r3.md");
    EXPECT_EQ(pass_stored_chunks(state).size(), 2u);
}

TEST(HeartbeatPass, ShortHashIsTheFirstSixBytesOfTheSha256)
{
    AppState state;
    heartbeat_host::AppStageHost host(state);
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(host.short_hash("abc"), "ba7816bf8f01");
}

} // namespace
