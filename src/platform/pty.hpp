// The pseudo-terminal layer: open a terminal of rows by columns, start a command on its child
// side (its own session and process group, the terminal as its controlling terminal), read its
// output until it ends, type into it, resize it, and end the started process and everything in
// its group without making the caller wait for it.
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
#include <utility>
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
    std::optional<std::filesystem::path> program;        ///< The file to run, when the caller found it; argv[0] stays as given.
    std::optional<std::filesystem::path> working_folder; ///< Inherited when absent.
    std::map<std::string, std::string> environment;      ///< Entries added to (or replacing those of) this process's environment.
};

/// How long a hung-up process group gets to end by itself before it is killed.
inline constexpr std::chrono::milliseconds default_hangup_grace{200};

/// The process started on a pseudo terminal, the leader of its own process group. Always held
/// by a shared pointer (kill() hands one to its background thread). Thread: any.
class PtyChild : public std::enable_shared_from_this<PtyChild> {
public:
    /// `process_fd`: a pidfd of the process, or -1 when the system gives none.
    PtyChild(int process_id, int process_fd) : m_process_id(process_id), m_process_fd(process_fd) {}
    /// A process nobody killed is killed with its group; it is reaped in the background.
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    int process_id() const { return m_process_id; }

    /// Ends the process group without waiting: SIGHUP at once, then, on a thread of its own,
    /// SIGKILL to what is left of the group after `grace` (or as soon as the leader is gone)
    /// and the leader reaped. The group is signalled even when the leader was reaped already,
    /// so helpers it left behind go too. A second call signals again but starts nothing more.
    void kill(std::chrono::milliseconds grace = default_hangup_grace);

    /// Reaps the process when it has already ended; never blocks. True once it is reaped.
    bool reap_if_exited();

    /// Waits up to `limit` (for ever when negative) for the process to end and reaps it. True
    /// once it is reaped.
    bool wait_for_end(std::chrono::milliseconds limit);

    /// SIGKILL to the whole group at once, as kill() sends it after its grace.
    void kill_group();

private:
    friend class PtyReader; // waits on the process descriptor beside the terminal

    void finish_kill(std::chrono::milliseconds grace);
    bool reap_locked();

    std::mutex m_mutex;
    int m_process_id;
    int m_process_fd;
    bool m_reaped = false;
    bool m_killing = false;
};

/// The output of the program started on a pseudo terminal, for one reader thread. The output
/// ends when that program ends, not when the terminal does: helpers it left in the background
/// may keep the terminal open long after, and what they do is theirs.
class PtyReader {
public:
    /// `program` (never null) is the process started on the terminal; it is reaped here once it
    /// has ended.
    PtyReader(int terminal_fd, int closed_fd, std::shared_ptr<PtyChild> program)
        : m_terminal_fd(terminal_fd), m_closed_fd(closed_fd), m_program(std::move(program))
    {
    }
    ~PtyReader();
    PtyReader(PtyReader&& other) noexcept;
    PtyReader& operator=(PtyReader&&) = delete;
    PtyReader(const PtyReader&) = delete;

    /// Blocks until output arrives and reads up to `buffer.size()` bytes. 0 means the output has
    /// ended: the program has ended and what the terminal held then was read (at most what a
    /// terminal holds, so helpers that keep writing cannot keep the reader going), or the
    /// terminal was dropped (output still waiting is then not read). Thread: the reader's.
    Result<std::size_t> read(std::span<char> buffer);

    /// Like read, but waits at most `wait` (0: takes only what is there already); nothing when
    /// no output arrived in that time. Thread: the reader's.
    Result<std::optional<std::size_t>> read_within(std::span<char> buffer, std::chrono::nanoseconds wait);

private:
    /// Both reads: waits without end when `wait` is nothing.
    Result<std::optional<std::size_t>> read_waiting(std::span<char> buffer, std::optional<std::chrono::nanoseconds> wait);
    /// A read once the program has ended: what the terminal holds now, without waiting.
    Result<std::optional<std::size_t>> read_left(std::span<char> buffer);

    int m_terminal_fd;
    int m_closed_fd; ///< Hangs up when the Pty that gave this reader is dropped.
    std::shared_ptr<PtyChild> m_program;
    bool m_terminal_ended = false; ///< End of file on the terminal; the program may still run.
    bool m_program_ended = false;  ///< From then on only what the terminal holds is read.
    std::size_t m_left_read = 0;   ///< Bytes read since the program ended.
};

/// The input side of a pseudo terminal, for one writer thread.
class PtyWriter {
public:
    PtyWriter(int terminal_fd, int closed_fd) : m_terminal_fd(terminal_fd), m_closed_fd(closed_fd) {}
    ~PtyWriter();
    PtyWriter(PtyWriter&& other) noexcept;
    PtyWriter& operator=(PtyWriter&&) = delete;
    PtyWriter(const PtyWriter&) = delete;

    /// Writes all of `bytes`, waiting as long as the program does not read its input, until the
    /// terminal that gave this writer is dropped. The error is the OS error text, or
    /// `terminal_closed_text` once the terminal is dropped. Thread: the writer's.
    [[nodiscard]] Result<void> write(std::string_view bytes);

private:
    int m_terminal_fd;
    int m_closed_fd; ///< Hangs up when the Pty that gave this writer is dropped.
};

/// The text of a write cut short because its terminal was closed.
inline constexpr const char* terminal_closed_text = "terminal fermé";

/// One pseudo terminal: the controlling side, and the child side until a command is started.
/// Dropping it closes the terminal and ends the output of every reader and the writes of every
/// writer it gave. Thread: resize() from any thread.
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

    /// A reader of the output of `program`, the process spawn() started here, independent of
    /// this object's lifetime.
    [[nodiscard]] Result<PtyReader> clone_reader(std::shared_ptr<PtyChild> program) const;

    /// A writer of the input, independent of this object's lifetime.
    [[nodiscard]] Result<PtyWriter> clone_writer() const;

    /// Sets the terminal size (pixel sizes 0); the program receives SIGWINCH.
    [[nodiscard]] Result<void> resize(PtySize size);

private:
    Pty(int master_fd, int child_fd, int closed_read_fd, int closed_write_fd);

    int m_master_fd;
    int m_child_fd;
    int m_closed_read_fd;
    int m_closed_write_fd;
};

} // namespace tbk::platform
