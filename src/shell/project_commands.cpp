#include "shell/project_commands.hpp"

#include "core/clock.hpp"
#include "core/workspace.hpp"
#include "shell/commands.hpp"
#include "shell/recents.hpp"
#include "shell/state.hpp"

#include <filesystem>

namespace tbk::commands {

namespace {

/// Rewrites recents.json from `list`, which the caller holds locked: the file then always holds
/// the list of the last completed change.
Result<Json> save_and_answer(AppState& state, const std::vector<workspace::RecentWorkspace>& list)
{
    // On failure the change stays in memory and reaches the file with the next successful write.
    TRY_VOID(workspace::save_recents(state.data_root, list));
    return encode(list);
}

Result<Json> add_recent_workspace(AppState& state, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    // A WSL folder was checked by the open flow before its first add.
    if (std::holds_alternative<LocalTarget>(target)) {
        std::error_code error;
        if (!std::filesystem::is_directory(path, error)) return fail("Dossier introuvable : " + path);
    }
    workspace::RecentWorkspace entry{path, workspace::display_name(path), now_ms(), std::move(target)};
    return state.recents.with([&](std::vector<workspace::RecentWorkspace>& list) {
        workspace::add_recent(list, std::move(entry));
        return save_and_answer(state, list);
    });
}

Result<Json> list_recent_workspaces(AppState& state, const Args&)
{
    return encode(state.recents.copy());
}

Result<Json> remove_recent_workspace(AppState& state, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    return state.recents.with([&](std::vector<workspace::RecentWorkspace>& list) {
        workspace::remove_recent(list, path, target);
        return save_and_answer(state, list);
    });
}

Result<Json> list_open_projects(AppState& state, const Args&)
{
    return encode(workspace::load_open_projects(state.data_root));
}

Result<Json> save_open_projects(AppState& state, const Args& args)
{
    auto open = TRY(args.required<workspace::OpenProjects>("open"));
    TRY_VOID(workspace::save_open_projects(state.data_root, open));
    return Json(nullptr);
}

} // namespace

void register_project_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"add_recent_workspace", Kind::Sync, add_recent_workspace});
    dispatcher.add({"list_recent_workspaces", Kind::Sync, list_recent_workspaces});
    dispatcher.add({"remove_recent_workspace", Kind::Sync, remove_recent_workspace});
    dispatcher.add({"list_open_projects", Kind::Sync, list_open_projects});
    dispatcher.add({"save_open_projects", Kind::Sync, save_open_projects});
}

} // namespace tbk::commands
