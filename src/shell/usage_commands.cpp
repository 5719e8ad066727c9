#include "shell/usage_commands.hpp"

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/units.hpp"
#include "memory/ingest_providers.hpp"
#include "mission/rate_limit.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "terminals/screen.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <string_view>

namespace tbk::commands {

namespace {

namespace pricing = usage::pricing;
namespace collector = usage::collect_subscription;

constexpr std::string_view usage_lock_text = "usage lock";

constexpr std::array<std::string_view, 9> tracked_features{
    "usage_view", "memory", "model_routing", "install_help", "language_switch", "dashboard", "wall", "kb_search", "settings",
};

/// Runs `action` on the usage.db connection under its lock; a poisoned lock is "usage lock".
template <class Action>
Result<Json> on_usage_db(AppState& state, Action&& action)
{
    auto outcome = state.usage_db.try_with([&](sqlite::Database& db) -> Result<Json> {
        if (!db) return fail("usage.db indisponible");
        return action(db.get());
    });
    if (!outcome) return fail(std::string(usage_lock_text));
    return std::move(*outcome);
}

void log_line(std::string_view prefix, std::string_view error)
{
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(error.size()),
                 error.data());
}

/// The price list's body, or why it could not be had.
Result<std::string> download_catalog(const std::string& source)
{
    http::Request request;
    request.url = source;
    request.limit = catalog_fetch_limit;
    request.max_body_bytes = catalog_max_bytes;
    auto response = TRY(http::send(request));
    if (response.status < 200 || response.status > 299)
        return fail(fmt::format("catalog HTTP {} {}", response.status, http::reason_phrase(response.status)));
    return std::move(response.body);
}

Result<Json> report_json(sqlite3* db)
{
    return pricing::encode(TRY(pricing::build_report(db)));
}

Result<Json> usage_refresh(AppState& state, const Args& args)
{
    const auto cwd = TRY(args.optional<std::string>("cwd"));
    const pricing::PricingConfig config = pricing::load_config(state.data_root);

    const Json stale = TRY(on_usage_db(state, [&](sqlite3* db) -> Result<Json> { return pricing::catalog_is_stale(db, config); }));
    if (stale.get<bool>()) {
        // No lock is held while the download waits on the network.
        if (auto body = download_catalog(config.catalog_source); !body)
            log_line("usage catalog fetch (best-effort): ", body.error().text);
        else
            TRY(on_usage_db(state, [&](sqlite3* db) -> Result<Json> {
                if (auto stored = pricing::store_catalog(db, config.catalog_source, *body); !stored)
                    log_line("usage catalog store: ", stored.error().text);
                return Json(nullptr);
            }));
    }

    return on_usage_db(state, [&](sqlite3* db) -> Result<Json> {
        if (cwd)
            if (auto collected = collector::collect(db, *cwd, usage_transcripts(*cwd)); !collected)
                log_line("usage collect_subscription: ", collected.error().text);
        if (auto rolled = rebuild_orch_rollup(db, *state.spool); !rolled)
            log_line("usage collect_orch: ", rolled.error().text);
        pricing::refresh_rate_windows(db, screen_limits(*state.screens, tbk::now_ms()));
        if (auto costed = pricing::rebuild_cost_rollup(db, config); !costed)
            log_line("usage rebuild_cost_rollup: ", costed.error().text);
        return report_json(db);
    });
}

Result<Json> usage_summary(AppState& state, const Args&)
{
    return on_usage_db(state, [](sqlite3* db) { return report_json(db); });
}

Result<Json> usage_pricing_get(AppState& state, const Args&)
{
    return pricing::encode(pricing::load_config(state.data_root));
}

Result<Json> usage_pricing_set(AppState& state, const Args& args)
{
    const auto config = TRY(args.required<pricing::PricingConfig>("cfg"));
    TRY_VOID(pricing::save_config(state.data_root, config));
    return on_usage_db(state, [&](sqlite3* db) -> Result<Json> {
        if (auto costed = pricing::rebuild_cost_rollup(db, config); !costed)
            log_line("usage rebuild_cost_rollup (after set): ", costed.error().text);
        return report_json(db);
    });
}

Result<Json> usage_track(AppState& state, const Args& args)
{
    const auto feature = TRY(args.required<std::string>("feature"));
    const auto action = TRY(args.optional<std::string>("action"));
    if (std::find(tracked_features.begin(), tracked_features.end(), feature) == tracked_features.end()) return Json(nullptr);
    return on_usage_db(state, [&](sqlite3* db) -> Result<Json> {
        Json payload{{"feature", feature}};
        if (action) payload["action"] = *action;
        TRY_VOID(usage::telemetry::enqueue_event(db, "feature_used", payload));
        return Json(nullptr);
    });
}

} // namespace

std::vector<collector::Transcript> usage_transcripts(std::string_view project)
{
    std::vector<collector::Transcript> transcripts;
    for (auto& found : memory::ingest_providers::discover_transcripts(project)) {
        // A Vibe session is a folder; its messages are what it wrote.
        auto file = found.provider == "vibe" ? found.path / "messages.jsonl" : found.path;
        transcripts.push_back({std::move(found.session_id), std::move(file), std::move(found.provider)});
    }
    return transcripts;
}

std::optional<collector::Activity> campaign_activity(spool::Spool& spool, std::int64_t now_ms)
{
    constexpr std::int64_t one_day_ms = 86'400'000;
    std::optional<collector::Activity> activity;
    // Both locks only by trying (the scheduler pass may hold them); never waiting, no order to keep.
    spool.campaigns.try_with_if_free([&](std::vector<spool::Campaign>& campaigns) {
        spool.workers.try_with_if_free([&](std::vector<spool::Worker>& workers) {
            activity.emplace();
            for (const auto& campaign : campaigns) {
                auto& counts = (*activity)[{campaign.project, campaign.provider}];
                for (const auto& worker : workers) {
                    if (worker.campaign_id != campaign.id) continue;
                    ++counts.sessions;
                    if (!worker.started) continue;
                    ++counts.agents_launched;
                    if (worker.last_heartbeat > 0)
                        counts.active_ms += std::clamp<std::int64_t>(now_ms - worker.last_heartbeat, 0, one_day_ms);
                }
                counts.units_done += static_cast<std::int64_t>(spool::campaign_progress(campaign).done);
                counts.units_failed += static_cast<std::int64_t>(campaign.failures.size());
            }
        });
    });
    return activity;
}

Result<void> rebuild_orch_rollup(sqlite3* db, spool::Spool& spool)
{
    const std::int64_t now = tbk::now_ms();
    const auto activity = campaign_activity(spool, now);
    if (!activity) return {};
    return collector::write_orch_rollup(db, *activity, collector::day_key(now));
}

std::vector<pricing::ScreenLimit> screen_limits(const screen::Store& screens, std::int64_t now_ms)
{
    std::vector<pricing::ScreenLimit> limits;
    for (const auto& id : screens.session_ids()) {
        const auto labels = screens.session_labels(id);
        if (!labels) continue;
        const auto hit = rate_limit::detect_usage_limit(screens.lines(id), now_ms);
        limits.push_back({labels->provider, hit.has_value(), hit ? hit->reset_at : std::nullopt});
    }
    return limits;
}

void register_usage_commands(Dispatcher& dispatcher)
{
    // All wait on the usage.db lock, which a refresh holds while it reads transcripts; the
    // refresh also downloads the price list (up to 10 s).
    dispatcher.add({"usage_refresh", Kind::Blocking, usage_refresh});
    dispatcher.add({"usage_summary", Kind::Blocking, usage_summary});
    dispatcher.add({"usage_pricing_get", Kind::Blocking, usage_pricing_get});
    dispatcher.add({"usage_pricing_set", Kind::Blocking, usage_pricing_set});
    dispatcher.add({"usage_track", Kind::Blocking, usage_track});
}

} // namespace tbk::commands
