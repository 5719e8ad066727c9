#include "shell/telemetry_commands.hpp"

#include "core/text.hpp"
#include "routing/tier_verdict.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <cstdio>

namespace tbk::commands {

namespace {

namespace telemetry = usage::telemetry;

/// Runs `action` on the usage.db connection under its lock.
template <class Action>
Result<Json> with_usage_db(AppState& state, Action&& action)
{
    return state.usage_db.with([&](sqlite::Database& db) -> Result<Json> {
        if (!db) return fail("usage.db indisponible");
        return action(db.get());
    });
}

Result<Json> usage_telemetry_state(AppState& state, const Args&)
{
    return with_usage_db(state, [](sqlite3* db) -> Result<Json> {
        return Json{{"enabled", telemetry::is_enabled(db)},
                    {"pending", telemetry::pending_count(db)},
                    {"noticeShown", telemetry::notice_shown(db)}};
    });
}

Result<Json> usage_telemetry_set_optin(AppState& state, const Args& args)
{
    const bool on = TRY(args.required<bool>("on"));
    return with_usage_db(state, [on](sqlite3* db) -> Result<Json> {
        TRY_VOID(telemetry::set_enabled(db, on));
        return Json(nullptr);
    });
}

Result<Json> usage_telemetry_notice_ack(AppState& state, const Args&)
{
    return with_usage_db(state, [](sqlite3* db) -> Result<Json> {
        TRY_VOID(usage::meta_set(db, telemetry::notice_shown_key, "1"));
        return Json(nullptr);
    });
}

Result<Json> usage_telemetry_purge(AppState& state, const Args&)
{
    return with_usage_db(state, [](sqlite3* db) -> Result<Json> { return Json(TRY(telemetry::purge(db))); });
}

Result<Json> usage_telemetry_flush(AppState& state, const Args&)
{
    return Json(TRY(state.telemetry_uploads.flush_now()));
}

Result<Json> routing_llm_tier(AppState& state, const Args& args)
{
    const auto brief = TRY(args.required<std::string>("brief"));
    const bool asked = state.settings.with([](const settings::AppSettings& settings) { return settings.routing.layers.llm; });
    if (!asked || trim_white_space(brief).empty()) return Json(nullptr);
    const auto install_id = state.usage_db.with([](sqlite::Database& db) -> std::optional<std::string> {
        if (!db) return std::nullopt;
        return telemetry::install_id(db.get());
    });
    if (!install_id) return Json(nullptr);

    // No lock is held while the service thinks: the brief goes as the page sent it.
    const auto outcome = routing::ask_tier_verdict(*install_id, brief);
    if (outcome.diagnostic) std::fprintf(stderr, "%s\n", outcome.diagnostic->c_str());
    return outcome.verdict ? routing::encode(*outcome.verdict) : Json(nullptr);
}

} // namespace

void register_telemetry_commands(Dispatcher& dispatcher)
{
    // Each may wait on the usage.db lock, which a usage refresh holds for seconds; the upload and
    // the verdict wait on the network for up to 30 s.
    dispatcher.add({"usage_telemetry_state", Kind::Blocking, usage_telemetry_state});
    dispatcher.add({"usage_telemetry_set_optin", Kind::Blocking, usage_telemetry_set_optin});
    dispatcher.add({"usage_telemetry_notice_ack", Kind::Blocking, usage_telemetry_notice_ack});
    dispatcher.add({"usage_telemetry_purge", Kind::Blocking, usage_telemetry_purge});
    dispatcher.add({"usage_telemetry_flush", Kind::Blocking, usage_telemetry_flush});
    dispatcher.add({"routing_llm_tier", Kind::Blocking, routing_llm_tier});
}

} // namespace tbk::commands
