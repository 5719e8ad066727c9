// Worker threads for the commands that do not run on the main loop: one pool for short tasks
// (kind A) and one for blocking work on files, processes and wsl.exe (kind B), plus the serial
// executor that stands for the main loop where no window runs. Depends on nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbk {

using Task = std::function<void()>;

/// Something that runs tasks. Thread: any caller.
class Executor {
public:
    virtual ~Executor() = default;
    /// Queues `task`; it runs later on one of the executor's threads.
    virtual void post(Task task) = 0;
};

/// A fixed number of threads taking tasks from one queue in order. The destructor lets queued
/// tasks finish and joins the threads. Thread: any.
class ThreadPool final : public Executor {
public:
    ThreadPool(std::string name, std::size_t thread_count);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(Task task) override;

private:
    void work();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

/// The main loop where no window runs: the thread that calls run() takes posted tasks one at a
/// time, in order, until stop(). Thread: post and stop from any thread; run from one.
class SerialLoop final : public Executor {
public:
    void post(Task task) override;
    /// Runs tasks until stop(); returns after the task that was running when stop() came, and
    /// drops the tasks still queued.
    void run();
    void stop();

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_queue;
    bool m_stopping = false;
};

} // namespace tbk
