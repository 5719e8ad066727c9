// Uploads of the telemetry outbox to the backend service: one flush (the oldest unsent events,
// 200 at most, marked sent once the service took them), at most one upload at a time, the
// engine tick's auto-flush rule with a pause after failed uploads, and the thread that runs the
// uploads nobody waits for (start-up, window close, auto-flush). Depends on core (the backend
// client, the guarded usage.db connection) and usage/telemetry.
#pragma once

#include "core/backend_client.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tbk::usage::telemetry {

/// Uploads the oldest unsent events (at most 200) to "/telemetry/events" and marks them sent;
/// returns how many were sent. Nothing is sent (0) when none wait or telemetry is off: events
/// queued before an opt-out stay held while it lasts. The usage.db lock is taken to read the
/// batch and to mark it, never across the request. The error is the database's or the backend
/// client's text; a failed upload leaves every event unsent. Thread: any; blocks on the request.
Result<std::int64_t> flush(Guarded<sqlite::Database>& usage_db, const auth::RequestLimits& limits = {});

/// When the engine tick starts an upload: as soon as events wait, then at most every 15 minutes
/// while fewer than 20 wait and at every check while 20 or more do; never while an upload is in
/// flight, and not again until a pause after a failed upload has run out (30 s, doubled at each
/// failure in a row, at most 15 minutes). Thread: any.
class AutoFlushRule {
public:
    static constexpr std::int64_t interval_ms = 900'000;
    static constexpr std::int64_t batch_threshold = 20;
    static constexpr std::int64_t first_pause_ms = 30'000;

    /// Whether a check at `now_ms` that sees `pending` unsent events starts an upload; when it
    /// does, `now_ms` becomes the time of the last auto-flush.
    bool take(std::int64_t pending, std::int64_t now_ms, bool in_flight);

    /// An upload ended at `now_ms`: a failure starts or lengthens the pause, a success ends it.
    void note_outcome(bool succeeded, std::int64_t now_ms);

private:
    std::mutex m_mutex;
    std::int64_t m_last_ms = 0; ///< 0 at start: the first check that sees events flushes.
    std::int64_t m_paused_until_ms = 0;
    std::int64_t m_pause_ms = 0;
};

/// The program's uploads. One at a time: a background request while one is in flight is folded
/// into one more upload after it; the command's flush waits for the one in flight. Thread: any.
class Uploads {
public:
    explicit Uploads(Guarded<sqlite::Database>& usage_db) : m_usage_db(usage_db) {}
    /// Ends the upload in flight at once and joins the thread.
    ~Uploads();
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    /// One upload on the calling thread, once the one in flight (if any) has ended: flush().
    Result<std::int64_t> flush_now();

    /// Starts one upload on the uploads' thread and returns at once; its result is dropped.
    void flush_in_background();

    /// The end of every engine tick: reads the number of unsent events without waiting for the
    /// usage.db lock (a tick that finds it held skips the check) and starts a background upload
    /// when the rule says so.
    void auto_flush(std::int64_t now_ms);

    /// Whether an upload runs or is about to.
    bool in_flight();

    /// The end of the program: lets the upload in flight (or asked for) finish for at most
    /// `grace`, then ends it and joins the thread. Later requests are dropped.
    void finish(std::chrono::milliseconds grace);

private:
    void run_requested();

    Guarded<sqlite::Database>& m_usage_db;
    AutoFlushRule m_rule;
    auth::StopSource m_stop;
    /// Held for the whole of one upload.
    std::mutex m_flight;
    std::atomic<bool> m_uploading{false};

    std::mutex m_mutex; ///< Guards the members below.
    std::condition_variable m_changed;
    bool m_requested = false;
    bool m_working = false;
    bool m_closing = false;
    std::thread m_thread;
};

} // namespace tbk::usage::telemetry
