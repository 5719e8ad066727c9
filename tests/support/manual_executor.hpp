// An executor that only queues: a test sees which jobs were posted to it, then runs them when it
// chooses, on its own thread.
#pragma once

#include "core/thread_pool.hpp"

#include <cstddef>
#include <deque>
#include <utility>

namespace tbk::testing {

/// Runs posted tasks only when told to.
class ManualExecutor final : public Executor {
public:
    void post(Task task) override { m_tasks.push_back(std::move(task)); }
    void run_all()
    {
        while (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
        }
    }
    std::size_t queued() const { return m_tasks.size(); }

private:
    std::deque<Task> m_tasks;
};

} // namespace tbk::testing
