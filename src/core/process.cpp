#include "core/process.hpp"

#include "core/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tbk {

namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() { close_both(); }
    void close_read()
    {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    void close_both()
    {
        close_read();
        close_write();
    }
};

Result<void> open_pipe(Pipe& pipe)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    return {};
}

/// The programs run_process is running, by process group, and whether the program is ending.
struct RunningPrograms {
    std::mutex mutex;
    std::set<pid_t> groups;
    bool ending = false;
    /// Readable once the program ends: every run waits on it beside the child's output, since a
    /// descendant that left the group can hold that output open after the group is gone.
    int ending_read = -1;
    int ending_write = -1;
};

RunningPrograms& running_programs()
{
    // Never destroyed: a detached thread may still be running a program while the process exits.
    static auto* const programs = new RunningPrograms();
    return *programs;
}

/// Counts a run in before its program starts: the end of the program's read end, or the
/// shutting-down error.
Result<int> admit_run()
{
    auto& programs = running_programs();
    std::lock_guard lock(programs.mutex);
    if (programs.ending) return fail(shutting_down_text);
    if (programs.ending_read < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            programs.ending_read = ends[0];
            programs.ending_write = ends[1];
        }
    }
    return programs.ending_read;
}

/// Records the started child's group; false when the program began ending meanwhile (the group
/// is then killed here).
bool register_group(pid_t group)
{
    auto& programs = running_programs();
    std::lock_guard lock(programs.mutex);
    if (programs.ending) {
        ::kill(-group, SIGKILL);
        return false;
    }
    programs.groups.insert(group);
    return true;
}

void unregister_group(pid_t group)
{
    auto& programs = running_programs();
    std::lock_guard lock(programs.mutex);
    programs.groups.erase(group);
}

} // namespace

void end_running_processes()
{
    auto& programs = running_programs();
    std::lock_guard lock(programs.mutex);
    programs.ending = true;
    // Under the lock: a group leaves the set before its leader is reaped, so no number here can
    // belong to a stranger yet.
    for (const pid_t group : programs.groups) ::kill(-group, SIGKILL);
    if (programs.ending_write >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(programs.ending_write, &byte, 1);
    }
}

Result<ProcessOutput> run_process(const ProcessSpec& spec)
{
    if (spec.argv.empty()) return fail("empty command line");
    // A child that exits before reading all its input must not take this process down with SIGPIPE.
    static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    const int admitted_fd = TRY(admit_run());
    const int ending_fd = spec.end_at_shut_down ? admitted_fd : -1;
    Pipe input, output, errors;
    TRY_VOID(open_pipe(input));
    TRY_VOID(open_pipe(output));
    TRY_VOID(open_pipe(errors));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read_end, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.write_end, STDERR_FILENO);
    if (spec.working_folder) posix_spawn_file_actions_addchdir_np(&actions, spec.working_folder->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session is a new process group as well (and a session leader may not change its group).
    const int group_flag = spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    ExecTexts argv(spec.argv);
    ExecTexts environment(environment_with(spec.environment_overrides));

    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv.data()[0], &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        auto error = Error{os_error_text(spawned)};
        if (spawned == ENOENT && spec.argv[0].find('/') == std::string::npos) error.kind = ErrorKind::ProgramNotFound;
        return std::unexpected(std::move(error));
    }

    input.close_read();
    output.close_write();
    errors.close_write();
    ::fcntl(input.write_end, F_SETFL, O_NONBLOCK);

    ProcessOutput result;
    if (spec.end_at_shut_down && !register_group(child)) result.ended_at_shut_down = true;
    std::string_view pending_input = spec.standard_input;
    if (pending_input.empty()) input.close_write();

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (spec.time_limit) deadline = Clock::now() + *spec.time_limit;

    const auto killed = [&result] { return result.timed_out || result.ended_at_shut_down; };
    while (output.read_end >= 0 || errors.read_end >= 0) {
        pollfd watched[4];
        nfds_t count = 0;
        if (output.read_end >= 0) watched[count++] = {output.read_end, POLLIN, 0};
        if (errors.read_end >= 0) watched[count++] = {errors.read_end, POLLIN, 0};
        if (input.write_end >= 0) watched[count++] = {input.write_end, POLLOUT, 0};
        if (ending_fd >= 0 && !killed()) watched[count++] = {ending_fd, POLLIN, 0};

        int wait_ms = -1;
        if (killed()) {
            wait_ms = 0;
        } else if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = ::poll(watched, count, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        // After the kill, only what was already written is collected: a descendant that left the
        // group could hold the pipes open for ever, and the caller was promised the limit (or
        // the program is ending).
        if (ready == 0 && killed()) break;
        if (ready > 0 && ending_fd >= 0 && !killed() && watched[count - 1].revents != 0) {
            // The program is ending: the group is gone already (end_running_processes), and
            // nobody will read what it would still write.
            result.ended_at_shut_down = true;
            ::kill(-child, SIGKILL);
            input.close_write();
            continue;
        }
        if (ready == 0 && deadline && !result.timed_out) {
            // The whole group goes: a helper that started helpers of its own must not outlive the limit.
            result.timed_out = true;
            ::kill(-child, SIGKILL);
            input.close_write();
            continue;
        }
        for (nfds_t index = 0; index < count; ++index) {
            const auto& entry = watched[index];
            if (entry.revents == 0) continue;
            if (entry.fd == input.write_end) {
                const auto written = ::write(input.write_end, pending_input.data(), pending_input.size());
                if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
                if (written < 0 && errno != EAGAIN && errno != EINTR) pending_input = {};
                if (pending_input.empty()) input.close_write();
                continue;
            }
            char buffer[16384];
            const auto read_count = ::read(entry.fd, buffer, sizeof buffer);
            if (read_count > 0) {
                auto& sink = entry.fd == output.read_end ? result.standard_output : result.standard_error;
                sink.append(buffer, static_cast<std::size_t>(read_count));
            } else if (read_count == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (entry.fd == output.read_end) output.close_read();
                else errors.close_read();
            }
        }
    }
    input.close_write();

    // The output is closed but the child may live on (it closed its streams, or handed them to
    // a child of its own): the limit still holds.
    // The child is waited for without being reaped, and leaves the running set before it is:
    // until then its number cannot be reused, so the end of the program never kills a stranger.
    for (;;) {
        siginfo_t info {};
        const bool polling = deadline && !result.timed_out;
        const int waited = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | (polling ? WNOHANG : 0));
        if (waited < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (info.si_pid == child) break;
        if (!polling) continue;
        if (Clock::now() >= *deadline) {
            result.timed_out = true;
            ::kill(-child, SIGKILL);
        } else {
            ::usleep(5000);
        }
    }
    unregister_group(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal_number = WTERMSIG(status);
    }
    return result;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!overrides.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

ExecTexts::ExecTexts(std::vector<std::string> texts) : m_texts(std::move(texts))
{
    m_pointers.reserve(m_texts.size() + 1);
    for (auto& text : m_texts) m_pointers.push_back(text.data());
    m_pointers.push_back(nullptr);
}

Result<void> start_detached(const std::vector<std::string>& argv_texts)
{
    if (argv_texts.empty()) return fail("empty command line");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    ExecTexts argv(argv_texts);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv.data()[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(os_error_text(spawned));

    // Nobody waits for the program, but its exit must not leave a zombie behind.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

} // namespace tbk
