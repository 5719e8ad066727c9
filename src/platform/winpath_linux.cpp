// The configured PATH on this system is the user's shell's: profile scripts, start-up files and
// installers add their folders there, and a program started from the desktop never saw them.
#include "platform/winpath.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tbk::winpath {

namespace {

std::string environment_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool is_executable_file(const std::filesystem::path& candidate)
{
    struct stat status {};
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

/// Where a user-level install of agy puts its program: the data folder's agy/bin/agy.
std::optional<std::filesystem::path> agy_in_data_folder()
{
    std::filesystem::path data;
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && value[0] == '/') {
        data = value;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return data / "agy" / "bin" / "agy";
}

/// Marks the PATH in the login shell's output: profile scripts may print their own lines.
constexpr std::string_view path_marker = "<<tbk-path>>";

} // namespace

struct PathRefresher::Cache {
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;           ///< The first read began.
    bool reading = false;           ///< A read runs now.
    bool waited_out = false;        ///< A call waited the whole limit for the running read: later calls no longer wait for it.
    std::int64_t read_began_ms = 0; ///< When the last read began, by the refresher's clock.
    std::uint64_t reads_done = 0;
    std::optional<std::string> value;
};

void PathRefresher::launch_read(const std::shared_ptr<Cache>& cache, const ConfiguredPathReader& reader)
{
    auto publish = [cache, reader] {
        auto value = reader();
        std::lock_guard lock(cache->mutex);
        cache->value = std::move(value);
        cache->reading = false;
        ++cache->reads_done;
        cache->ready.notify_all();
    };
    try {
        // Detached: the program may end while a slow shell is still being read.
        std::thread(publish).detach();
    } catch (const std::system_error&) {
        publish();
    }
}

PathRefresher::PathRefresher(ConfiguredPathReader reader, std::chrono::milliseconds wait_limit, const Clock& clock)
    : m_reader(std::move(reader)), m_wait_limit(wait_limit), m_clock(clock), m_cache(std::make_shared<Cache>())
{
}

void PathRefresher::warm_up()
{
    {
        std::lock_guard lock(m_cache->mutex);
        if (m_cache->started) return;
        m_cache->started = true;
        m_cache->reading = true;
        m_cache->read_began_ms = m_clock.now_ms();
    }
    launch_read(m_cache, m_reader);
}

std::string PathRefresher::configured_path()
{
    warm_up();
    std::unique_lock lock(m_cache->mutex);
    if (!m_cache->waited_out &&
        !m_cache->ready.wait_for(lock, m_wait_limit, [&] { return m_cache->value.has_value(); }))
        m_cache->waited_out = true;
    return m_cache->value.value_or("");
}

bool PathRefresher::read_again_if_due()
{
    warm_up();
    std::unique_lock lock(m_cache->mutex);
    const auto reads_before = m_cache->reads_done;
    if (!m_cache->reading) {
        const auto now = m_clock.now_ms();
        // A clock set back counts as time gone by: the throttle must not stop reads for good.
        const auto since_last = now - m_cache->read_began_ms;
        if (since_last >= 0 && since_last < reread_interval.count()) return false;
        m_cache->reading = true;
        m_cache->waited_out = false;
        m_cache->read_began_ms = now;
        lock.unlock();
        launch_read(m_cache, m_reader);
        lock.lock();
    } else if (m_cache->waited_out) {
        // The running read already kept a caller waiting the whole limit.
        return false;
    }
    if (m_cache->ready.wait_for(lock, m_wait_limit, [&] { return m_cache->reads_done > reads_before; })) return true;
    m_cache->waited_out = true;
    return false;
}

std::optional<std::string> PathRefresher::refreshed_path()
{
    const auto configured = configured_path();
    return merge_path_lists(environment_text("PATH"), configured, "", posix_style);
}

std::optional<std::filesystem::path> PathRefresher::find_program(std::string_view name)
{
    if (auto found = look_up(name)) return found;
    // Installed since the last read, perhaps: the shell's PATH may have grown.
    if (!read_again_if_due()) return std::nullopt;
    return look_up(name);
}

std::optional<std::filesystem::path> PathRefresher::look_up(std::string_view name)
{
    const auto search_path = refreshed_path().value_or(environment_text("PATH"));
    // Programs here carry no extension: PATHEXT has no meaning on this system.
    if (auto found = find_on_search_path(name, search_path, {}, posix_style, is_executable_file)) return found;
    if (name == "agy") {
        if (auto candidate = agy_in_data_folder(); candidate && is_executable_file(*candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

std::string read_shell_path(const std::string& shell, const char* options)
{
    ProcessSpec spec;
    spec.argv = {shell, options,
                 std::string("printf '%s%s%s' '") + std::string(path_marker) + "' \"$PATH\" '" + std::string(path_marker) + "'"};
    // An interactive shell looks for a terminal to take over: in a session of its own it finds none.
    spec.new_session = true;
    // Never cut off, not even when the program ends: start-up files stopped half-way can leave
    // lock files behind (a version manager's rehash lock) that make every later shell wait.
    spec.end_at_shut_down = false;
    const auto output = run_process(spec);
    if (!output || output->exit_code != 0) return "";
    const std::string_view text = output->standard_output;
    const auto begin = text.find(path_marker);
    if (begin == std::string_view::npos) return "";
    const auto start = begin + path_marker.size();
    const auto end = text.find(path_marker, start);
    if (end == std::string_view::npos) return "";
    return std::string(text.substr(start, end - start));
}

} // namespace

std::string read_login_shell_path(const std::string& shell)
{
    // As the user's terminal starts it: start-up files often add folders to PATH only for
    // interactive shells (~/.bashrc, ~/.zshrc). A shell that cannot run so still has its login PATH.
    if (auto path = read_shell_path(shell, "-ilc"); !path.empty()) return path;
    return read_shell_path(shell, "-lc");
}

std::string read_user_shell_path()
{
    // Only an absolute $SHELL is trusted: a relative one would be looked up on the very PATH
    // this is meant to complete.
    const auto shell = environment_text("SHELL");
    if (shell.empty() || shell.front() != '/') return std::string();
    return read_login_shell_path(shell);
}

PathRefresher& default_refresher()
{
    static PathRefresher refresher(read_user_shell_path);
    return refresher;
}

std::optional<std::string> refreshed_path()
{
    return default_refresher().refreshed_path();
}

void apply_refreshed_path(platform::PtyCommand& command)
{
    if (auto path = refreshed_path()) command.environment["PATH"] = std::move(*path);
}

void apply_refreshed_path(ProcessSpec& spec)
{
    if (auto path = refreshed_path()) spec.environment_overrides["PATH"] = std::move(*path);
}

std::optional<std::filesystem::path> find_program(std::string_view name)
{
    return default_refresher().find_program(name);
}

bool executable_on_path(std::string_view name)
{
    return find_program(name).has_value();
}

void warm_up()
{
    default_refresher().warm_up();
}

} // namespace tbk::winpath
