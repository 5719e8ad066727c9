// Notifications of changes in a folder tree: entries created, removed or renamed anywhere below
// a root. Here inotify watches each folder of the tree on its own; folders that appear later are
// watched (and listed, for what was created in them before their watch) as they appear, and a
// lost batch of notifications is reported as a change of the whole tree. Depends on core.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tbk::platform {

/// What happened to the entries of one notification.
enum class ChangeKind {
    Created,
    Removed,
    Renamed, ///< The old and the new name both come as paths when both are inside the tree.
    Other,   ///< Content, times or attributes (this stand-in never asks for these).
};

/// One notification of the system.
struct DirectoryChange {
    ChangeKind kind = ChangeKind::Other;
    /// The full paths of the entries: the root as given, the folders below it and the name.
    std::vector<std::filesystem::path> paths;
    /// Notifications were lost: anything in the tree may have changed.
    bool overflow = false;
};

/// Watches one folder tree until destroyed. Thread: create and destroy on any one thread; the
/// handler runs on the watcher's own thread, one notification at a time.
class DirectoryWatcher {
public:
    using Handler = std::function<void(const DirectoryChange&)>;
    /// Given a folder's path relative to the root, whether its content is left unwatched.
    using FolderFilter = std::function<bool(const std::filesystem::path& relative)>;

    /// Starts watching `root` (a link to a folder is followed) and every folder below it that
    /// `skip` lets through (links below the root are not followed). Fails with the OS error text when `root` cannot be watched (missing, not a
    /// folder, no access, no watches left); folders below it that cannot be watched are left out.
    [[nodiscard]] static Result<std::unique_ptr<DirectoryWatcher>> start(const std::filesystem::path& root, Handler handler,
                                                                          FolderFilter skip);

    /// Ends the subscription; returns once the handler no longer runs.
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    struct Impl;

private:
    explicit DirectoryWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace tbk::platform
