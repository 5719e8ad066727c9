// Recurring work from a schedule to a recorded report with nobody at the keyboard: the running
// engine fires a due schedule, a worker starts a stand-in agent (a script on a test PATH) in a
// real pseudo terminal with its prompt file, the agent writes the report and falls quiet, the
// campaign finishes, the agent's session is closed and the report is recorded in the schedule.
// A second agent that hits its usage limit gets its worker parked until the reset.
#include "shell/engine_host.hpp"

#include "heartbeat/scheduler.hpp"
#include "memory/sqlite_test_support.hpp"
#include "memory/store.hpp"
#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using tbk::testing::ScopedVariable;
using tbk::testing::eventually;

namespace {

/// Reads the report path out of the prompt file that its instruction names, writes the report,
/// says so and waits quietly.
constexpr const char* reporting_agent =
    "#!/bin/bash\n"
    "for word; do case \"$word\" in 'Read the ENTIRE file '*) instruction=$word;; esac; done\n"
    "prompt_file=$(printf '%s' \"$instruction\" | sed -n 's/^Read the ENTIRE file \\(.*\\) then do exactly.*$/\\1/p')\n"
    "report=$(grep -o '/[^ ]*/report/hb1-[0-9]*\\.md' \"$prompt_file\" | head -n 1)\n"
    "mkdir -p \"$(dirname \"$report\")\"\n"
    "printf '# Report\\nAll quiet.\\n' > \"$report\"\n"
    "printf 'Report written.\\r\\n'\n"
    "exec cat >/dev/null\n";

constexpr const char* limited_agent =
    "#!/bin/bash\n"
    "printf 'Usage limit reached, resets at 14:30\\r\\n'\n"
    "exec cat >/dev/null\n";

class SchedulerRun : public ::testing::Test {
protected:
    SchedulerRun()
    {
        state->data_root = root / "data";
        std::filesystem::create_directories(root / "project");
        std::filesystem::create_directories(root / "bin");
        state->settings.with([](settings::AppSettings& settings) {
            settings.mc.engine_tick_ms = 200;
            settings.routing.enabled = false;
            settings.memory.injectFileEnabled = false;
            settings.memory.wireMcpEnabled = false;
        });
    }

    void install_agent(const char* script)
    {
        std::ofstream(root / "bin" / "codex") << script;
        std::filesystem::permissions(root / "bin" / "codex", std::filesystem::perms::owner_all);
    }

    void add_due_schedule()
    {
        heartbeat::Schedule schedule;
        schedule.id = "hb1";
        schedule.label = "Nightly triage";
        schedule.project = (root / "project").string();
        schedule.provider = "codex";
        schedule.cadence = heartbeat::Every{3'600'000};
        schedule.scratch = "- triage the new issues";
        schedule.output_dir = ".tbk/heartbeat";
        schedule.git_guard = false;
        schedule.feed_memory = true;
        schedule.next_run_at = 1;
        state->schedules->replace({schedule});
    }

    std::vector<mc::AuditEntry> audit_from(std::string_view source)
    {
        std::vector<mc::AuditEntry> found;
        for (auto& entry : mc::list_audit(state->data_root, {}))
            if (entry.source == source) found.push_back(std::move(entry));
        return found;
    }

    tbk::testing::TempFolder root;
    ScopedVariable no_login_shell{"SHELL", ""};
    ScopedVariable path{"PATH", (root / "bin").string() + ":/usr/bin:/bin"};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

} // namespace

TEST_F(SchedulerRun, AScheduleRunsToARecordedReportUnattended)
{
    install_agent(reporting_agent);
    add_due_schedule();
    state->memory_db.replace(memory::open_in_memory().value());
    auto engine = EngineThread::start(state).value();

    // The turn fires and a worker starts the agent in a terminal of the worker's id.
    std::string worker_id;
    ASSERT_TRUE(eventually([&] {
        const auto workers = state->spool->workers.copy();
        if (workers.empty()) return false;
        worker_id = workers[0].id;
        return true;
    }));
    // Its prompt is in the worker's prompt file.
    const auto prompt_file = scheduler::prompt_file_path(state->data_root, worker_id);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(prompt_file); }));

    // The agent writes its report and falls quiet: the worker stops, the campaign finishes and
    // the next pass records the report.
    ASSERT_TRUE(eventually([&] { return state->schedules->copy()[0].last_report_path.has_value(); }));
    const auto schedule = state->schedules->copy()[0];
    EXPECT_TRUE(schedule.last_report_path->starts_with((root / "project" / ".tbk" / "heartbeat" / "report").string()));
    EXPECT_GT(schedule.last_report_at, 0);
    EXPECT_TRUE(eventually([&] { return state->spool->campaigns.copy().empty() && state->spool->workers.copy().empty(); }));
    // Nothing is left running, and nothing keeps the machine awake any more.
    EXPECT_FALSE(state->terminals.has_session(worker_id));
    EXPECT_TRUE(eventually([&] { return !state->keep_awake.requested(); }));
    engine.reset();

    const auto reports = state->memory_db.with([](sqlite::Database& db) {
        return test_support::query_column(db.get(), "SELECT content FROM kb_chunks WHERE session_id LIKE 'hb:hb1:%'").value();
    });
    EXPECT_EQ(reports, (std::vector<std::string>{"# Report\nAll quiet."}));
    EXPECT_EQ(audit_from("engine:heartbeat:fire").size(), 1u);
    const auto dispatched = audit_from("engine:dispatch");
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].agent_id, worker_id);
    EXPECT_EQ(dispatched[0].action_summary, "[Nightly triage]");
}

TEST_F(SchedulerRun, AnAgentAtItsUsageLimitGetsItsWorkerParked)
{
    install_agent(limited_agent);
    add_due_schedule();
    auto engine = EngineThread::start(state).value();

    std::optional<spool::Worker> parked;
    ASSERT_TRUE(eventually([&] {
        for (const auto& worker : state->spool->workers.copy())
            if (worker.state.kind == spool::WorkerStateKind::Parked) parked = worker;
        return parked.has_value();
    }));
    const auto parks = audit_from("engine:park");
    ASSERT_EQ(parks.size(), 1u);
    EXPECT_EQ(parks[0].agent_id, parked->id);
    EXPECT_EQ(parks[0].decision, "ask");
    EXPECT_NE(parks[0].action_summary.find("usage limit"), std::string::npos) << parks[0].action_summary;
    // Parked until the reset time (14:30 UTC, today or tomorrow) plus the worker's spread.
    ASSERT_TRUE(parked->state.resume_at.has_value());
    const auto spread = scheduler::park_spread_ms(parked->id);
    EXPECT_EQ((*parked->state.resume_at - spread) % 86'400'000, (14 * 60 + 30) * 60'000);
    EXPECT_GT(*parked->state.resume_at, now_ms());
    // The agent's session is closed; the worker keeps its unit for when it resumes.
    EXPECT_TRUE(eventually([&] { return !state->terminals.has_session(parked->id); }));
    EXPECT_TRUE(parked->current_unit.has_value());
    engine.reset();
}
