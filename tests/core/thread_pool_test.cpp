#include "core/thread_pool.hpp"

#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "support/build_facts.hpp"
#include "support/address_space.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;

TEST(SerialLoop, RunsTasksInOrderOnOneThread)
{
    SerialLoop loop;
    std::vector<int> seen;
    std::thread::id runner;
    for (int index = 0; index < 100; ++index) loop.post([&, index] { seen.push_back(index); });
    loop.post([&] {
        runner = std::this_thread::get_id();
        loop.stop();
    });
    std::thread thread([&] { loop.run(); });
    const auto id = thread.get_id();
    thread.join();
    EXPECT_EQ(runner, id);
    ASSERT_EQ(seen.size(), 100u);
    for (int index = 0; index < 100; ++index) EXPECT_EQ(seen[index], index);
}

TEST(SerialLoop, TasksThatWillNeverRunAreDroppedSoTheirWaitersWakeUp)
{
    SerialLoop loop;
    auto queued = std::make_shared<std::promise<int>>();
    auto late = std::make_shared<std::promise<int>>();
    auto queued_answer = queued->get_future();
    auto late_answer = late->get_future();
    loop.post([&loop] { loop.stop(); });
    loop.post([queued] { queued->set_value(1); });
    queued.reset();
    loop.run();
    loop.post([late] { late->set_value(2); });
    late.reset();
    EXPECT_THROW(queued_answer.get(), std::future_error);
    EXPECT_THROW(late_answer.get(), std::future_error);
}

TEST(ThreadPool, RunsEveryQueuedTaskBeforeItIsDestroyed)
{
    std::atomic<int> done{0};
    {
        ThreadPool pool("test-pool", 3);
        for (int index = 0; index < 500; ++index) pool.post([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 500);
}

namespace {

using tbk::testing::eventually;
using tbk::testing::pid_in;
using tbk::testing::process_gone;

/// The whole end of the program, in this process: a pool job runs a program that would last ten
/// minutes (and started a helper of its own that left its process group but holds its output),
/// another job waits behind it. Returns the failures seen, empty when all went right.
std::string shut_down_while_a_program_runs()
{
    std::string failures;
    tbk::testing::TempFolder folder;
    const auto program_pid = folder / "program.pid";
    const auto helper_pid = folder / "helper.pid";

    ThreadPool pool("test-shutdown", 1);
    auto outcome = std::make_shared<std::promise<Result<ProcessOutput>>>();
    auto program_returned = outcome->get_future();
    pool.post([outcome, program_pid, helper_pid] {
        ProcessSpec spec;
        spec.argv = {"sh", "-c", "setsid sleep 600 & echo $! > \"$2\"; echo $$ > \"$1\"; exec sleep 600", "sh",
                     program_pid.string(), helper_pid.string()};
        outcome->set_value(run_process(spec));
    });
    auto queued = std::make_shared<std::promise<void>>();
    auto queued_ran = queued->get_future();
    pool.post([queued] { queued->set_value(); });
    queued.reset();

    // A program that must not be cut off (a shell reading the user's start-up files) runs beside
    // it and finishes on its own once told to.
    const auto go = folder / "go";
    const auto spared_pid = folder / "spared.pid";
    auto spared_returned = std::async(std::launch::async, [go, spared_pid] {
        ProcessSpec spec;
        spec.argv = {"sh", "-c", "echo $$ > \"$2\"; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo finished", "sh",
                     go.string(), spared_pid.string()};
        spec.end_at_shut_down = false;
        return run_process(spec);
    });

    if (!eventually([&] { return pid_in(program_pid) > 0 && pid_in(helper_pid) > 0 && pid_in(spared_pid) > 0; }))
        return "the programs never started";
    const int program = pid_in(program_pid);

    // The sequence of the program's end, on a thread of its own: the test must be able to tell
    // a call that never returns.
    auto ended = std::async(std::launch::async, [&pool] {
        pool.close();
        end_running_processes();
        pool.shut_down();
    });
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ::kill(program, SIGKILL);
        ::kill(pid_in(helper_pid), SIGKILL);
        std::fprintf(stderr, "shut-down never returned\n");
        std::_Exit(2);
    }

    if (program_returned.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        failures += "the job waiting on the program never returned; ";
    } else if (const auto output = program_returned.get(); !output || !output->ended_at_shut_down) {
        failures += "the program's end was not told; ";
    }
    if (!eventually([&] { return process_gone(program); })) failures += "the program still runs; ";
    try {
        queued_ran.get();
        failures += "a queued job ran; ";
    } catch (const std::future_error&) {
        // Dropped unrun: its waiter learns it.
    }
    if (const auto late = run_process(ProcessSpec{.argv = {"true"}}); late || late.error().text != shutting_down_text)
        failures += "a program started after the end; ";
    bool posted_ran = false;
    pool.post([&posted_ran] { posted_ran = true; });
    if (posted_ran) failures += "a job posted after the end ran; ";

    if (spared_returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready) failures += "a spared program was ended; ";
    std::ofstream(go) << "go";
    if (spared_returned.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        failures += "a spared program never finished; ";
    } else if (const auto output = spared_returned.get(); !output || output->standard_output != "finished\n") {
        failures += "a spared program did not finish on its own; ";
    }

    // The helper left the group on purpose; it is this test's to clean up.
    ::kill(pid_in(helper_pid), SIGKILL);
    return failures;
}

} // namespace

TEST(ShutDown, DropsQueuedJobsEndsRunningProgramsAndReturns)
{
    // The end is for good in a process: it runs in a fresh copy of this test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto failures = shut_down_while_a_program_runs();
            if (!failures.empty()) std::fprintf(stderr, "%s\n", failures.c_str());
            std::exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolDeath, AThreadThatCannotStartStopsTheProgramWithTheReason)
{
    if (tbk::testing::address_sanitizer_on()) GTEST_SKIP() << "the sanitizer's own allocator needs the address space this test takes away";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!tbk::testing::leave_no_room_for_thread_stacks()) std::_Exit(3);
            ThreadPool pool("test-no-room", 2);
        },
        ::testing::ExitedWithCode(panic_exit_status), "failed to spawn thread: \"[^\"]+ \\(os error [0-9]+\\)\"");
}
