#include "platform/pty.hpp"

#include "core/files.hpp"
#include "core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>


namespace tbk::platform {

namespace {

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/// The program file for argv[0]: itself when it holds a slash, else the first executable of
/// that name on the child's PATH.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& environment)
{
    if (program.empty()) return fail("empty command line");
    if (program.find('/') != std::string::npos) return program;
    std::string_view search_path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : environment)
        if (entry.starts_with("PATH=")) search_path = std::string_view(entry).substr(5);
    while (true) {
        const auto end = search_path.find(':');
        const auto folder = search_path.substr(0, end);
        const auto candidate = fmt::format("{}/{}", folder.empty() ? "." : folder, program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) break;
        search_path.remove_prefix(end + 1);
    }
    return fail(fmt::format("{}: {}", program, os_error_text(ENOENT)));
}

/// The child between fork and exec: only async-signal-safe calls. Reports a failure as its
/// errno on `error_fd` and ends.
[[noreturn]] void run_child(int child_fd, int error_fd, const char* folder, const char* program, char** argv,
                            char** environment)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &standard, nullptr);

    int failure = 0;
    if (::setsid() < 0 || ::ioctl(child_fd, TIOCSCTTY, 0) < 0) failure = errno;
    for (int target = 0; failure == 0 && target < 3; ++target)
        if (::dup2(child_fd, target) < 0) failure = errno;
    if (failure == 0 && folder && ::chdir(folder) < 0) failure = errno;
    if (failure == 0) {
        // Descriptors the rest of the program opened without close-on-exec stay out of the child.
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        ::execve(program, argv, environment);
        failure = errno;
    }
    [[maybe_unused]] const auto written = ::write(error_fd, &failure, sizeof failure);
    ::_exit(127);
}

} // namespace

PtyChild::~PtyChild()
{
    if (m_reaped) {
        close_fd(m_process_fd);
        return;
    }
    // An owner that forgot to end the process still leaves nothing running and no zombie
    // behind; nobody else reaps this process, so its id cannot be reused before the wait.
    ::kill(-m_process_id, SIGKILL);
    const int process_id = m_process_id;
    const int process_fd = m_process_fd;
    const auto reap = [process_id, process_fd] {
        int status = 0;
        while (::waitpid(process_id, &status, 0) < 0 && errno == EINTR) {}
        if (process_fd >= 0) ::close(process_fd);
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        reap(); // no thread to spare: the process was sent SIGKILL and ends at once
    }
}

bool PtyChild::reap_locked()
{
    if (m_reaped) return true;
    int status = 0;
    const pid_t waited = ::waitpid(m_process_id, &status, WNOHANG);
    if (waited == m_process_id || (waited < 0 && errno == ECHILD)) m_reaped = true;
    return m_reaped;
}

bool PtyChild::reap_if_exited()
{
    std::lock_guard lock(m_mutex);
    return reap_locked();
}

bool PtyChild::wait_for_end(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (reap_locked()) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (limit.count() >= 0 && left.count() <= 0) return false;
        if (m_process_fd >= 0) {
            // The process descriptor becomes readable when the process ends.
            pollfd watched = {m_process_fd, POLLIN, 0};
            const int timeout = limit.count() < 0 ? -1 : static_cast<int>(left.count());
            if (::poll(&watched, 1, timeout) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void PtyChild::finish_kill(std::chrono::milliseconds grace)
{
    if (reap_if_exited()) {
        // The leader is gone already; what is left of its group gets the same grace.
        if (::kill(-m_process_id, 0) != 0) return;
        std::this_thread::sleep_for(grace);
    } else {
        wait_for_end(grace);
    }
    // What the hang-up left of the group goes too (a program that ignores SIGHUP, its helpers).
    kill_group();
    wait_for_end(std::chrono::milliseconds(-1));
}

void PtyChild::kill_group()
{
    ::kill(-m_process_id, SIGKILL);
}

void PtyChild::kill(std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(m_mutex);
        // The group outlives its leader: helpers it started may still run after it was reaped.
        ::kill(-m_process_id, SIGHUP);
        if (m_killing) return;
        m_killing = true;
    }
    try {
        std::thread([self = shared_from_this(), grace] { self->finish_kill(grace); }).detach();
    } catch (const std::system_error&) {
        ::kill(-m_process_id, SIGKILL); // no thread to spare: no grace either; reaped later
    }
}

PtyReader::~PtyReader()
{
    close_fd(m_terminal_fd);
    close_fd(m_closed_fd);
}

PtyReader::PtyReader(PtyReader&& other) noexcept
    : m_terminal_fd(other.m_terminal_fd), m_closed_fd(other.m_closed_fd), m_program(std::move(other.m_program)),
      m_terminal_ended(other.m_terminal_ended), m_program_ended(other.m_program_ended), m_left_read(other.m_left_read)
{
    other.m_terminal_fd = -1;
    other.m_closed_fd = -1;
}

Result<std::size_t> PtyReader::read(std::span<char> buffer)
{
    const auto count = TRY(read_waiting(buffer, std::nullopt));
    return count.value_or(0);
}

Result<std::optional<std::size_t>> PtyReader::read_within(std::span<char> buffer, std::chrono::nanoseconds wait)
{
    return read_waiting(buffer, std::max(wait, std::chrono::nanoseconds(0)));
}

namespace {

/// More than a terminal holds unread (its line discipline's buffer and the queue in front of it
/// come to some 68 KiB), so more than a program can have left unread when it ended: what comes
/// past it is its helpers' output, which must not keep the reader going.
constexpr std::size_t terminal_capacity = 256 * 1024;

/// Without a process descriptor, how often a reader looks whether the program has ended.
constexpr std::chrono::milliseconds program_check_interval{20};

} // namespace

Result<std::optional<std::size_t>> PtyReader::read_waiting(std::span<char> buffer,
                                                           std::optional<std::chrono::nanoseconds> wait)
{
    using Clock = std::chrono::steady_clock;
    const bool timed = wait.has_value();
    const auto deadline = Clock::now() + wait.value_or(std::chrono::nanoseconds(0));
    const int process_fd = m_program->m_process_fd;
    for (;;) {
        if (m_program_ended) return read_left(buffer);
        // After the terminal's end of file only the program's end (or the drop) is awaited.
        pollfd watched[3] = {
            {m_terminal_ended ? -1 : m_terminal_fd, POLLIN, 0}, {m_closed_fd, POLLIN, 0}, {process_fd, POLLIN, 0}};
        auto rest = timed ? std::max(std::chrono::nanoseconds(deadline - Clock::now()), std::chrono::nanoseconds(0))
                          : std::chrono::nanoseconds::max();
        if (process_fd < 0) rest = std::min<std::chrono::nanoseconds>(rest, program_check_interval);
        const bool bounded = rest != std::chrono::nanoseconds::max();
        const timespec left = {static_cast<time_t>(rest.count() / 1'000'000'000),
                               static_cast<long>(rest.count() % 1'000'000'000)};
        const int ready = ::ppoll(watched, 3, bounded ? &left : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // The terminal was dropped: what it had not delivered yet is dropped with it, even when
        // more keeps coming (a descendant of the program still writing to it).
        if (watched[1].revents != 0) return std::size_t{0};
        // The program has ended (its process descriptor says so; without one, reaping it at each
        // wake-up tells): what it wrote before is in the terminal already and is read next.
        if ((process_fd < 0 || watched[2].revents != 0) && m_program->reap_if_exited()) {
            m_program_ended = true;
            continue;
        }
        if (watched[0].revents != 0) {
            const auto count = ::read(m_terminal_fd, buffer.data(), buffer.size());
            if (count > 0) return static_cast<std::size_t>(count);
            if (count == 0 || errno == EIO) {
                // Every copy of the child side is closed, but the program may not be gone yet.
                m_terminal_ended = true;
                continue;
            }
            if (errno != EAGAIN && errno != EINTR) return fail(os_error_text(errno));
        }
        if (timed && Clock::now() >= deadline) return std::nullopt; // the wait is over and nothing came
    }
}

Result<std::optional<std::size_t>> PtyReader::read_left(std::span<char> buffer)
{
    if (m_terminal_ended || m_left_read >= terminal_capacity) return std::size_t{0};
    // Read at once, without waiting: what the program wrote before it ended is there already
    // (a read takes in what the system is still passing on), and anything later is not its own.
    const auto wanted = std::min(buffer.size(), terminal_capacity - m_left_read);
    for (;;) {
        const auto count = ::read(m_terminal_fd, buffer.data(), wanted);
        if (count > 0) {
            m_left_read += static_cast<std::size_t>(count);
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) continue;
        // Nothing more (EAGAIN), or the end of the terminal: the output ends here.
        m_terminal_ended = true;
        return std::size_t{0};
    }
}

PtyWriter::~PtyWriter()
{
    close_fd(m_terminal_fd);
    close_fd(m_closed_fd);
}

PtyWriter::PtyWriter(PtyWriter&& other) noexcept : m_terminal_fd(other.m_terminal_fd), m_closed_fd(other.m_closed_fd)
{
    other.m_terminal_fd = -1;
    other.m_closed_fd = -1;
}

Result<void> PtyWriter::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(m_terminal_fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return fail(os_error_text(errno));
        // The program does not read: wait until it does or the terminal is dropped.
        pollfd watched[2] = {{m_terminal_fd, POLLOUT, 0}, {m_closed_fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (watched[1].revents != 0) return fail(terminal_closed_text);
    }
    return {};
}

Pty::Pty(int master_fd, int child_fd, int closed_read_fd, int closed_write_fd)
    : m_master_fd(master_fd), m_child_fd(child_fd), m_closed_read_fd(closed_read_fd), m_closed_write_fd(closed_write_fd)
{
}

Pty::~Pty()
{
    close_fd(m_child_fd);
    close_fd(m_master_fd);
    close_fd(m_closed_write_fd); // readers see the hang-up
    close_fd(m_closed_read_fd);
}

Result<std::unique_ptr<Pty>> Pty::open(PtySize size)
{
    int master_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd < 0) return fail(os_error_text(errno));
    int child_fd = -1;
    int closed[2] = {-1, -1};
    const auto give_up = [&](int error) {
        close_fd(master_fd);
        close_fd(child_fd);
        close_fd(closed[0]);
        close_fd(closed[1]);
        return fail(os_error_text(error));
    };
    char name[128];
    if (::grantpt(master_fd) != 0 || ::unlockpt(master_fd) != 0 || ::ptsname_r(master_fd, name, sizeof name) != 0)
        return give_up(errno);
    child_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (child_fd < 0) return give_up(errno);
    const winsize window = {size.rows, size.columns, 0, 0};
    if (::ioctl(master_fd, TIOCSWINSZ, &window) != 0) return give_up(errno);
    // Writes wait with poll and a limit, and reads with poll: the controlling side never blocks.
    if (::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK) != 0) return give_up(errno);
    if (::pipe2(closed, O_CLOEXEC) != 0) return give_up(errno);
    return std::unique_ptr<Pty>(new Pty(master_fd, child_fd, closed[0], closed[1]));
}

Result<std::shared_ptr<PtyChild>> Pty::spawn(const PtyCommand& command)
{
    if (m_child_fd < 0) return fail("the pseudo terminal already runs a program");
    if (command.argv.empty()) return fail("empty command line");
    ExecTexts environment(environment_with(command.environment));
    const auto program =
        command.program ? command.program->string() : TRY(resolve_program(command.argv.front(), environment.texts()));
    ExecTexts argv(command.argv);
    const std::string folder = command.working_folder ? command.working_folder->string() : std::string();

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return fail(os_error_text(error));
    }
    if (child == 0)
        run_child(m_child_fd, error_pipe[1], command.working_folder ? folder.c_str() : nullptr, program.c_str(),
                  argv.data(), environment.data());

    ::close(error_pipe[1]);
    int failure = 0;
    ssize_t received = 0;
    do {
        received = ::read(error_pipe[0], &failure, sizeof failure);
    } while (received < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    // A descriptor of this very process: waiting on it cannot mistake a later process that
    // reuses the id. Old kernels have none; the child is then watched by its id.
    const int process_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    auto handle = std::make_shared<PtyChild>(child, process_fd >= 0 ? process_fd : -1);
    if (received == static_cast<ssize_t>(sizeof failure)) {
        handle->kill();
        const auto& subject = failure == ENOENT && command.working_folder ? folder : command.argv.front();
        return fail(fmt::format("{}: {}", subject, os_error_text(failure)));
    }
    close_fd(m_child_fd);
    return handle;
}

namespace {

/// Copies of the terminal's end and of the end that tells the terminal was dropped, for a reader
/// or a writer of their own.
Result<std::pair<int, int>> duplicate_ends(int terminal, int closed)
{
    const int terminal_fd = ::fcntl(terminal, F_DUPFD_CLOEXEC, 0);
    if (terminal_fd < 0) return fail(os_error_text(errno));
    const int closed_fd = ::fcntl(closed, F_DUPFD_CLOEXEC, 0);
    if (closed_fd < 0) {
        const int error = errno;
        ::close(terminal_fd);
        return fail(os_error_text(error));
    }
    return std::pair{terminal_fd, closed_fd};
}

} // namespace

Result<PtyReader> Pty::clone_reader(std::shared_ptr<PtyChild> program) const
{
    const auto ends = TRY(duplicate_ends(m_master_fd, m_closed_read_fd));
    return PtyReader(ends.first, ends.second, std::move(program));
}

Result<PtyWriter> Pty::clone_writer() const
{
    const auto ends = TRY(duplicate_ends(m_master_fd, m_closed_read_fd));
    return PtyWriter(ends.first, ends.second);
}

Result<void> Pty::resize(PtySize size)
{
    const winsize window = {size.rows, size.columns, 0, 0};
    if (::ioctl(m_master_fd, TIOCSWINSZ, &window) != 0) return fail(os_error_text(errno));
    return {};
}

} // namespace tbk::platform
