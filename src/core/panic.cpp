#include "core/panic.hpp"

#include "core/clock.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

namespace tbk {

namespace {

// The hook's state is plain memory so that a signal handler can use it.
char g_panic_log[4096] = {};
std::atomic<bool> g_panicking{false};

void write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const auto written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

/// Async-signal-safe: only open, write, close and clock_gettime.
void append_entry(const char* description, std::size_t size)
{
    if (g_panic_log[0] != '\0') {
        const int fd = ::open(g_panic_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            long long seconds = now.tv_sec < 0 ? 0 : static_cast<long long>(now.tv_sec);
            char digits[24];
            int count = 0;
            do {
                digits[count++] = static_cast<char>('0' + seconds % 10);
                seconds /= 10;
            } while (seconds > 0);
            char prefix[32];
            std::size_t length = 0;
            prefix[length++] = '[';
            while (count > 0) prefix[length++] = digits[--count];
            prefix[length++] = ']';
            prefix[length++] = ' ';
            write_all(fd, prefix, length);
            write_all(fd, description, size);
            write_all(fd, "\n", 1);
            ::close(fd);
        }
    }
    write_all(STDERR_FILENO, description, size);
    write_all(STDERR_FILENO, "\n", 1);
}

/// A second panic while the first is being written waits for the process to end.
bool enter_panic()
{
    if (g_panicking.exchange(true)) {
        for (;;) ::pause();
    }
    return true;
}

[[noreturn]] void end_process()
{
    ::_exit(panic_exit_status);
}

std::string_view relative_source(std::string_view file)
{
#ifdef TBK_SOURCE_ROOT
    constexpr std::string_view root = TBK_SOURCE_ROOT "/";
    if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
    return file;
}

[[maybe_unused]] void on_fatal_signal(int signal_number)
{
    enter_panic();
    const char* name = signal_number == SIGSEGV ? "SIGSEGV"
                     : signal_number == SIGBUS  ? "SIGBUS"
                     : signal_number == SIGILL  ? "SIGILL"
                     : signal_number == SIGFPE  ? "SIGFPE"
                                                : "signal";
    char description[128] = "panicked at <signal>:\nfatal signal ";
    std::strncat(description, name, sizeof description - std::strlen(description) - 1);
    append_entry(description, std::strlen(description));
    end_process();
}

void on_terminate()
{
    std::string message = "std::terminate called";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = fmt::format("uncaught exception: {}", error.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    enter_panic();
    const auto description = fmt::format("panicked at <terminate>:\n{}", message);
    append_entry(description.data(), description.size());
    end_process();
}

} // namespace

std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column, std::string_view message)
{
    auto description = fmt::format("panicked at {}:{}:{}", file, line, column);
    if (!message.empty()) description += fmt::format(":\n{}", message);
    return description;
}

std::string panic_log_entry(std::int64_t unix_seconds, std::string_view description)
{
    return fmt::format("[{}] {}\n", unix_seconds < 0 ? 0 : unix_seconds, description);
}

void panic(std::string_view message, std::source_location where)
{
    enter_panic();
    const auto description =
        panic_description(relative_source(where.file_name()), where.line(), where.column(), message);
    append_entry(description.data(), description.size());
    end_process();
}

void panic_with_error(std::string_view what, std::string_view error, std::source_location where)
{
    panic(fmt::format("{}: \"{}\"", what, error), where);
}

void install_panic_hook(const std::filesystem::path& panic_log)
{
    const auto& text = panic_log.native();
    const auto length = std::min(text.size(), sizeof g_panic_log - 1);
    std::memcpy(g_panic_log, text.data(), length);
    g_panic_log[length] = '\0';
    std::set_terminate(on_terminate);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers report these signals themselves; replacing their handlers would hide the report.
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal_number, &action, nullptr);
#endif
}

} // namespace tbk
