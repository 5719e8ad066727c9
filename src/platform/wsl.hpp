// Everything asked of a WSL distribution outside a terminal: one runner for wsl.exe with a time
// limit, after which the whole process tree is killed and the call fails with "wsl.exe timeout",
// and the operations built on it (list the distributions, search files, test for a program,
// read the home folder, convert paths with wslpath). wsl.exe is found on this program's PATH;
// where there is none, every operation answers as for a missing WSL. Shells and agents started
// through wsl.exe in a terminal do not come here: they have no time limit.
// Depends on core/process and core/target.
#pragma once

#include "core/process.hpp"
#include "core/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::wsl {

/// The text of a call that ran out of time.
inline constexpr std::string_view timeout_text = "wsl.exe timeout";

/// One entry reported by the file search.
struct FindHit {
    std::string path; ///< The Linux path as find printed it.
    bool is_dir = false; ///< Find's type letter was "d" (a link is not a folder).

    friend bool operator==(const FindHit&, const FindHit&) = default;
};

/// How long calls may take: every call, and the file search.
struct Limits {
    std::chrono::milliseconds call{std::chrono::seconds(10)};
    std::chrono::milliseconds search{std::chrono::seconds(30)};
};

/// Runs `command` with its input empty and both outputs collected. The result whatever the exit
/// code; the OS error text when it cannot start; "wsl.exe timeout" when `limit` runs out, after
/// the whole process tree was killed (nothing of the call runs on). Thread: any; blocks.
[[nodiscard]] Result<ProcessOutput> run_wsl_limited(ProcessSpec command, std::chrono::milliseconds limit);

/// wsl.exe with `arguments`, through run_wsl_limited.
[[nodiscard]] Result<ProcessOutput> run_wsl(const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds limit = Limits{}.call);

/// The installed distributions in wsl.exe's order, docker's own left out. Fails with
/// "errors.wslNotDetected|" and the error text when wsl.exe cannot run or runs out of time,
/// "errors.wslEnumFailed" when it exits with an error.
[[nodiscard]] Result<std::vector<std::string>> list_distros(const Limits& limits = {});

/// The entries below `root` inside `distro` whose name contains `query` (glob characters of
/// the query act as such, letter case ignored), without descending into node_modules, .git,
/// target and dist. Fails with the run's error text, with "find unavailable" when find failed
/// without reporting anything, and refuses a root that is not an absolute path or a name that
/// cannot be a distribution's.
[[nodiscard]] Result<std::vector<FindHit>> find_in_distro(std::string_view distro, std::string_view root,
                                                          std::string_view query, const Limits& limits = {});

/// Whether `program` is found by the login shell of `distro`; false on every failure. Callers
/// pass fixed program names only: the name becomes part of a shell command.
bool has_command(std::string_view distro, std::string_view program, const Limits& limits = {});

/// The home folder of the distribution's default user; nothing on any failure or when empty.
std::optional<std::string> home_dir(std::string_view distro, const Limits& limits = {});

/// The Windows path of `linux_path` (absolute, starting with "/") inside `distro`. Fails with
/// the run's error text, or "errors.wslPathFailed|" and the path when wslpath fails.
[[nodiscard]] Result<std::string> wslpath_to_windows(std::string_view distro, std::string_view linux_path,
                                                     const Limits& limits = {});

/// The Linux path inside `distro` of `windows_path`; same failures as wslpath_to_windows.
[[nodiscard]] Result<std::string> wslpath_to_linux(std::string_view distro, std::string_view windows_path,
                                                   const Limits& limits = {});

// The pieces of the operations, plain functions of their input.

/// UTF-16 little-endian bytes as UTF-8: an odd last byte dropped, unpaired surrogates as U+FFFD.
std::string decode_utf16le(std::string_view bytes);

/// `text` split at line feeds, a carriage return before one removed.
std::vector<std::string> split_lines(std::string_view text);

/// Leaves out empty names and docker's own distributions ("docker-desktop",
/// "docker-desktop-data", any ASCII letter case).
std::vector<std::string> drop_docker_distros(std::vector<std::string> names);

/// The distribution names of `wsl.exe -l -q` output: decoded, split, each trimmed of white
/// space and NUL characters, docker's left out.
std::vector<std::string> distro_names(std::string_view output);

/// The arguments of wsl.exe for the file search.
std::vector<std::string> find_arguments(std::string_view distro, std::string_view root, std::string_view query);

/// The hits of find's "%y\t%p\n" output; lines without a tab are skipped.
std::vector<FindHit> parse_find_output(std::string_view output);

} // namespace tbk::wsl
