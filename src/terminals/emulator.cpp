#include "terminals/emulator.hpp"

#include <algorithm>
#include <array>

namespace tbk::terminals {

namespace {

constexpr char32_t replacement_character = 0xFFFD;
/// Longest window title or other OSC text kept; a program that never ends one costs no more.
constexpr std::size_t osc_limit = 4096;
/// Largest count a CSI parameter may ask for; more is clamped (a screen is never that big).
constexpr int parameter_limit = 65535;

struct Range {
    char32_t first;
    char32_t last;
};

// Zero-width characters: combining marks, joiners, variation selectors and invisible format marks.
constexpr std::array zero_width_ranges{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F}, Range{0x202A, 0x202E},
    Range{0x2060, 0x2064}, Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F},
    Range{0xFEFF, 0xFEFF}, Range{0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters and the emoji shown two cells wide.
constexpr std::array wide_ranges{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x1F004, 0x1F004},
    Range{0x1F0CF, 0x1F0CF}, Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251},
    Range{0x1F300, 0x1F64F}, Range{0x1F680, 0x1F6FF}, Range{0x1F7E0, 0x1F7EB}, Range{0x1F90C, 0x1F9FF},
    Range{0x1FA70, 0x1FAFF}, Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

template <std::size_t Size>
bool in_ranges(const std::array<Range, Size>& ranges, char32_t code)
{
    const auto found = std::upper_bound(ranges.begin(), ranges.end(), code,
                                        [](char32_t value, const Range& range) { return value < range.first; });
    return found != ranges.begin() && code <= std::prev(found)->last;
}

/// The DEC special graphics set (ESC ( 0): line-drawing letters to their Unicode box characters.
char32_t dec_graphics(char32_t code)
{
    switch (code) {
    case '`': return U'◆';
    case 'a': return U'▒';
    case 'f': return U'°';
    case 'g': return U'±';
    case 'j': return U'┘';
    case 'k': return U'┐';
    case 'l': return U'┌';
    case 'm': return U'└';
    case 'n': return U'┼';
    case 'o': return U'⎺';
    case 'q': return U'─';
    case 's': return U'⎽';
    case 't': return U'├';
    case 'u': return U'┤';
    case 'v': return U'┴';
    case 'w': return U'┬';
    case 'x': return U'│';
    case '~': return U'·';
    default: return code;
    }
}

} // namespace

int character_width(char32_t code)
{
    if (code < 0x300) return 1;
    if (in_ranges(zero_width_ranges, code)) return 0;
    if (in_ranges(wide_ranges, code)) return 2;
    return 1;
}

void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

Emulator::Emulator(std::uint16_t rows, std::uint16_t columns)
    : m_rows(std::clamp<std::uint16_t>(rows, 1, max_rows)), m_columns(std::clamp<std::uint16_t>(columns, 1, max_columns))
{
    m_main.rows.assign(m_rows, blank_row());
    m_alternate.rows.assign(m_rows, blank_row());
    m_scroll_bottom = m_rows - 1;
}

Emulator::Row Emulator::blank_row() const
{
    return Row{std::vector<Cell>(m_columns), false};
}

void Emulator::feed(std::string_view bytes)
{
    for (const char byte : bytes) handle_byte(static_cast<unsigned char>(byte));
}

void Emulator::handle_byte(unsigned char byte)
{
    // CAN and SUB cancel any sequence; ESC starts a new one from wherever the parser was, except
    // inside OSC and string sequences, where it may be the first half of the terminator.
    if (byte == 0x18 || byte == 0x1A) {
        if (m_utf8_needed > 0) {
            m_utf8_needed = 0;
            print(replacement_character);
        }
        m_state = ParseState::Ground;
        return;
    }
    switch (m_state) {
    case ParseState::Ground:
        handle_ground(byte);
        return;
    case ParseState::Escape:
        if (byte == 0x1B) return;
        if (byte < 0x20) {
            control(byte);
            return;
        }
        if (byte >= 0x20 && byte <= 0x2F) {
            m_intermediate = static_cast<char>(byte);
            m_state = ParseState::EscapeIntermediate;
            return;
        }
        dispatch_escape(byte);
        return;
    case ParseState::EscapeIntermediate:
        if (byte == 0x1B) {
            m_state = ParseState::Escape;
            m_intermediate = 0;
            return;
        }
        if (byte < 0x20) {
            control(byte);
            return;
        }
        if (byte <= 0x2F) {
            m_intermediate = static_cast<char>(byte);
            return;
        }
        dispatch_escape(byte);
        return;
    case ParseState::Csi:
        if (byte == 0x1B) {
            m_state = ParseState::Escape;
            m_intermediate = 0;
            return;
        }
        if (byte < 0x20) {
            control(byte);
            return;
        }
        if (byte >= '0' && byte <= '9') {
            if (!m_parameter_started) {
                add_parameter(0);
                m_parameter_started = true;
            }
            if (m_parameter_dropped) return;
            auto& value = m_parameters.back();
            value = std::min(value * 10 + (byte - '0'), parameter_limit);
            return;
        }
        if (byte == ';' || byte == ':') {
            if (!m_parameter_started) add_parameter(-1);
            m_parameter_started = false;
            return;
        }
        if (byte >= '<' && byte <= '?') {
            if (m_parameters.empty() && !m_parameter_started) m_private_marker = static_cast<char>(byte);
            return;
        }
        if (byte >= 0x20 && byte <= 0x2F) {
            m_intermediate = static_cast<char>(byte);
            return;
        }
        if (byte >= 0x40 && byte <= 0x7E) {
            // A parameter list that ends with a separator has one more, empty, parameter.
            if (!m_parameter_started && !m_parameters.empty()) add_parameter(-1);
            m_state = ParseState::Ground;
            dispatch_csi(byte);
        }
        return;
    case ParseState::Osc:
        if (byte == 0x07) {
            m_state = ParseState::Ground;
            dispatch_osc();
        } else if (byte == 0x1B) {
            m_state = ParseState::OscEscape;
        } else if (m_osc.size() < osc_limit) {
            m_osc.push_back(static_cast<char>(byte));
        }
        return;
    case ParseState::OscEscape:
        // ESC \ ends the text; ESC followed by anything else ends it too and starts a new escape.
        dispatch_osc();
        m_state = ParseState::Escape;
        m_intermediate = 0;
        if (byte != '\\') handle_byte(byte);
        else m_state = ParseState::Ground;
        return;
    case ParseState::String:
        // The string's content is dropped; a program that never ends one (an image cut off, a
        // crashed tool) must not hide the output that follows, so it ends at any ESC and after
        // a length limit.
        if (byte == 0x1B) m_state = ParseState::StringEscape;
        else if (++m_string_length >= max_string_length) m_state = ParseState::Ground;
        return;
    case ParseState::StringEscape:
        // ESC \ ends the string; ESC followed by anything else ends it too and starts a new escape.
        m_state = ParseState::Escape;
        m_intermediate = 0;
        if (byte == '\\') m_state = ParseState::Ground;
        else handle_byte(byte);
        return;
    }
}

void Emulator::handle_ground(unsigned char byte)
{
    if (m_utf8_needed > 0 || byte >= 0x80) {
        handle_utf8(byte);
        return;
    }
    if (byte == 0x1B) {
        m_state = ParseState::Escape;
        m_intermediate = 0;
        return;
    }
    if (byte < 0x20 || byte == 0x7F) {
        control(byte);
        return;
    }
    print(m_dec_graphics ? dec_graphics(byte) : byte);
}

void Emulator::handle_utf8(unsigned char byte)
{
    if (m_utf8_needed > 0) {
        if (byte >= m_utf8_lower && byte <= m_utf8_upper) {
            m_utf8_code = (m_utf8_code << 6) | (byte & 0x3F);
            m_utf8_lower = 0x80;
            m_utf8_upper = 0xBF;
            if (--m_utf8_needed == 0) print(m_utf8_code);
            return;
        }
        // The sequence broke off: its maximal subpart becomes one replacement character, and the
        // byte that broke it is read afresh.
        m_utf8_needed = 0;
        print(replacement_character);
        handle_ground(byte);
        return;
    }
    m_utf8_lower = 0x80;
    m_utf8_upper = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        m_utf8_code = byte & 0x1F;
        m_utf8_needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        m_utf8_code = byte & 0x0F;
        m_utf8_needed = 2;
        if (byte == 0xE0) m_utf8_lower = 0xA0;
        if (byte == 0xED) m_utf8_upper = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        m_utf8_code = byte & 0x07;
        m_utf8_needed = 3;
        if (byte == 0xF0) m_utf8_lower = 0x90;
        if (byte == 0xF4) m_utf8_upper = 0x8F;
    } else {
        print(replacement_character);
    }
}

void Emulator::print(char32_t code)
{
    const int width = std::min<int>(character_width(code), m_columns);
    // Combining marks and other zero-width characters are not kept: the model holds one
    // character per cell, which is all that reading the screen's text needs.
    if (width == 0) return;
    m_last_printed = code;
    auto& rows = screen().rows;
    if (m_cursor.pending_wrap && m_autowrap) {
        rows[m_cursor.row].wrapped = true;
        rows[m_cursor.row].wrap_width = m_columns;
        carriage_return();
        line_feed();
    }
    if (width == 2 && m_cursor.column == m_columns - 1) {
        if (m_autowrap) {
            erase_cells(m_cursor.row, m_cursor.column, m_columns);
            rows[m_cursor.row].wrapped = true;
            rows[m_cursor.row].wrap_width = m_columns - 1;
            carriage_return();
            line_feed();
        } else {
            m_cursor.column = m_columns - 2;
        }
    }
    auto& cells = rows[m_cursor.row].cells;
    const int column = m_cursor.column;
    // Overwriting half of a wide character blanks its other half.
    if (cells[column].code == 0 && column > 0) cells[column - 1].code = U' ';
    const int end = column + width;
    if (end < m_columns && cells[end].code == 0) cells[end].code = U' ';
    cells[column].code = code;
    if (width == 2) cells[column + 1].code = 0;
    if (end >= m_columns) {
        m_cursor.column = m_columns - 1;
        m_cursor.pending_wrap = m_autowrap;
    } else {
        m_cursor.column = end;
        m_cursor.pending_wrap = false;
    }
}

void Emulator::control(unsigned char byte)
{
    switch (byte) {
    case 0x08: // BS
        m_cursor.pending_wrap = false;
        if (m_cursor.column > 0) --m_cursor.column;
        return;
    case 0x09: // HT
        m_cursor.column = std::min<int>(m_columns - 1, (m_cursor.column / 8 + 1) * 8);
        m_cursor.pending_wrap = false;
        return;
    case 0x0A: // LF
    case 0x0B: // VT
    case 0x0C: // FF
        line_feed();
        return;
    case 0x0D: carriage_return(); return;
    case 0x0E: // SO and SI switch between G1 and G0; only G0 is ever designated here.
    case 0x0F:
    default: return;
    }
}

void Emulator::dispatch_escape(unsigned char final_byte)
{
    const char intermediate = m_intermediate;
    m_state = ParseState::Ground;
    m_intermediate = 0;
    if (intermediate == '(') {
        m_dec_graphics = final_byte == '0';
        return;
    }
    if (intermediate != 0) return; // Other charsets, DECALN and friends change nothing we keep.
    switch (final_byte) {
    case '[':
        m_state = ParseState::Csi;
        m_parameters.clear();
        m_parameter_started = false;
        m_parameter_dropped = false;
        m_private_marker = 0;
        return;
    case ']':
        m_state = ParseState::Osc;
        m_osc.clear();
        return;
    case 'P': // DCS
    case 'X': // SOS
    case '^': // PM
    case '_': // APC
        m_state = ParseState::String;
        m_string_length = 0;
        return;
    case '7': m_saved_cursor = m_cursor; return;
    case '8':
        m_cursor = m_saved_cursor;
        move_to(m_cursor.row, m_cursor.column);
        return;
    case 'D': line_feed(); return;
    case 'E':
        carriage_return();
        line_feed();
        return;
    case 'M': reverse_line_feed(); return;
    case 'c': {
        const auto rows = m_rows;
        const auto columns = m_columns;
        const auto title = m_title;
        *this = Emulator(rows, columns);
        m_title = title;
        return;
    }
    default: return;
    }
}

void Emulator::add_parameter(int value)
{
    m_parameter_dropped = m_parameters.size() >= max_parameters;
    if (!m_parameter_dropped) m_parameters.push_back(value);
}

int Emulator::parameter(std::size_t index, int fallback) const
{
    if (index >= m_parameters.size() || m_parameters[index] <= 0) return fallback;
    return m_parameters[index];
}

void Emulator::dispatch_csi(unsigned char final_byte)
{
    if (m_private_marker == '?') {
        if (final_byte == 'h' || final_byte == 'l') {
            for (const int mode : m_parameters) set_private_mode(mode, final_byte == 'h');
        } else if (final_byte == 'J' && m_intermediate == 0) {
            erase_display(std::max(0, m_parameters.empty() ? 0 : m_parameters[0]));
        } else if (final_byte == 'K' && m_intermediate == 0) {
            erase_line(std::max(0, m_parameters.empty() ? 0 : m_parameters[0]));
        }
        m_intermediate = 0;
        return;
    }
    const bool plain = m_private_marker == 0 && m_intermediate == 0;
    m_intermediate = 0;
    if (!plain) return; // Keyboard protocols, cursor styles, soft reset: nothing on the grid.

    const int count = parameter(0, 1);
    auto& cursor = m_cursor;
    switch (final_byte) {
    case '@': insert_characters(count); return;
    case 'A': {
        const int floor = cursor.row >= m_scroll_top ? m_scroll_top : 0;
        move_to(std::max(floor, cursor.row - count), cursor.column);
        return;
    }
    case 'B':
    case 'e': {
        const int ceiling = cursor.row <= m_scroll_bottom ? m_scroll_bottom : m_rows - 1;
        move_to(std::min(ceiling, cursor.row + count), cursor.column);
        return;
    }
    case 'C':
    case 'a': move_to(cursor.row, cursor.column + count); return;
    case 'D': move_to(cursor.row, cursor.column - count); return;
    case 'E': {
        const int ceiling = cursor.row <= m_scroll_bottom ? m_scroll_bottom : m_rows - 1;
        move_to(std::min(ceiling, cursor.row + count), 0);
        return;
    }
    case 'F': {
        const int floor = cursor.row >= m_scroll_top ? m_scroll_top : 0;
        move_to(std::max(floor, cursor.row - count), 0);
        return;
    }
    case 'G':
    case '`': move_to(cursor.row, count - 1); return;
    case 'H':
    case 'f': {
        const int row = parameter(0, 1) - 1;
        const int column = parameter(1, 1) - 1;
        if (cursor.origin_mode) move_to(std::min(m_scroll_top + row, m_scroll_bottom), column);
        else move_to(row, column);
        return;
    }
    case 'I':
        for (int step = 0; step < count && cursor.column < m_columns - 1; ++step) control(0x09);
        return;
    case 'Z':
        for (int step = 0; step < count && cursor.column > 0; ++step)
            move_to(cursor.row, ((cursor.column - 1) / 8) * 8);
        return;
    case 'J': erase_display(m_parameters.empty() ? 0 : std::max(0, m_parameters[0])); return;
    case 'K': erase_line(m_parameters.empty() ? 0 : std::max(0, m_parameters[0])); return;
    case 'L': insert_lines(count); return;
    case 'M': delete_lines(count); return;
    case 'P': delete_characters(count); return;
    case 'S': scroll_up(m_scroll_top, m_scroll_bottom, count); return;
    case 'T':
        // With five parameters this is a mouse-tracking request, not a scroll.
        if (m_parameters.size() <= 1) scroll_down(m_scroll_top, m_scroll_bottom, count);
        return;
    case 'X': {
        const int end = std::min<int>(m_columns, cursor.column + count);
        erase_cells(cursor.row, cursor.column, end);
        cursor.pending_wrap = false;
        return;
    }
    case 'b':
        if (m_last_printed != 0)
            for (int step = 0; step < std::min(count, m_rows * m_columns); ++step) print(m_last_printed);
        return;
    case 'd': {
        const int row = count - 1;
        if (cursor.origin_mode) move_to(std::min(m_scroll_top + row, m_scroll_bottom), cursor.column);
        else move_to(row, cursor.column);
        return;
    }
    case 'r': {
        const int top = parameter(0, 1) - 1;
        const int bottom = std::min<int>(parameter(1, m_rows), m_rows) - 1;
        if (top >= bottom) return;
        m_scroll_top = top;
        m_scroll_bottom = bottom;
        move_to(cursor.origin_mode ? m_scroll_top : 0, 0);
        return;
    }
    case 's': m_saved_cursor = cursor; return;
    case 'u':
        cursor = m_saved_cursor;
        move_to(cursor.row, cursor.column);
        return;
    default: return; // SGR, device reports, window operations: nothing on the grid.
    }
}

void Emulator::set_private_mode(int mode, bool enabled)
{
    switch (mode) {
    case 6:
        m_cursor.origin_mode = enabled;
        move_to(enabled ? m_scroll_top : 0, 0);
        return;
    case 7:
        m_autowrap = enabled;
        if (!enabled) m_cursor.pending_wrap = false;
        return;
    case 47: switch_screen(enabled, false, false); return;
    case 1047: switch_screen(enabled, false, true); return;
    case 1048:
        if (enabled) m_saved_main_cursor = m_cursor;
        else m_cursor = m_saved_main_cursor;
        return;
    case 1049: switch_screen(enabled, true, true); return;
    case 2026:
        // Synchronized output: the program draws a whole frame between the two switches; a
        // reader in between must see the frame before, not half of this one.
        if (enabled && !m_frame_open) {
            m_frame = screen(); // assignment reuses the rows' storage of the last frame
            m_frame_cursor_row = m_cursor.row;
            m_frame_open = true;
            ++m_frame_serial;
        } else if (!enabled) {
            m_frame_open = false;
        }
        return;
    default: return;
    }
}

void Emulator::switch_screen(bool alternate, bool save_cursor, bool clear)
{
    if (alternate == m_alternate_active) return;
    if (alternate) {
        if (save_cursor) m_saved_main_cursor = m_cursor;
        m_main_cursor_row = m_cursor.row;
        m_alternate_active = true;
        if (clear) m_alternate.rows.assign(m_rows, blank_row());
    } else {
        m_alternate_active = false;
        if (save_cursor) m_cursor = m_saved_main_cursor;
    }
    m_cursor.pending_wrap = false;
    move_to(m_cursor.row, m_cursor.column);
}

void Emulator::dispatch_osc()
{
    const auto separator = m_osc.find(';');
    const std::string_view command = std::string_view(m_osc).substr(0, separator);
    if ((command == "0" || command == "2") && separator != std::string::npos) m_title = m_osc.substr(separator + 1);
    m_osc.clear();
}

void Emulator::carriage_return()
{
    m_cursor.column = 0;
    m_cursor.pending_wrap = false;
}

void Emulator::line_feed()
{
    m_cursor.pending_wrap = false;
    if (m_cursor.row == m_scroll_bottom) scroll_up(m_scroll_top, m_scroll_bottom, 1);
    else if (m_cursor.row < m_rows - 1) ++m_cursor.row;
}

void Emulator::reverse_line_feed()
{
    m_cursor.pending_wrap = false;
    if (m_cursor.row == m_scroll_top) scroll_down(m_scroll_top, m_scroll_bottom, 1);
    else if (m_cursor.row > 0) --m_cursor.row;
}

void Emulator::scroll_up(int top, int bottom, int count)
{
    auto& rows = screen().rows;
    count = std::min(count, bottom - top + 1);
    std::rotate(rows.begin() + top, rows.begin() + top + count, rows.begin() + bottom + 1);
    for (int row = bottom - count + 1; row <= bottom; ++row) rows[row] = blank_row();
    // The row above the region no longer continues into what now follows it.
    if (top > 0) rows[top - 1].wrapped = false;
}

void Emulator::scroll_down(int top, int bottom, int count)
{
    auto& rows = screen().rows;
    count = std::min(count, bottom - top + 1);
    std::rotate(rows.begin() + top, rows.begin() + bottom + 1 - count, rows.begin() + bottom + 1);
    for (int row = top; row < top + count; ++row) rows[row] = blank_row();
    if (top > 0) rows[top - 1].wrapped = false;
    rows[bottom].wrapped = false;
}

void Emulator::move_to(int row, int column)
{
    m_cursor.row = std::clamp(row, 0, m_rows - 1);
    m_cursor.column = std::clamp(column, 0, m_columns - 1);
    m_cursor.pending_wrap = false;
}

void Emulator::erase_cells(int row, int from_column, int to_column)
{
    auto& cells = screen().rows[row].cells;
    if (from_column >= to_column) return;
    // A wide character cut by the erased span loses its other half too.
    if (cells[from_column].code == 0 && from_column > 0) cells[from_column - 1].code = U' ';
    if (to_column < m_columns && cells[to_column].code == 0) cells[to_column].code = U' ';
    for (int column = from_column; column < to_column; ++column) cells[column].code = U' ';
}

void Emulator::erase_display(int mode)
{
    auto& rows = screen().rows;
    const int row = m_cursor.row;
    switch (mode) {
    case 0:
        erase_line(0);
        for (int below = row + 1; below < m_rows; ++below) rows[below] = blank_row();
        return;
    case 1:
        for (int above = 0; above < row; ++above) rows[above] = blank_row();
        erase_line(1);
        return;
    case 2:
        for (auto& each : rows) each = blank_row();
        return;
    default: return; // 3 clears the scrollback, which is never kept.
    }
}

void Emulator::erase_line(int mode)
{
    auto& row = screen().rows[m_cursor.row];
    switch (mode) {
    case 0:
        erase_cells(m_cursor.row, m_cursor.column, m_columns);
        row.wrapped = false;
        return;
    case 1: erase_cells(m_cursor.row, 0, m_cursor.column + 1); return;
    case 2:
        erase_cells(m_cursor.row, 0, m_columns);
        row.wrapped = false;
        return;
    default: return;
    }
}

void Emulator::insert_characters(int count)
{
    auto& cells = screen().rows[m_cursor.row].cells;
    const int column = m_cursor.column;
    count = std::min(count, m_columns - column);
    if (cells[column].code == 0 && column > 0) {
        cells[column - 1].code = U' ';
        cells[column].code = U' ';
    }
    std::rotate(cells.begin() + column, cells.end() - count, cells.end());
    for (int index = column; index < column + count; ++index) cells[index].code = U' ';
    // A wide character pushed half off the right edge is dropped.
    if (cells[m_columns - 1].code != 0 && character_width(cells[m_columns - 1].code) == 2)
        cells[m_columns - 1].code = U' ';
    m_cursor.pending_wrap = false;
}

void Emulator::delete_characters(int count)
{
    auto& cells = screen().rows[m_cursor.row].cells;
    const int column = m_cursor.column;
    count = std::min(count, m_columns - column);
    if (cells[column].code == 0 && column > 0) cells[column - 1].code = U' ';
    const int end = column + count;
    if (end < m_columns && cells[end].code == 0) cells[end].code = U' ';
    std::rotate(cells.begin() + column, cells.begin() + end, cells.end());
    for (int index = m_columns - count; index < m_columns; ++index) cells[index].code = U' ';
    m_cursor.pending_wrap = false;
}

void Emulator::insert_lines(int count)
{
    if (m_cursor.row < m_scroll_top || m_cursor.row > m_scroll_bottom) return;
    scroll_down(m_cursor.row, m_scroll_bottom, count);
    m_cursor.column = 0;
    m_cursor.pending_wrap = false;
}

void Emulator::delete_lines(int count)
{
    if (m_cursor.row < m_scroll_top || m_cursor.row > m_scroll_bottom) return;
    scroll_up(m_cursor.row, m_scroll_bottom, count);
    m_cursor.column = 0;
    m_cursor.pending_wrap = false;
}

void Emulator::resize(std::uint16_t rows, std::uint16_t columns)
{
    rows = std::clamp<std::uint16_t>(rows, 1, max_rows);
    columns = std::clamp<std::uint16_t>(columns, 1, max_columns);
    if (rows == m_rows && columns == m_columns) return;

    const auto fit = [&](Screen& target, int cursor_row) {
        // Rows go from the top when the cursor would otherwise fall off the bottom, as the
        // program keeps writing at the cursor.
        const int dropped = std::max(0, cursor_row - (rows - 1));
        std::vector<Row> kept;
        kept.reserve(rows);
        for (int index = dropped; index < static_cast<int>(target.rows.size()) && static_cast<int>(kept.size()) < rows; ++index)
            kept.push_back(std::move(target.rows[index]));
        while (static_cast<int>(kept.size()) < rows) kept.push_back(Row{std::vector<Cell>(columns), false});
        for (auto& row : kept) {
            row.cells.resize(columns);
            // A wide character cut at the new right edge is dropped.
            if (row.cells.back().code != 0 && character_width(row.cells.back().code) == 2) row.cells.back().code = U' ';
        }
        kept.back().wrapped = false;
        target.rows = std::move(kept);
        return dropped;
    };
    const int dropped_active = fit(screen(), m_cursor.row);
    // The main screen under the alternate one keeps the rows around its own cursor, where the
    // program goes on writing once it leaves the alternate screen.
    const int dropped_main = m_alternate_active ? fit(m_main, m_main_cursor_row) : 0;
    if (!m_alternate_active) fit(m_alternate, 0);

    m_rows = rows;
    m_columns = columns;
    m_scroll_top = 0;
    m_scroll_bottom = m_rows - 1;
    const auto clamp_cursor = [&](Cursor& cursor, int dropped) {
        cursor.row = std::clamp(cursor.row - dropped, 0, m_rows - 1);
        cursor.column = std::clamp(cursor.column, 0, m_columns - 1);
        cursor.pending_wrap = false;
    };
    clamp_cursor(m_cursor, dropped_active);
    clamp_cursor(m_saved_cursor, dropped_active);
    clamp_cursor(m_saved_main_cursor, dropped_main);
    m_main_cursor_row = std::clamp(m_main_cursor_row - dropped_main, 0, m_rows - 1);
}

std::string Emulator::text() const
{
    return screen_text(screen());
}

std::string Emulator::last_frame_text() const
{
    return screen_text(m_frame_open ? m_frame : screen());
}

std::string Emulator::cursor_line() const
{
    return line_text(screen(), m_cursor.row);
}

std::string Emulator::last_frame_cursor_line() const
{
    return m_frame_open ? line_text(m_frame, m_frame_cursor_row) : cursor_line();
}

void Emulator::append_row_text(std::string& out, const Row& row)
{
    int last = static_cast<int>(row.cells.size()) - 1;
    const int kept = row.wrapped ? std::min(row.wrap_width, last + 1) : 0;
    while (last >= kept && (row.cells[last].code == U' ' || row.cells[last].code == 0)) --last;
    for (int column = 0; column <= last; ++column) {
        const char32_t code = row.cells[column].code;
        if (code >= 0x20 && code < 0x80) out.push_back(static_cast<char>(code));
        else if (code != 0) append_utf8(out, code);
    }
}

std::string Emulator::screen_text(const Screen& screen)
{
    std::string out;
    // The supervision reads every agent's screen five times a second: one allocation per read.
    std::size_t cells = 0;
    for (const auto& row : screen.rows) cells += row.cells.size() + 1;
    out.reserve(cells + cells / 2);
    for (const auto& row : screen.rows) {
        append_row_text(out, row);
        if (!row.wrapped) out.push_back('\n');
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string Emulator::line_text(const Screen& screen, int row)
{
    const int count = static_cast<int>(screen.rows.size());
    if (count == 0) return {};
    row = std::clamp(row, 0, count - 1);
    int first = row;
    while (first > 0 && screen.rows[first - 1].wrapped) --first;
    int last = row;
    while (last + 1 < count && screen.rows[last].wrapped) ++last;
    std::string out;
    for (int index = first; index <= last; ++index) append_row_text(out, screen.rows[index]);
    return out;
}

} // namespace tbk::terminals
