#include "core/thread_pool.hpp"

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
