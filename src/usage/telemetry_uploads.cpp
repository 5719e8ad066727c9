#include "usage/telemetry_uploads.hpp"

#include "core/clock.hpp"
#include "core/thread_pool.hpp"
#include "usage/telemetry.hpp"

#include <algorithm>
#include <optional>
#include <pthread.h>
#include <vector>

namespace tbk::usage::telemetry {

namespace {

struct UploadBatch {
    std::vector<OutboxRow> rows;
    std::string install_id;
};

} // namespace

Result<std::int64_t> flush(Guarded<sqlite::Database>& usage_db, const auth::RequestLimits& limits)
{
    auto batch = TRY(usage_db.with([](sqlite::Database& db) -> Result<std::optional<UploadBatch>> {
        if (!db) return fail("usage.db indisponible");
        // An opted-out user's events stay on this machine, also those queued before the opt-out.
        if (!is_enabled(db.get())) return std::optional<UploadBatch>{};
        auto rows = TRY(unsent_batch(db.get(), upload_batch_size));
        auto id = install_id(db.get());
        return UploadBatch{std::move(rows), std::move(id)};
    }));
    if (!batch || batch->rows.empty()) return 0;

    const auto response = TRY(auth::send_authed(auth::Method::Post, "/telemetry/events",
                                                upload_body(batch->rows, batch->install_id), std::nullopt, limits));
    TRY_VOID(auth::check_response(response));

    std::vector<std::int64_t> ids;
    ids.reserve(batch->rows.size());
    for (const auto& row : batch->rows) ids.push_back(row.id);
    TRY_VOID(usage_db.with([&](sqlite::Database& db) -> Result<void> {
        if (!db) return fail("usage.db indisponible");
        return mark_sent(db.get(), ids, now_ms());
    }));
    return static_cast<std::int64_t>(ids.size());
}

bool AutoFlushRule::take(std::int64_t pending, std::int64_t now_ms, bool in_flight)
{
    std::lock_guard lock(m_mutex);
    if (pending <= 0 || in_flight || now_ms < m_paused_until_ms) return false;
    if (now_ms - m_last_ms < interval_ms && pending < batch_threshold) return false;
    m_last_ms = now_ms;
    return true;
}

void AutoFlushRule::note_outcome(bool succeeded, std::int64_t now_ms)
{
    std::lock_guard lock(m_mutex);
    if (succeeded) {
        m_pause_ms = 0;
        m_paused_until_ms = 0;
        return;
    }
    // Without a pause, 20 waiting events would start a new upload of the same rows at every tick
    // while the service is unreachable.
    m_pause_ms = m_pause_ms == 0 ? first_pause_ms : std::min(m_pause_ms * 2, interval_ms);
    m_paused_until_ms = now_ms + m_pause_ms;
}

Uploads::~Uploads()
{
    finish(std::chrono::milliseconds(0));
}

Result<std::int64_t> Uploads::flush_now()
{
    std::lock_guard flight(m_flight);
    m_uploading = true;
    auto result = flush(m_usage_db, {.stop = &m_stop});
    m_uploading = false;
    m_rule.note_outcome(result.has_value(), now_ms());
    return result;
}

void Uploads::flush_in_background()
{
    std::lock_guard lock(m_mutex);
    if (m_closing) return;
    m_requested = true;
    if (!m_thread.joinable()) {
        m_thread = spawn_thread([this] { run_requested(); });
        ::pthread_setname_np(m_thread.native_handle(), "tbk-upload");
    }
    m_changed.notify_all();
}

void Uploads::run_requested()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_requested || m_closing; });
        if (m_closing) return;
        m_requested = false;
        m_working = true;
        lock.unlock();
        (void)flush_now(); // Nobody waits for it: the events stay queued for the next upload.
        lock.lock();
        m_working = false;
        m_changed.notify_all();
    }
}

bool Uploads::in_flight()
{
    if (m_uploading) return true;
    std::lock_guard lock(m_mutex);
    return m_requested || m_working;
}

void Uploads::auto_flush(std::int64_t now_ms)
{
    std::int64_t pending = 0;
    // A usage refresh can hold the lock for seconds; the tick must not wait for it.
    const bool read = m_usage_db.with_if_free([&](sqlite::Database& db) {
        if (db && is_enabled(db.get())) pending = pending_count(db.get());
    });
    if (!read) return;
    if (m_rule.take(pending, now_ms, in_flight())) flush_in_background();
}

void Uploads::finish(std::chrono::milliseconds grace)
{
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, grace, [this] { return !m_requested && !m_working; });
        m_closing = true;
    }
    m_changed.notify_all();
    m_stop.stop();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace tbk::usage::telemetry
