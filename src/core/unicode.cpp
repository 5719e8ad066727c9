#include "core/unicode.hpp"

#include <algorithm>
#include <glib.h>
#include <memory>

namespace tbk::unicode {

namespace {

/// The length of the well-formed sequence that starts at `position`, or 0 with `bad_length` set
/// to the number of bytes of its maximal ill-formed subpart.
std::size_t sequence_length(std::string_view bytes, std::size_t position, std::size_t& bad_length)
{
    const auto lead = static_cast<unsigned char>(bytes[position]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F; // surrogates are not characters
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F; // nothing past U+10FFFF
    } else {
        bad_length = 1;
        return 0;
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (position + index >= bytes.size()) {
            bad_length = index;
            return 0;
        }
        const auto next = static_cast<unsigned char>(bytes[position + index]);
        const unsigned char next_low = index == 1 ? low : 0x80;
        const unsigned char next_high = index == 1 ? high : 0xBF;
        if (next < next_low || next > next_high) {
            bad_length = index;
            return 0;
        }
    }
    return length;
}

struct GFree {
    void operator()(gchar* text) const noexcept { g_free(text); }
};

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t position = 0;
    while (position < bytes.size()) {
        std::size_t bad_length = 0;
        const auto length = sequence_length(bytes, position, bad_length);
        if (length == 0) return false;
        position += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        std::size_t bad_length = 0;
        const auto length = sequence_length(bytes, position, bad_length);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            position += bad_length;
        } else {
            text.append(bytes.substr(position, length));
            position += length;
        }
    }
    return text;
}

std::string to_lower(std::string_view text)
{
    // Most names are ASCII, whose full lower case is the ASCII one.
    if (std::all_of(text.begin(), text.end(), [](char character) { return static_cast<unsigned char>(character) < 0x80; }))
        return to_lower_ascii(text);
    const std::string valid = to_valid_utf8(text);
    // The library works on NUL-terminated pieces; a NUL is kept as it is between them.
    std::string lowered;
    std::size_t start = 0;
    while (start <= valid.size()) {
        auto end = valid.find('\0', start);
        if (end == std::string::npos) end = valid.size();
        const std::unique_ptr<gchar, GFree> piece(g_utf8_strdown(valid.data() + start, static_cast<gssize>(end - start)));
        if (piece) lowered += piece.get();
        if (end == valid.size()) break;
        lowered += '\0';
        start = end + 1;
    }
    return lowered;
}

std::string to_lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    return left.size() == right.size() && to_lower_ascii(left) == to_lower_ascii(right);
}

} // namespace tbk::unicode
