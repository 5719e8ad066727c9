#include "shell/heartbeat_host.hpp"

#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <array>
#include <fmt/format.h>
#include <sodium.h>

namespace tbk::heartbeat_host {

heartbeat::StageSettings stage_settings(const settings::McSettings& settings)
{
    heartbeat::StageSettings out;
    out.enabled = settings.heartbeat.enabled;
    out.engine_paused = settings.engine_paused;
    out.max_sessions_global = settings.max_sessions_global;
    out.engine_tick_ms = settings.engine_tick_ms;
    out.quota_strategy = settings.quota_strategy;
    out.default_max_turns_per_day = settings.heartbeat.defaultMaxTurnsPerDay;
    out.min_interval_ms = settings.heartbeat.minIntervalMs;
    out.failed_retention = settings.heartbeat.failedRetention;
    out.reserve_slot_for_human = settings.heartbeat.reserveSlotForHuman;
    out.tz_offset_min = settings.heartbeat.tzOffsetMin;
    return out;
}

std::string AppStageHost::locale()
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.locale; });
}

void AppStageHost::close_session(const std::string& id)
{
    m_state.terminals.kill_session(id);
}

void AppStageHost::audit_fire(std::int64_t at_ms, const std::string& project, const std::string& provider,
                              const std::string& action_summary, const std::string& source)
{
    const mc::AuditEntry entry{.ts = at_ms, .agent_id = "", .project = project, .provider = provider,
                               .action_summary = action_summary, .decision = "allow", .source = source,
                               .keystroke_sent = std::nullopt, .signature_id = ""};
    (void)mc::append_audit(m_state.data_root, entry);
    m_state.events.emit("mc:audit", mc::encode(entry));
}

void AppStageHost::enqueue_telemetry(std::string_view type, const Json& payload)
{
    // The outbox's catalogue may refuse the type; the stage goes on either way.
    m_state.usage_db.with([&](sqlite::Database& db) {
        if (db) (void)usage::telemetry::enqueue_event(db.get(), type, payload);
    });
}

std::string AppStageHost::short_hash(std::string_view text)
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out;
    for (std::size_t index = 0; index < 6; ++index) out += fmt::format("{:02x}", digest[index]);
    return out;
}

void AppStageHost::feed_memory(const std::string& project, const std::string& session_id, const std::string& content,
                               const std::string& source)
{
    m_state.memory_db.with([&](sqlite::Database&) {
        m_state.memory_feeds.with([&](std::vector<heartbeat::MemoryFeedCall>& feeds) {
            feeds.push_back({project, session_id, content, source});
        });
    });
}

void AppStageHost::emit(std::string_view name)
{
    m_state.events.emit(name, Json());
}

void scheduler_tick(AppState& state, const settings::McSettings& settings, std::int64_t now_ms, const Clock& clock)
{
    AppStageHost host(state);
    heartbeat::StageStores stores{*state.schedules, *state.spool, state.data_root};
    heartbeat::run_heartbeat_stage(stores, host, stage_settings(settings), now_ms, clock);
}

} // namespace tbk::heartbeat_host
