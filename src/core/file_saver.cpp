#include "core/file_saver.hpp"

#include "core/thread_pool.hpp"

#include <cstdio>
#include <exception>
#include <pthread.h>

namespace tbk {

FileSaver::~FileSaver()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void FileSaver::save(const std::filesystem::path& file, Write write)
{
    {
        std::lock_guard lock(m_mutex);
        const auto [waiting, added] = m_waiting.insert_or_assign(file, std::move(write));
        if (added) m_order.push_back(file);
        if (!m_thread.joinable()) {
            m_thread = spawn_thread([this] { run(); });
            ::pthread_setname_np(m_thread.native_handle(), "tbk-saves");
        }
    }
    m_changed.notify_all();
}

void FileSaver::flush()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_order.empty() && !m_writing; });
}

void FileSaver::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_order.empty() || m_closing; });
        // Closing lets everything that waits be written first.
        if (m_order.empty()) return;
        const auto file = std::move(m_order.front());
        m_order.pop_front();
        auto write = std::move(m_waiting.extract(file).mapped());
        m_writing = true;
        lock.unlock();
        try {
            write();
        } catch (const std::exception& error) {
            // A write that fails this way (memory) must not stop the ones after it.
            std::fprintf(stderr, "%s : écriture abandonnée (%s)\n", file.string().c_str(), error.what());
        }
        // The content it held goes before the lock is taken again.
        write = nullptr;
        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

} // namespace tbk
