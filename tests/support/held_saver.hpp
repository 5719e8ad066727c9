// Holds a FileSaver's thread inside a write of the test's own until release(), so that a test sees
// what a caller did before any write it queued could run, and can queue several changes behind
// the held one.
#pragma once

#include "core/file_saver.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tbk::testing {

class HeldSaver {
public:
    /// Queues the held write as a write of `file` and returns once it runs.
    explicit HeldSaver(FileSaver& saver, const std::filesystem::path& file = "/held-by-the-test")
    {
        // Shared with the write, which may still be waking up when this object goes.
        saver.save(file, [gate = m_gate] {
            std::unique_lock lock(gate->mutex);
            gate->running = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&gate] { return gate->released; });
        });
        std::unique_lock lock(m_gate->mutex);
        m_gate->changed.wait(lock, [this] { return m_gate->running; });
    }
    ~HeldSaver() { release(); }
    HeldSaver(const HeldSaver&) = delete;
    HeldSaver& operator=(const HeldSaver&) = delete;

    /// Lets the held write end; the writes queued behind it follow.
    void release()
    {
        std::lock_guard lock(m_gate->mutex);
        m_gate->released = true;
        m_gate->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
        bool released = false;
    };
    std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
};

} // namespace tbk::testing
