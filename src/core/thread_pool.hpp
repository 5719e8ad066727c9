// Worker threads for the commands that do not run on the main loop: one pool for short tasks
// (kind A) and one for blocking work on files, processes and wsl.exe (kind B), plus the serial
// executor that stands for the main loop where no window runs. Depends on core/panic and core/files
// (the text of a thread that cannot start).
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

/// Starts a plain thread running `body`; a thread that cannot be started stops the program with
/// the panic "failed to spawn thread: " and the system's reason. Thread: any.
std::thread spawn_thread(std::function<void()> body);

/// Something that runs tasks. Thread: any caller.
class Executor {
public:
    virtual ~Executor() = default;
    /// Queues `task`; it runs later on one of the executor's threads.
    virtual void post(Task task) = 0;
};

/// A fixed number of threads taking tasks from one queue in order. The destructor lets queued
/// tasks finish and joins the threads, unless shut_down() came first. Thread: any.
class ThreadPool final : public Executor {
public:
    ThreadPool(std::string name, std::size_t thread_count);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Queues `task`; after shut_down() the task is dropped at once instead.
    void post(Task task) override;

    /// The start of the program's end: drops the queued tasks (their captures are destroyed, so
    /// whoever waits on one learns it will never run) and takes no more, without waiting for the
    /// running ones. Comes before ending their external programs (end_running_processes): a
    /// task that returns because its program ended must not let a queued one start. Thread: any.
    void close();

    /// The end of the program: close(), then lets the running tasks finish and joins the
    /// threads. Later calls and the destructor find nothing left to do. Thread: any but the
    /// pool's own.
    void shut_down();

private:
    void work();
    void stop_and_join(bool drop_queued);

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_queue;
    bool m_stopping = false;
    bool m_dropping = false; ///< close() came: queued and later tasks never run.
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
