// The one process runner: every external program (git, wsl.exe, helpers, test fakes) starts
// here, from an argv array, never through a shell. The child gets its own process group, so a
// time limit ends the child and everything it started. Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tbk {

struct ProcessSpec {
    std::vector<std::string> argv;                        ///< argv[0] is a path, or a name looked up on PATH.
    std::optional<std::filesystem::path> working_folder;  ///< Inherited when absent.
    std::map<std::string, std::string> environment_overrides; ///< Laid over the inherited environment.
    std::optional<std::chrono::milliseconds> time_limit;  ///< No limit when absent.
    std::string standard_input;                           ///< Written, then the child's input is closed.
    /// The child starts a session of its own, without a controlling terminal, instead of only a
    /// process group of its own: an interactive shell then cannot take over the terminal this
    /// program was started from.
    bool new_session = false;
    /// Ended with the program (end_running_processes). False for a program that must not be cut
    /// off half-way, such as a shell reading the user's start-up files (a profile stopped
    /// half-way can leave its lock files behind for every later shell to wait on): it is left to
    /// finish on its own.
    bool end_at_shut_down = true;
};

struct ProcessOutput {
    int exit_code = -1;          ///< The exit status, or -1 when a signal ended the child.
    int signal_number = 0;       ///< The signal that ended the child, or 0.
    bool timed_out = false;      ///< The time limit ran out and the process group was killed.
    bool ended_at_shut_down = false; ///< end_running_processes killed the process group.
    std::string standard_output;
    std::string standard_error;
};

/// This process's environment with `overrides` added, each replacing a variable of that name, as
/// "NAME=value" entries for a child. Thread: any, as long as nobody changes the environment.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

/// Texts handed to an exec-style call: owns them and the null-ended array of pointers to them.
class ExecTexts {
public:
    explicit ExecTexts(std::vector<std::string> texts);
    ExecTexts(const ExecTexts&) = delete;
    ExecTexts& operator=(const ExecTexts&) = delete;

    char** data() { return m_pointers.data(); }
    const std::vector<std::string>& texts() const { return m_texts; }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

/// Runs the program to its end and collects its output. The error is the OS error text of a
/// program that could not be started (not found, not executable, folder missing); its kind is
/// ProgramNotFound when a name without a folder is on no folder of PATH.
/// Thread: any; blocks the caller until the child and its output are done.
[[nodiscard]] Result<ProcessOutput> run_process(const ProcessSpec& spec);

/// The end of the program: from now on run_process starts nothing (it fails with
/// shutting_down_text), and every program it is running is ended with its whole process group
/// (but those started with end_at_shut_down false), so that the callers waiting on them return
/// promptly with what was collected. Programs started
/// by start_detached are the user's and live on. Thread: any; returns without waiting.
void end_running_processes();

/// The error of a run_process call after end_running_processes.
inline constexpr const char* shutting_down_text = "the program is shutting down";

/// Starts a program that lives on its own (a browser, a file manager): argv[0] is a path or a
/// name looked up on PATH, its standard streams are the null device, it gets its own session, and
/// nobody waits for it (a background thread collects its exit). The error is the OS error text of
/// a program that could not be started. Thread: any; returns once the program has started.
[[nodiscard]] Result<void> start_detached(const std::vector<std::string>& argv);

} // namespace tbk
