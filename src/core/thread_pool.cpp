#include "core/thread_pool.hpp"

#include "core/files.hpp"
#include "core/panic.hpp"

#include <pthread.h>

namespace tbk {

std::thread spawn_thread(std::function<void()> body)
{
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        panic_with_error("failed to spawn thread", os_error_text(error.code()));
    }
}

ThreadPool::ThreadPool(std::string name, std::size_t thread_count) : m_name(std::move(name))
{
    m_threads.reserve(thread_count);
    for (std::size_t index = 0; index < thread_count; ++index) {
        m_threads.push_back(spawn_thread([this] { work(); }));
        // Names show in debuggers and top; Linux limits them to 15 characters.
        ::pthread_setname_np(m_threads.back().native_handle(), m_name.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool()
{
    stop_and_join(false);
}

void ThreadPool::close()
{
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_dropping = true;
        dropped.swap(m_queue);
    }
    m_ready.notify_all();
    // Destroyed outside the lock: a task's captures may post or reply as they go.
    dropped.clear();
}

void ThreadPool::shut_down()
{
    stop_and_join(true);
}

void ThreadPool::stop_and_join(bool drop_queued)
{
    if (drop_queued) {
        close();
    } else {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_all();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
}

void ThreadPool::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        // After shut_down() nothing runs any more: the task is dropped (outside the lock) at once.
        if (m_dropping) return;
        m_queue.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void ThreadPool::work()
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

void SerialLoop::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        // After stop() nothing runs any more: the task is dropped (outside the lock) at once.
        if (m_stopping) return;
        m_queue.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void SerialLoop::run()
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                // Tasks that will never run are dropped now, so that whoever waits on one of
                // them learns it (a broken promise) instead of waiting forever.
                auto dropped = std::move(m_queue);
                m_queue.clear();
                lock.unlock();
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

void SerialLoop::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
}

} // namespace tbk
