// The pseudo-terminal layer: open a terminal of rows by columns, start a command on its child
// side (its own session and process group, the terminal as its controlling terminal), read its
// output, type into it, resize it, and end the started process and everything in its group.
// Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::platform {

/// A terminal size in character cells; 0 is passed on as it is.
struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t columns = 80;
};

/// What to start on a pseudo terminal.
struct PtyCommand {
    std::vector<std::string> argv;                       ///< argv[0] is a path, or a name looked up on the child's PATH.
    std::optional<std::filesystem::path> working_folder; ///< Inherited when absent.
    std::map<std::string, std::string> environment;      ///< Entries added to (or replacing those of) this process's environment.
};

/// The process started on a pseudo terminal. Thread: any (calls are serialised inside).
class PtyChild {
public:
    explicit PtyChild(int process_id) : m_process_id(process_id) {}
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    int process_id() const { return m_process_id; }

    /// Ends the process group: SIGHUP, then SIGKILL when the process is still there after a
    /// short grace, and reaps the process. Does nothing once the process has been reaped.
    void kill();

    /// Reaps the process when it has already ended; never blocks. True once it is reaped.
    bool reap_if_exited();

private:
    std::mutex m_mutex;
    int m_process_id;
    bool m_reaped = false;
};

/// The output side of a pseudo terminal, for one reader thread.
class PtyReader {
public:
    PtyReader(int terminal_fd, int closed_fd) : m_terminal_fd(terminal_fd), m_closed_fd(closed_fd) {}
    ~PtyReader();
    PtyReader(PtyReader&& other) noexcept;
    PtyReader& operator=(PtyReader&&) = delete;
    PtyReader(const PtyReader&) = delete;

    /// Blocks until output arrives and reads up to `buffer.size()` bytes. 0 means the output has
    /// ended: the child side is closed (EIO) or the terminal was dropped. Thread: the reader's.
    Result<std::size_t> read(std::span<char> buffer);

private:
    int m_terminal_fd;
    int m_closed_fd; ///< Hangs up when the Pty that gave this reader is dropped.
};

/// One pseudo terminal: the controlling side, and the child side until a command is started.
/// Dropping it closes the terminal and ends the output of every reader it gave.
/// Thread: write() and resize() from any thread; the caller keeps writes to one Pty apart.
class Pty {
public:
    /// Opens a pseudo terminal of `size`. The error is the OS error text.
    [[nodiscard]] static Result<std::unique_ptr<Pty>> open(PtySize size);

    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    /// Starts `command` on the child side, then releases the child side. The error names the
    /// program (not found, not executable) or the folder that could not be entered.
    [[nodiscard]] Result<std::shared_ptr<PtyChild>> spawn(const PtyCommand& command);

    /// A reader of the output, independent of this object's lifetime.
    [[nodiscard]] Result<PtyReader> clone_reader() const;

    /// Writes all of `bytes`, waiting at most `limit` for a program that does not read its
    /// input. The error is the OS error text, or a time-out text.
    [[nodiscard]] Result<void> write(std::string_view bytes, std::chrono::milliseconds limit);

    /// Sets the terminal size (pixel sizes 0); the program receives SIGWINCH.
    [[nodiscard]] Result<void> resize(PtySize size);

private:
    Pty(int master_fd, int child_fd, int closed_read_fd, int closed_write_fd);

    int m_master_fd;
    int m_child_fd;
    int m_closed_read_fd;
    int m_closed_write_fd;
};

/// The text of a write that ran out of time.
inline constexpr const char* write_timeout_text = "écriture PTY expirée : le programme ne lit plus son entrée";

} // namespace tbk::platform
