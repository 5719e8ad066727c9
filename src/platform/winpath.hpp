// The PATH for programs this program starts on this machine, and the lookup of a program on it.
// A desktop session often hands the program a shorter PATH than the user's terminal has (folders
// added by profile scripts or installers after the session began are missing), so shells,
// agents and the "is it installed" probes use a refreshed PATH: this program's own PATH merged
// with the user's configured one, each folder kept once. On Windows the configured PATH is the
// registry's machine and user Path values; here it is the PATH of the user's shell, started as
// their terminal starts it (interactive and login). It is read at start and kept, and read again
// when a program is not found (a tool installed since, the install assistant's very purpose), at
// most once every few seconds; callers wait for a read a few seconds at most.
//
// The list rules (splitting, folder keys, %NAME% expansion, the merge) are plain functions of
// text, written for both the Windows form (";", quotes, case-insensitive) and this system's
// form (":", case-sensitive). Depends on core/clock, core/process and platform/pty.
#pragma once

#include "core/clock.hpp"
#include "core/process.hpp"
#include "platform/pty.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::winpath {

/// How a list of folders is written.
struct PathListStyle {
    char separator;  ///< Between two folders.
    bool quoting;    ///< A double-quoted stretch may hold the separator; the quotes are removed on lookup.
    bool fold_case;  ///< Folder names that differ only in ASCII letter case are the same folder.
};

/// Windows: ";" between folders, quoted stretches, case-insensitive names.
inline constexpr PathListStyle windows_style{';', true, true};
/// POSIX systems: ":" between folders, no quoting, case-sensitive names.
inline constexpr PathListStyle posix_style{':', false, false};

/// The executable extensions used when PATHEXT is unset, in order of preference.
inline constexpr std::string_view default_extensions = ".COM;.EXE;.BAT;.CMD";

/// The value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// Expands %NAME% references left to right with `lookup`. A reference to an unset variable,
/// "%%", and a lone "%" with everything after it are copied unchanged. Pure.
std::string expand_references(std::string_view text, const EnvironmentLookup& lookup);

/// The key that finds duplicates: trimmed of white space, then of double quotes at both ends,
/// then of trailing "\" and "/", then lower-cased (ASCII) when `fold_case`. Pure.
std::string folder_key(std::string_view piece, bool fold_case);

/// Merges `current`, `machine` and `user` in that order: every piece that is not blank and whose
/// key was not seen before is kept exactly as written, joined by the style's separator. Nothing
/// when `machine` and `user` are both empty, or when the result equals `current`. Pure.
std::optional<std::string> merge_path_lists(std::string_view current, std::string_view machine, std::string_view user,
                                            const PathListStyle& style);

/// The folders of a search path, in order, empty ones dropped (quotes removed where the style
/// has quoting). Pure.
std::vector<std::string> split_search_path(std::string_view search_path, const PathListStyle& style);

/// The extensions of a PATHEXT-like value, in order, empty pieces dropped, each used as written.
std::vector<std::string> split_extensions(std::string_view value);

/// The first program called `name` on `search_path`: in each folder, the name followed by each
/// extension in order, then the bare name; `is_program` decides whether a candidate counts. Pure
/// apart from what `is_program` does.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path,
                                                         const std::vector<std::string>& extensions,
                                                         const PathListStyle& style,
                                                         const std::function<bool(const std::filesystem::path&)>& is_program);

/// Reads the user's configured PATH (the folders this program's own PATH may lack).
using ConfiguredPathReader = std::function<std::string()>;

/// How long a use waits for the login shell to print its PATH.
inline constexpr std::chrono::milliseconds login_shell_limit{5000};

/// A program that is not found has the configured PATH read again, but no sooner than this
/// after the last read began: probes that ask for missing tools again and again do not start a
/// shell each time.
inline constexpr std::chrono::milliseconds reread_interval{5000};

/// The refreshed PATH and the program lookup, over one source of the configured PATH, which is
/// read on first use (or by warm_up()) and kept, and read again by a lookup that finds nothing
/// (at most once per reread_interval of `clock`). Thread: any.
class PathRefresher {
public:
    /// `wait_limit`: how long a call waits for a read. A read that takes longer is not
    /// abandoned: calls go on without it (with what was read before) until it arrives.
    explicit PathRefresher(ConfiguredPathReader reader, std::chrono::milliseconds wait_limit = login_shell_limit,
                           const Clock& clock = system_clock());

    /// This program's PATH (read again on every call) merged with the configured PATH; nothing
    /// when the configured PATH is empty or not read yet, or when the merge changes nothing.
    std::optional<std::string> refreshed_path();

    /// The program file that starts `name`: the first executable (a regular file with execute
    /// permission) of that name on the refreshed PATH, else on this program's PATH; for "agy"
    /// also agy/bin/agy in the user's data folder ($XDG_DATA_HOME, else ~/.local/share). When
    /// none is found and the last read began reread_interval ago or more, the configured PATH is
    /// read again (waited for up to the wait limit) and the lookup made once more.
    std::optional<std::filesystem::path> find_program(std::string_view name);

    /// Starts the read of the configured PATH in the background; does nothing once started.
    void warm_up();

private:
    struct Cache;
    std::string configured_path();
    std::optional<std::filesystem::path> look_up(std::string_view name);
    /// Starts a new read when none runs and the last one began long enough ago, and waits for
    /// it; true when a new configured PATH arrived.
    bool read_again_if_due();
    /// Runs one read on a thread of its own and publishes what it gives; the caller marked it running.
    static void launch_read(const std::shared_ptr<Cache>& cache, const ConfiguredPathReader& reader);

    ConfiguredPathReader m_reader;
    std::chrono::milliseconds m_wait_limit;
    const Clock& m_clock;
    std::shared_ptr<Cache> m_cache; ///< Shared with the background reads, which may outlive this object.
};

/// The program's one refresher, whose configured PATH is read by read_user_shell_path.
PathRefresher& default_refresher();

// The program's refreshed PATH and lookup, through default_refresher(). Thread: any.

/// See PathRefresher::refreshed_path. The first call may wait (a few seconds at most) for the
/// login shell unless warm_up() ran earlier.
std::optional<std::string> refreshed_path();

/// Sets the command's PATH to the refreshed PATH when there is one; otherwise the command
/// inherits this program's PATH. For shells and agents started on this machine.
void apply_refreshed_path(platform::PtyCommand& command);
void apply_refreshed_path(ProcessSpec& spec);

/// See PathRefresher::find_program.
std::optional<std::filesystem::path> find_program(std::string_view name);

/// Whether find_program finds `name`. Never fails.
bool executable_on_path(std::string_view name);

/// Starts reading the login shell's PATH in the background (at start-up), so that the first
/// launch or probe does not wait for it.
void warm_up();

/// Reads the PATH of `shell` started the way a terminal starts it, as an interactive login shell
/// (`shell -ilc`), so that what the user's start-up files add for interactive shells counts
/// too; when that gives nothing, as a plain login shell (`shell -lc`). The shell runs in a
/// session of its own (no terminal to take over) with its input closed. The empty text when the
/// shell cannot start, fails or prints no PATH. Uncached; blocks until the shell ends (it is
/// never killed on a timer: a profile cut off half-way can leave lock files behind).
std::string read_login_shell_path(const std::string& shell);

/// The configured PATH of this system: read_login_shell_path of $SHELL when it is an absolute
/// path, else the empty text. Reads $SHELL at every call.
std::string read_user_shell_path();

} // namespace tbk::winpath
