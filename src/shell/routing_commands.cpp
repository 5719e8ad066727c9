#include "shell/routing_commands.hpp"

#include "core/clock.hpp"
#include "routing/routing.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tbk::commands {

namespace {

std::uint64_t unix_seconds_now()
{
    const auto seconds = now_seconds();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A store poisoned by a holder that left by an exception may hold a half-made value: the
// questions that launch nothing answer these texts rather than a preview built on it.
constexpr std::string_view settings_lock_text = "verrou réglages";
constexpr std::string_view quota_lock_text = "verrou quota";

Result<routing::QuotaStore> copy_quota(AppState& state)
{
    auto quota = state.quota.try_with([](const routing::QuotaStore& store) { return store; });
    if (!quota) return fail(std::string(quota_lock_text));
    return std::move(*quota);
}

/// A tier typed by the page; a text that names no tier counts as none.
std::optional<routing::Tier> requested_tier(const std::optional<std::string>& text)
{
    return text ? routing::parse_tier(*text) : std::nullopt;
}

Json refuge_list(AppState& state, std::string_view project)
{
    Json out = Json::array();
    for (const auto& entry : routing::list_refuges(*state.provider_usage, project)) out.push_back(routing::encode(entry));
    return out;
}

Result<Json> routing_refuges(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    return refuge_list(state, project);
}

Result<Json> routing_set_refuge(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    const auto provider = TRY(args.required<std::string>("provider"));
    const auto excluded = TRY(args.required<bool>("excluded"));
    routing::set_refuge_excluded(*state.provider_usage, state.saves, state.data_root, project, provider, excluded);
    return refuge_list(state, project);
}

Result<Json> routing_note_outcome(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    const auto kind = TRY(args.required<std::string>("kind"));
    auto provider = TRY(args.required<std::string>("provider"));
    auto proposed = TRY(args.optional<std::string>("proposed"));
    auto tier = TRY(args.optional<std::string>("tier"));
    routing::note_outcome(state.routing_outcomes, state.data_root, project, kind, std::move(provider),
                          std::move(proposed), std::move(tier), now_ms());
    return Json(nullptr);
}

Result<Json> routing_outcome_summary(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    return routing::encode(routing::outcome_summary(state.routing_outcomes, project));
}

Result<Json> routing_forget_outcome(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    routing::forget_outcomes(state.routing_outcomes, state.data_root, project);
    return Json(nullptr);
}

Result<Json> routing_pick(AppState& state, const Args& args)
{
    const auto project = TRY(args.optional<std::string>("project"));
    const auto brief = TRY(args.optional<std::string>("brief"));
    const auto tier = TRY(args.optional<std::string>("tier"));
    // One store at a time, each copied whole before anything is computed.
    auto copied = state.settings.try_with([](const settings::AppSettings& app) { return std::pair(app.routing, app.providers); });
    if (!copied) return fail(std::string(settings_lock_text));
    auto& [settings, provider_values] = *copied;
    const auto quota = TRY(copy_quota(state));
    std::vector<std::string> preferred;
    if (project) {
        preferred = routing::outcome_preferences(state.routing_outcomes, *project);
        for (auto& refuge : routing::eligible_refuges(*state.provider_usage, *project, ""))
            if (std::find(preferred.begin(), preferred.end(), refuge) == preferred.end()) preferred.push_back(std::move(refuge));
    }
    const auto picked = routing::pick_route(settings, provider_values, quota, preferred, brief, requested_tier(tier),
                                            unix_seconds_now());
    return picked ? routing::encode(*picked) : Json(nullptr);
}

Result<Json> routing_preview(AppState& state, const Args& args)
{
    const auto provider = TRY(args.required<std::string>("provider"));
    const auto brief = TRY(args.optional<std::string>("brief"));
    const auto tier = TRY(args.optional<std::string>("tier"));
    const auto deferrable = TRY(args.optional<bool>("deferrable")).value_or(false);
    auto copied = state.settings.try_with([&](const settings::AppSettings& app) {
        const auto found = app.providers.find(provider);
        return std::pair(app.routing, found == app.providers.end() ? std::optional<Json>() : std::optional<Json>(found->second));
    });
    if (!copied) return fail(std::string(settings_lock_text));
    auto& [settings, option_values] = *copied;
    const auto quota = TRY(copy_quota(state));
    return routing::encode(routing::preview_route(settings, option_values ? &*option_values : nullptr, quota, provider,
                                                  brief, requested_tier(tier), deferrable, unix_seconds_now()));
}

routing::QuotaSettings quota_settings(AppState& state)
{
    return state.settings.with([](const settings::AppSettings& app) { return app.routing.quota; });
}

Result<Json> routing_quota_gauges(AppState& state, const Args&)
{
    const auto settings = quota_settings(state);
    Json out = Json::array();
    for (const auto& gauge : routing::quota_gauges(state.quota, settings, unix_seconds_now()))
        out.push_back(routing::encode(gauge));
    return out;
}

Result<Json> routing_note_limit_hit(AppState& state, const Args& args)
{
    const auto provider = TRY(args.required<std::string>("provider"));
    const auto settings = quota_settings(state);
    routing::note_limit_hit(state.quota, state.data_root, provider, settings, unix_seconds_now());
    return Json(nullptr);
}

Result<Json> routing_reset_quota(AppState& state, const Args&)
{
    // Emptied in memory even when the file cannot be written: the page is told why.
    const auto saved = state.quota.try_with([&](routing::QuotaStore& quota) {
        quota = routing::QuotaStore{};
        return routing::save_quota_store(quota, state.data_root);
    });
    if (!saved) return fail(std::string(quota_lock_text));
    TRY_VOID(*saved);
    return Json(nullptr);
}

Result<Json> routing_decision(AppState& state, const Args& args)
{
    const auto session_id = TRY(args.required<std::string>("sessionId"));
    auto decision = state.routing_decisions.try_with([&](const std::map<std::string, Json>& decisions) {
        const auto found = decisions.find(session_id);
        return found == decisions.end() ? Json(nullptr) : found->second;
    });
    return decision ? std::move(*decision) : Json(nullptr);
}

Result<Json> routing_decisions(AppState& state, const Args&)
{
    Json out = Json::object();
    state.routing_decisions.try_with([&](const std::map<std::string, Json>& decisions) {
        for (const auto& [session_id, decision] : decisions) out[session_id] = decision;
    });
    return out;
}

} // namespace

void register_routing_commands(Dispatcher& dispatcher)
{
    // The commands that write a store's file run off the main loop; the others only copy stores
    // and compute.
    dispatcher.add({"routing_refuges", Kind::Sync, routing_refuges});
    dispatcher.add({"routing_set_refuge", Kind::Blocking, routing_set_refuge});
    dispatcher.add({"routing_note_outcome", Kind::Blocking, routing_note_outcome});
    dispatcher.add({"routing_outcome_summary", Kind::Sync, routing_outcome_summary});
    dispatcher.add({"routing_forget_outcome", Kind::Blocking, routing_forget_outcome});
    dispatcher.add({"routing_pick", Kind::Sync, routing_pick});
    dispatcher.add({"routing_preview", Kind::Sync, routing_preview});
    dispatcher.add({"routing_quota_gauges", Kind::Sync, routing_quota_gauges});
    dispatcher.add({"routing_note_limit_hit", Kind::Blocking, routing_note_limit_hit});
    dispatcher.add({"routing_reset_quota", Kind::Blocking, routing_reset_quota});
    dispatcher.add({"routing_decision", Kind::Sync, routing_decision});
    dispatcher.add({"routing_decisions", Kind::Sync, routing_decisions});
}

} // namespace tbk::commands
