// The configured PATH on this system is the login shell's: profile scripts and installers add
// their folders there, and a program started from the desktop never saw them.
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
    bool started = false;
    bool waited_out = false; ///< A call waited the whole limit: later calls no longer wait.
    std::optional<std::string> value;
};

PathRefresher::PathRefresher(ConfiguredPathReader reader, std::chrono::milliseconds wait_limit)
    : m_reader(std::move(reader)), m_wait_limit(wait_limit), m_cache(std::make_shared<Cache>())
{
}

void PathRefresher::warm_up()
{
    {
        std::lock_guard lock(m_cache->mutex);
        if (m_cache->started) return;
        m_cache->started = true;
    }
    auto publish = [cache = m_cache, reader = m_reader] {
        auto value = reader();
        std::lock_guard lock(cache->mutex);
        cache->value = std::move(value);
        cache->ready.notify_all();
    };
    try {
        // Detached: the program may end while a slow login shell is still being read.
        std::thread(publish).detach();
    } catch (const std::system_error&) {
        publish();
    }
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

std::optional<std::string> PathRefresher::refreshed_path()
{
    const auto configured = configured_path();
    return merge_path_lists(environment_text("PATH"), configured, "", posix_style);
}

std::optional<std::filesystem::path> PathRefresher::find_program(std::string_view name)
{
    const auto search_path = refreshed_path().value_or(environment_text("PATH"));
    // Programs here carry no extension: PATHEXT has no meaning on this system.
    if (auto found = find_on_search_path(name, search_path, {}, posix_style, is_executable_file)) return found;
    if (name == "agy") {
        if (auto candidate = agy_in_data_folder(); candidate && is_executable_file(*candidate)) return candidate;
    }
    return std::nullopt;
}

std::string read_login_shell_path(const std::string& shell)
{
    ProcessSpec spec;
    spec.argv = {shell, "-lc",
                 std::string("printf '%s%s%s' '") + std::string(path_marker) + "' \"$PATH\" '" + std::string(path_marker) + "'"};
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

PathRefresher& default_refresher()
{
    static PathRefresher refresher([] {
        // Only an absolute $SHELL is trusted: a relative one would be looked up on the very PATH
        // this is meant to complete.
        const auto shell = environment_text("SHELL");
        if (shell.empty() || shell.front() != '/') return std::string();
        return read_login_shell_path(shell);
    });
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
