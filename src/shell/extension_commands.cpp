#include "shell/extension_commands.hpp"

#include "core/clock.hpp"
#include "extensions/mcp_servers.hpp"
#include "extensions/vault_link.hpp"
#include "memory/project_memory.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <utility>

namespace tbk::commands {

namespace {

/// Runs `action` on the open projects.db under its lock; a poisoned lock or a registry that
/// start-up could not open is "verrou projects.db indisponible".
template <class Action>
auto with_registry(AppState& state, Action&& action)
{
    return project_memory::with_registry(state.project_registry, std::forward<Action>(action));
}

Result<Json> listed(sqlite3* db, const std::string& project_id)
{
    return encode(TRY(mcp_servers::list_servers(db, project_id)));
}

Result<Json> mcp_list(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    return with_registry(state, [&](sqlite3* db) { return listed(db, record.id); });
}

Result<Json> mcp_upsert(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto input = TRY(args.required<mcp_servers::ServerInput>("input"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    const auto server = TRY(mcp_servers::check_server(input));
    // The token is sealed before the lock is taken: the key file may have to be created.
    const auto token = TRY(mcp_servers::token_change(input.token, *state.secrets));
    const auto now = now_ms();
    return with_registry(state, [&](sqlite3* db) -> Result<Json> {
        TRY_VOID(mcp_servers::write_server(db, record.id, input.id, input.global, server, input.enabled, token, now));
        return listed(db, record.id);
    });
}

Result<Json> mcp_delete(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto id = TRY(args.required<std::int64_t>("id"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    return with_registry(state, [&](sqlite3* db) -> Result<Json> {
        TRY_VOID(mcp_servers::delete_server(db, record.id, id));
        return listed(db, record.id);
    });
}

Result<Json> mcp_set_enabled(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto id = TRY(args.required<std::int64_t>("id"));
    const auto enabled = TRY(args.required<bool>("enabled"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    const auto now = now_ms();
    return with_registry(state, [&](sqlite3* db) -> Result<Json> {
        TRY_VOID(mcp_servers::set_enabled(db, record.id, id, enabled, now));
        return listed(db, record.id);
    });
}

Result<Json> mcp_probe(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto id = TRY(args.required<std::int64_t>("id"));
    // The probe does not register the project: a project never registered has no servers of its own.
    const auto project_id = project_memory::project_id(project);
    const auto target = TRY(with_registry(state, [&](sqlite3* db) { return mcp_servers::read_probe_target(db, project_id, id); }));
    // No lock is held from here on: the request may take the whole time limit.
    std::optional<std::string> token;
    if (target.token) {
        auto opened = state.secrets->unprotect(*target.token);
        if (!opened) return encode(mcp_servers::ProbeResult{false, opened.error().text});
        token = std::move(*opened);
    }
    return encode(mcp_servers::probe(target, token, state.mcp_probe_limit));
}

/// The view of the project's link, read anew.
Result<Json> settings_answer(AppState& state, const ProjectRef& project, const std::string& project_id)
{
    const auto row = TRY(mcp_wiring::load_obsidian_settings(state.project_registry, *state.secrets, project_id));
    return mcp_wiring::settings_view(row, mcp_wiring::vault_detected(project));
}

Result<Json> obsidian_get_settings(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    return settings_answer(state, project, record.id);
}

Result<Json> obsidian_set_settings(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto input = TRY(args.required<mcp_wiring::ObsidianSettingsInput>("input"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    const auto current = TRY(mcp_wiring::load_obsidian_settings(state.project_registry, *state.secrets, record.id));
    TRY_VOID(mcp_wiring::save_obsidian_settings(state.project_registry, *state.secrets, record.id, current, input, now_ms()));
    return settings_answer(state, project, record.id);
}

Result<Json> obsidian_clear_token(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    TRY_VOID(mcp_wiring::clear_obsidian_token(state.project_registry, record.id, now_ms()));
    return settings_answer(state, project, record.id);
}

Result<Json> obsidian_probe(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto record = TRY(project_memory::ensure_project(state.project_registry, project));
    const auto row = TRY(mcp_wiring::load_obsidian_settings(state.project_registry, *state.secrets, record.id));
    return encode(TRY(mcp_wiring::probe_vault(row, state.vault_probe_limit)));
}

} // namespace

bool has_obsidian_connection(AppState& state, const ProjectRef& project)
{
    return mcp_wiring::obsidian_connection(state.project_registry, *state.secrets, project_memory::project_id(project))
        .has_value();
}

void register_extension_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"mcp_list", Kind::Sync, mcp_list});
    dispatcher.add({"mcp_upsert", Kind::Sync, mcp_upsert});
    dispatcher.add({"mcp_delete", Kind::Sync, mcp_delete});
    dispatcher.add({"mcp_set_enabled", Kind::Sync, mcp_set_enabled});
    dispatcher.add({"mcp_probe", Kind::Blocking, mcp_probe});
    dispatcher.add({"obsidian_get_settings", Kind::Sync, obsidian_get_settings});
    dispatcher.add({"obsidian_set_settings", Kind::Sync, obsidian_set_settings});
    dispatcher.add({"obsidian_clear_token", Kind::Sync, obsidian_clear_token});
    dispatcher.add({"obsidian_probe", Kind::Blocking, obsidian_probe});
}

} // namespace tbk::commands
