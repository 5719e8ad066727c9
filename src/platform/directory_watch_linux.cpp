#include "platform/directory_watch.hpp"

#include "core/files.hpp"
#include "core/folder_listing.hpp"

#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tbk::platform {

namespace {

// Only what changes a folder's listing: content writes and attribute changes are not asked for.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;

/// The root is followed when it is a link (a project folder opened through a link is that
/// folder); a link found below it is an entry of the tree and never leads out of it.
constexpr std::uint32_t root_watch = watched_events;
constexpr std::uint32_t below_root_watch = watched_events | IN_DONT_FOLLOW;

} // namespace

struct DirectoryWatcher::Impl {
    fs::path root;
    Handler handler;
    FolderFilter skip;
    int inotify_fd = -1;
    int stop_fd = -1;
    /// Each watch's folder, relative to the root (empty for the root itself).
    std::unordered_map<int, fs::path> folders;

    ~Impl()
    {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    fs::path full_path(const fs::path& relative) const { return relative.empty() ? root : root / relative; }

    /// Watches the folder at `relative` and every folder below it, breadth first. Entries found
    /// in them go to `found` when given: they may have appeared before their folder was watched.
    /// Returns the OS error of the first folder when it cannot be watched.
    int watch_tree(const fs::path& relative, std::vector<fs::path>* found)
    {
        std::deque<fs::path> pending{relative};
        bool first = true;
        while (!pending.empty()) {
            const auto folder = std::move(pending.front());
            pending.pop_front();
            const auto path = full_path(folder);
            const int watch = ::inotify_add_watch(inotify_fd, path.c_str(), folder.empty() ? root_watch : below_root_watch);
            if (watch < 0) {
                if (first) return errno;
                continue;
            }
            first = false;
            folders[watch] = folder;
            // Listed after the watch is in place, so that nothing created in between is missed.
            const auto listing = list_folder(path).value_or(std::vector<FolderEntry>{});
            for (const auto& entry : listing) {
                if (found) found->push_back(entry.path);
                // Links below the root are not followed: a link to a folder is an entry, not a folder.
                if (!entry.is_folder()) continue;
                auto below = folder / entry.name();
                if (skip && skip(below)) continue;
                pending.push_back(std::move(below));
            }
        }
        return 0;
    }

    /// Stops watching the folder at `relative` and everything below it (it left the tree or
    /// moved inside it, where it is watched again under its new name).
    void unwatch_tree(const fs::path& relative)
    {
        const auto& prefix = relative.native();
        for (auto it = folders.begin(); it != folders.end();) {
            const auto& folder = it->second.native();
            if (folder == prefix || (folder.starts_with(prefix) && folder.size() > prefix.size() && folder[prefix.size()] == '/')) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    /// Adds the folder `relative` (just created or moved in) and what is already in it.
    void watch_new_folder(const fs::path& relative, DirectoryChange& change)
    {
        if (skip && skip(relative)) return;
        watch_tree(relative, &change.paths);
    }

    void handle_batch(const char* buffer, std::size_t size)
    {
        std::size_t offset = 0;
        while (offset < size) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                // Folders created meanwhile may be unwatched: look again, then tell of the whole tree.
                watch_tree({}, nullptr);
                handler(DirectoryChange{ChangeKind::Other, {}, true});
                continue;
            }
            if (event->mask & IN_IGNORED) {
                folders.erase(event->wd);
                continue;
            }
            const auto folder = folders.find(event->wd);
            if (folder == folders.end() || event->len == 0) continue;
            const fs::path relative = folder->second / event->name;
            const bool is_folder = (event->mask & IN_ISDIR) != 0;

            DirectoryChange change;
            change.paths.push_back(full_path(relative));
            if (event->mask & IN_CREATE) {
                change.kind = ChangeKind::Created;
                if (is_folder) watch_new_folder(relative, change);
            } else if (event->mask & IN_DELETE) {
                change.kind = ChangeKind::Removed;
            } else if (event->mask & IN_MOVED_FROM) {
                change.kind = ChangeKind::Renamed;
                if (is_folder) unwatch_tree(relative);
                // A rename inside the tree comes as two events with one cookie: one notification.
                if (offset < size) {
                    const auto* next = reinterpret_cast<const inotify_event*>(buffer + offset);
                    const auto next_folder = folders.find(next->wd);
                    if ((next->mask & IN_MOVED_TO) && next->cookie == event->cookie && next->len > 0 && next_folder != folders.end()) {
                        offset += sizeof(inotify_event) + next->len;
                        const fs::path new_relative = next_folder->second / next->name;
                        change.paths.push_back(full_path(new_relative));
                        if (next->mask & IN_ISDIR) watch_new_folder(new_relative, change);
                    }
                }
            } else if (event->mask & IN_MOVED_TO) {
                change.kind = ChangeKind::Renamed;
                if (is_folder) watch_new_folder(relative, change);
            } else {
                continue;
            }
            handler(change);
        }
    }

    void run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd watched[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            const auto count = ::read(inotify_fd, buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            handle_batch(buffer, static_cast<std::size_t>(count));
        }
    }
};

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::start(const fs::path& root, Handler handler, FolderFilter skip)
{
    auto impl = std::make_unique<Impl>();
    impl->root = root;
    impl->handler = std::move(handler);
    impl->skip = std::move(skip);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return fail(os_error_text(errno));
    impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop_fd < 0) return fail(os_error_text(errno));
    if (const int error = impl->watch_tree({}, nullptr); error != 0) return fail(os_error_text(error));
    return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(impl)));
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl))
{
    m_thread = std::thread([impl = m_impl.get()] { impl->run(); });
}

DirectoryWatcher::~DirectoryWatcher()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_impl->stop_fd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
}

} // namespace tbk::platform
