// Stopping on the first panic. A panic writes one entry to panic.log in the data root (once the
// hook is installed) and its description to standard error, then ends the process at once,
// without unwinding and without running any clean-up: no lock is ever left half-changed for
// another thread to see. std::terminate and fatal signals take the same road.
// Depends on nothing but the C library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace tbk {

/// Exit status of a process ended by a panic.
inline constexpr int panic_exit_status = 101;

/// Ends the process with the panic `message`, located at the caller. Thread: any.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

/// Ends the process with the panic "`what`: "`error`"", the form used for a failed step.
[[noreturn]] void panic_with_error(std::string_view what, std::string_view error,
                                   std::source_location where = std::source_location::current());

/// From now on every panic, std::terminate and fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
/// appends its entry to `panic_log`. Call once, early, on the main thread.
void install_panic_hook(const std::filesystem::path& panic_log);

/// The description of a panic: "panicked at ", file:line:column, and ":\n" + message when there is one.
std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column, std::string_view message);

/// One panic.log entry: "[" + seconds + "] " + description + "\n".
std::string panic_log_entry(std::int64_t unix_seconds, std::string_view description);

} // namespace tbk
