#include "shell/file_commands.hpp"

#include "core/target.hpp"
#include "core/workspace.hpp"
#include "platform/directory_watch.hpp"
#include "platform/wsl.hpp"
#include "shell/commands.hpp"
#include "shell/file_search.hpp"
#include "shell/state.hpp"
#include "shell/workspace_files.hpp"
#include "shell/workspace_watch.hpp"

#include <filesystem>

namespace tbk::commands {

namespace {

using workspace_files::FileEntry;

Json encode_entries(const std::vector<FileEntry>& entries)
{
    Json array = Json::array();
    for (const auto& entry : entries) array.push_back(workspace_files::encode(entry));
    return array;
}

Result<Json> read_dir(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    auto entries = TRY(workspace_files::read_dir(workspace::host_path(target, path)));
    if (const auto* wsl = std::get_if<WslTarget>(&target)) {
        for (auto& entry : entries) entry.path = workspace::linux_path_in_distro(wsl->distro, entry.path);
    }
    return encode_entries(entries);
}

Result<Json> read_file(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target"));
    return Json(TRY(workspace_files::read_text(workspace::host_path(target.value_or(Target{}), path))));
}

Result<Json> read_file_data_url(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target"));
    return Json(TRY(workspace_files::read_data_url(workspace::host_path(target.value_or(Target{}), path))));
}

Result<Json> write_file(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto content = TRY(args.required<std::string>("content"));
    auto target = TRY(args.optional<Target>("target"));
    TRY_VOID(workspace_files::write_text(workspace::host_path(target.value_or(Target{}), path), content));
    return Json(nullptr);
}

Result<Json> create_file(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target"));
    TRY_VOID(workspace_files::create_file(workspace::host_path(target.value_or(Target{}), path)));
    return Json(nullptr);
}

Result<Json> create_dir(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target"));
    TRY_VOID(workspace_files::create_dir(workspace::host_path(target.value_or(Target{}), path)));
    return Json(nullptr);
}

Result<Json> rename_path(AppState&, const Args& args)
{
    auto from = TRY(args.required<std::string>("from"));
    auto to = TRY(args.required<std::string>("to"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    TRY_VOID(workspace_files::rename_path(workspace::host_path(target, from), workspace::host_path(target, to)));
    return Json(nullptr);
}

Result<Json> trash_path(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target"));
    TRY_VOID(workspace_files::trash_path(workspace::host_path(target.value_or(Target{}), path)));
    return Json(nullptr);
}

Result<Json> reveal_in_explorer(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    TRY_VOID(workspace_files::reveal(path));
    return Json(nullptr);
}

Result<Json> open_external(AppState&, const Args& args)
{
    auto url = TRY(args.required<std::string>("url"));
    TRY_VOID(workspace_files::open_external(url));
    return Json(nullptr);
}

Result<Json> search_files(AppState&, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto query = TRY(args.required<std::string>("query"));
    auto max_results = TRY(args.optional<std::uint64_t>("maxResults"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    const auto limit = file_search::result_limit(max_results);
    const auto* wsl_target = std::get_if<WslTarget>(&target);
    if (!wsl_target) return encode_entries(file_search::walk(path, query, limit));

    if (auto found = wsl::find_in_distro(wsl_target->distro, path, query)) return encode_entries(file_search::entries_from_found(*found, limit));
    // The distribution could not search itself: walk its share instead.
    auto entries = file_search::walk(workspace::host_path(target, path), query, limit);
    for (auto& entry : entries) entry.path = workspace::linux_path_in_distro(wsl_target->distro, entry.path);
    return encode_entries(entries);
}

Result<Json> watch_workspace(AppState& state, const Args& args)
{
    auto path = TRY(args.required<std::string>("path"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    if (std::holds_alternative<WslTarget>(target)) {
        // Projects inside a distribution are not watched; the previous watch ends all the same.
        state.workspace_watcher.with([](auto& slot) { slot.reset(); });
        return Json(nullptr);
    }
    const std::filesystem::path root(path);
    EventSink& events = state.events;
    auto watcher = TRY(platform::DirectoryWatcher::start(
        root,
        [&events, root](const platform::DirectoryChange& change) {
            auto folders = workspace_watch::changed_folders(root, change);
            if (!folders.empty()) events.emit("fs:changed", Json(std::move(folders)));
        },
        [](const std::filesystem::path& relative) { return workspace_watch::has_ignored_component(relative); }));
    // The old watch ends before the slot is released, so that two watches never report at once.
    state.workspace_watcher.with([&](auto& slot) { slot = std::move(watcher); });
    return Json(nullptr);
}

Result<Json> unwatch_workspace(AppState& state, const Args&)
{
    state.workspace_watcher.with([](auto& slot) { slot.reset(); });
    return Json(nullptr);
}

} // namespace

void register_file_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"read_dir", Kind::Sync, read_dir});
    dispatcher.add({"read_file", Kind::Sync, read_file});
    dispatcher.add({"read_file_data_url", Kind::Sync, read_file_data_url});
    dispatcher.add({"write_file", Kind::Sync, write_file});
    dispatcher.add({"create_file", Kind::Sync, create_file});
    dispatcher.add({"create_dir", Kind::Sync, create_dir});
    dispatcher.add({"rename_path", Kind::Sync, rename_path});
    dispatcher.add({"trash_path", Kind::Sync, trash_path});
    dispatcher.add({"reveal_in_explorer", Kind::Sync, reveal_in_explorer});
    dispatcher.add({"open_external", Kind::Sync, open_external});
    dispatcher.add({"search_files", Kind::Blocking, search_files});
    dispatcher.add({"watch_workspace", Kind::Sync, watch_workspace});
    dispatcher.add({"unwatch_workspace", Kind::Sync, unwatch_workspace});
}

} // namespace tbk::commands
