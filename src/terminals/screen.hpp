// The screen store: one terminal emulator per agent session, fed with the same output bytes as
// the page, so that the supervision engine, the scheduler and the usage pass can read what an
// agent shows, its window title and how long it has been silent. Shell sessions have none.
// Depends on core and terminals/emulator.
#pragma once

#include "terminals/emulator.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::screen {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The monotonic clock the store reads; tests give one they move by hand.
using SteadyNow = std::function<SteadyTime()>;

/// The screen of one agent session.
struct AgentScreen {
    terminals::Emulator emulator;
    std::string provider;   ///< The provider id given at registration.
    std::string project;    ///< The project path given at registration.
    SteadyTime last_output; ///< Registration, then every chunk fed.
    SteadyTime frame_started{};         ///< When the synchronized-output frame being drawn began.
    std::uint64_t frame_serial_seen = 0; ///< The emulator's frame count at the last feed.
    std::uint64_t size_changes = 0;      ///< Resizes that changed the size, since registration.
};

/// How long a synchronized-output frame may stay unfinished before readers see the screen as
/// it is: a program that never ends its frame must not hide its output for long.
inline constexpr std::chrono::milliseconds frame_limit{1000};

/// Everything the supervision reads of one session's screen, taken at one moment.
struct ScreenRead {
    std::string provider;
    std::string project;
    std::vector<std::string> lines;
    std::optional<std::string> title;             ///< Trimmed; nothing when blank.
    std::chrono::steady_clock::duration idle_for; ///< Since the last output (registration before any).
    /// Resizes that changed the size so far: the program redraws at every one, so a screen of
    /// another size may show the same things otherwise laid out.
    std::uint64_t size_changes = 0;
};

/// A session's screen as lines() shows it, with the line that holds its cursor (rows joined by
/// soft wrap): where a program that takes typed text keeps what is being typed.
struct InputView {
    std::vector<std::string> lines;
    std::string cursor_line;
};

/// The provider and project labels of one session.
struct SessionLabels {
    std::string provider;
    std::string project;

    friend bool operator==(const SessionLabels&, const SessionLabels&) = default;
};

/// Every operation takes the store's one lock for its whole length and returns copies, so no
/// caller keeps it. Thread: any. Lock order: the terminal-session lock, when held, comes first.
class Store {
public:
    explicit Store(SteadyNow now = [] { return std::chrono::steady_clock::now(); });

    /// Creates a fresh, empty screen of rows by columns (0 becomes 1) for `id`, replacing any
    /// screen already there, and starts its silence now.
    void register_session(const std::string& id, std::string provider, std::string project, std::uint16_t rows,
                          std::uint16_t columns);

    /// Feeds output bytes to the id's screen and restarts its silence; nothing for an unknown id.
    void feed(std::string_view id, std::string_view bytes);

    /// The showing screen's text as lines (soft-wrapped rows joined); empty for an unknown id.
    /// While the program draws a synchronized-output frame, the screen of the frame before
    /// (for at most frame_limit).
    std::vector<std::string> lines(std::string_view id) const;

    /// The last `count` non-blank lines of lines() (all of them when there are fewer).
    std::vector<std::string> tail_lines(std::string_view id, std::size_t count) const;

    /// The labels, lines, title and silence of the id's screen under one lock; nothing for an
    /// unknown id.
    std::optional<ScreenRead> read(std::string_view id) const;

    /// The lines and the cursor's line of the id's screen under one lock; nothing for an unknown id.
    std::optional<InputView> input_view(std::string_view id) const;

    /// The last window title, trimmed; nothing for an unknown id or a blank title.
    std::optional<std::string> title(std::string_view id) const;

    std::optional<SessionLabels> session_labels(std::string_view id) const;

    /// Time since the last output (since registration before any); nothing for an unknown id.
    std::optional<std::chrono::steady_clock::duration> idle_for(std::string_view id) const;

    std::vector<std::string> session_ids() const;

    /// Sets both screens of the id to rows by columns (0 becomes 1); nothing for an unknown id.
    void resize(std::string_view id, std::uint16_t rows, std::uint16_t columns);

    void remove(std::string_view id);
    void clear_all();

private:
    /// Whether readers see the frame before the one `screen` is drawing (see lines()).
    bool shows_last_frame(const AgentScreen& screen) const;
    std::string shown_text(const AgentScreen& screen) const;

    SteadyNow m_now;
    mutable std::mutex m_mutex;
    std::map<std::string, AgentScreen, std::less<>> m_screens;
};

/// Splits screen text into lines: a line ends at a line feed, a carriage return right before it
/// is dropped, and a final line feed gives no empty last line. Pure.
std::vector<std::string> split_lines(std::string_view text);

} // namespace tbk::screen
