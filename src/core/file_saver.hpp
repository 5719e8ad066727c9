// Writes of whole state files that their callers must not wait for (the engine thread, the main
// loop): the store is changed in memory at once and its file is written later, on a thread of
// the saver's own, one write at a time. For each file only the latest content waits: content
// handed over while an earlier one still waits replaces it, so a burst of changes costs one or
// two writes and the file ends with the last content handed over. What still waits is written
// before the saver goes, so a normal exit loses nothing. Depends on core/thread_pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tbk {

/// Thread: any.
class FileSaver {
public:
    /// One write of a whole file: it produces the content, writes it and reports its own failure.
    using Write = std::function<void()>;

    FileSaver() = default;
    /// Runs the writes that still wait, then joins the thread.
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    /// Queues `write` as the next content of `file`, in place of a write of that file that has
    /// not started yet, and returns at once. A store calls it under its own lock, right after
    /// the change, so that the writes of its file follow the changes in their order.
    void save(const std::filesystem::path& file, Write write);

    /// Waits until no write waits or runs: what was queued before the call is on disk (or has
    /// failed). For the end of the program and for readers of the files. Not from a write.
    void flush();

private:
    void run();

    std::mutex m_mutex; ///< Guards the members below.
    std::condition_variable m_changed;
    std::deque<std::filesystem::path> m_order; ///< Files that wait, the longest waiting first.
    std::map<std::filesystem::path, Write> m_waiting;
    bool m_writing = false;
    bool m_closing = false;
    std::thread m_thread; ///< Started by the first save.
};

} // namespace tbk
