// A compact VT terminal emulator: the screen grid the back end keeps for every agent session, so
// that the supervision engine can read what the agent shows. It understands what agent
// interfaces print (cursor moves, erase in line and display, scroll regions, insert and delete of
// lines and characters, the alternate screen, window titles, UTF-8 and wide characters,
// synchronized-output frames), keeps no
// scrollback and records which rows continue on the next one by soft wrap. Colours and other
// attributes are parsed and dropped. Depends on nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::terminals {

/// One screen of rows by columns. Thread: one at a time (the screen store serialises callers).
class Emulator {
public:
    /// The largest screen kept: a size above it is clamped to it, so that no size a caller
    /// passes can make the grid take more than a few megabytes.
    static constexpr std::uint16_t max_rows = 1000;
    static constexpr std::uint16_t max_columns = 1000;
    /// Parameters of one CSI sequence beyond this many are dropped, as terminals do.
    static constexpr std::size_t max_parameters = 32;
    /// A DCS, SOS, PM or APC string (sixel and kitty images among them) longer than this ends
    /// there and what follows is read as output again.
    static constexpr std::size_t max_string_length = 65536;

    /// A rows or columns of 0 becomes 1; above the maximum becomes the maximum.
    Emulator(std::uint16_t rows, std::uint16_t columns);

    /// Processes output bytes in arrival order; a sequence (escape or UTF-8) cut between two
    /// calls is completed by the next one.
    void feed(std::string_view bytes);

    /// The showing screen (the alternate one while in use) as UTF-8 text: each row's cells with
    /// trailing blanks left out, a line feed after every row that does not continue on the next
    /// by soft wrap, and the line feeds at the very end removed. A row that continues on the
    /// next was written to its last column, so it keeps its blanks (only the cell left empty by
    /// a wide character that moved on to the next row is left out).
    std::string text() const;

    /// What the screen showed when the synchronized-output frame that is still being drawn
    /// (CSI ? 2026 h, not yet ended by CSI ? 2026 l) began; the showing screen when none is open.
    std::string last_frame_text() const;

    /// The line of the showing screen that holds the cursor, as text() gives it: its rows joined
    /// where they continue by soft wrap, trailing blanks left out, no line feed.
    std::string cursor_line() const;

    /// cursor_line() of the screen as it was when the synchronized-output frame still being
    /// drawn began; the showing screen's when none is open.
    std::string last_frame_cursor_line() const;

    /// Whether a synchronized-output frame is being drawn.
    bool frame_open() const { return m_frame_open; }

    /// Counts the frames begun so far: tells a new frame from one that is still open.
    std::uint64_t frame_serial() const { return m_frame_serial; }

    /// The window title last set with OSC 0 or 2, as sent.
    const std::string& title() const { return m_title; }

    /// Sets the size of both screens (0 becomes 1, above the maximum becomes the maximum). On
    /// each screen rows are cut from the top when that screen's cursor would fall off the
    /// bottom (the main screen's own cursor while the alternate one shows), columns from the
    /// right; nothing is reflowed.
    void resize(std::uint16_t rows, std::uint16_t columns);

    std::uint16_t rows() const { return m_rows; }
    std::uint16_t columns() const { return m_columns; }
    bool alternate_screen_active() const { return m_alternate_active; }

private:
    struct Cell {
        char32_t code = U' '; ///< 0 marks the right half of a wide character.
    };
    struct Row {
        std::vector<Cell> cells;
        bool wrapped = false; ///< The text goes on at the start of the next row (soft wrap).
        /// With `wrapped`: how many cells the text filled before it went on (the row's width, one
        /// less when a wide character moved on); their blanks are part of the text.
        int wrap_width = 0;
    };
    struct Screen {
        std::vector<Row> rows;
    };
    struct Cursor {
        int row = 0;
        int column = 0;
        bool pending_wrap = false; ///< The last column was written; the next character wraps first.
        bool origin_mode = false;
    };
    enum class ParseState { Ground, Escape, EscapeIntermediate, Csi, Osc, OscEscape, String, StringEscape };

    static std::string screen_text(const Screen& screen);
    static std::string line_text(const Screen& screen, int row);
    static void append_row_text(std::string& out, const Row& row);
    Screen& screen() { return m_alternate_active ? m_alternate : m_main; }
    const Screen& screen() const { return m_alternate_active ? m_alternate : m_main; }
    Row blank_row() const;

    void handle_byte(unsigned char byte);
    void handle_ground(unsigned char byte);
    void handle_utf8(unsigned char byte);
    void print(char32_t code);
    void control(unsigned char byte);
    void dispatch_escape(unsigned char final_byte);
    void dispatch_csi(unsigned char final_byte);
    void dispatch_osc();
    void set_private_mode(int mode, bool enabled);

    void line_feed();
    void reverse_line_feed();
    void carriage_return();
    void scroll_up(int top, int bottom, int count);
    void scroll_down(int top, int bottom, int count);
    void move_to(int row, int column);
    void erase_cells(int row, int from_column, int to_column);
    void erase_display(int mode);
    void erase_line(int mode);
    void insert_characters(int count);
    void delete_characters(int count);
    void insert_lines(int count);
    void delete_lines(int count);
    void switch_screen(bool alternate, bool save_cursor, bool clear);
    void add_parameter(int value);
    int parameter(std::size_t index, int fallback) const;

    std::uint16_t m_rows;
    std::uint16_t m_columns;
    Screen m_main;
    Screen m_alternate;
    bool m_alternate_active = false;
    Cursor m_cursor;
    Cursor m_saved_cursor;
    Cursor m_saved_main_cursor; ///< Kept across the alternate screen by modes 1048 and 1049.
    int m_main_cursor_row = 0;  ///< Where the main screen's cursor was when the alternate one took over.
    int m_scroll_top = 0;
    int m_scroll_bottom = 0; ///< Inclusive.
    bool m_autowrap = true;
    bool m_dec_graphics = false; ///< G0 is the DEC line-drawing set.
    char32_t m_last_printed = 0; ///< Repeated by REP.
    std::string m_title;
    bool m_frame_open = false;
    std::uint64_t m_frame_serial = 0;
    Screen m_frame; ///< The showing screen when the open frame began.
    int m_frame_cursor_row = 0; ///< The cursor's row when the open frame began.

    ParseState m_state = ParseState::Ground;
    std::vector<int> m_parameters;
    bool m_parameter_started = false;
    bool m_parameter_dropped = false; ///< The current parameter is beyond the kept ones.
    char m_private_marker = 0;   ///< '?', '>', '<' or '=' right after CSI.
    char m_intermediate = 0;     ///< The last intermediate byte of an escape or CSI sequence.
    std::string m_osc;
    std::size_t m_string_length = 0; ///< Bytes of the current DCS, SOS, PM or APC string so far.

    char32_t m_utf8_code = 0;
    int m_utf8_needed = 0;       ///< Continuation bytes still expected.
    unsigned char m_utf8_lower = 0x80; ///< Bounds of the next continuation byte (excludes overlongs and surrogates).
    unsigned char m_utf8_upper = 0xBF;
};

/// The number of cells `code` takes: 0 for combining marks and other zero-width characters,
/// 2 for East Asian wide and full-width characters and emoji, 1 otherwise.
int character_width(char32_t code);

/// Appends `code` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t code);

} // namespace tbk::terminals
