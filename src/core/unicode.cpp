#include "core/unicode.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <glib.h>
#include <memory>

namespace tbk::unicode {

namespace {

struct GFree {
    void operator()(gchar* text) const noexcept { g_free(text); }
};

} // namespace

std::string to_lower(std::string_view text)
{
    // Most names are ASCII, whose full lower case is the ASCII one.
    if (std::all_of(text.begin(), text.end(), [](char character) { return static_cast<unsigned char>(character) < 0x80; }))
        return to_lower_ascii(text);
    const std::string valid = sanitised_utf8(text);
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

std::pair<char32_t, std::size_t> first_code_point(std::string_view text)
{
    if (text.empty()) return {0, 0};
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (length > text.size()) return {0xFFFD, 1};
    const gunichar code = g_utf8_get_char_validated(text.data(), static_cast<gssize>(length));
    if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) return {0xFFFD, 1};
    return {static_cast<char32_t>(code), length};
}

bool is_alphabetic(char32_t code)
{
    if (code < 0x80) return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
    return g_unichar_isalpha(static_cast<gunichar>(code));
}

bool is_letter_or_digit(char32_t code)
{
    if (code < 0x80) return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
    return g_unichar_isalnum(static_cast<gunichar>(code));
}

bool is_letter_or_number(char32_t character)
{
    switch (g_unichar_type(static_cast<gunichar>(character))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER: return true;
    default: return false;
    }
}

std::u32string code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (text.front() == '\0') {
            out.push_back(U'\0');
            text.remove_prefix(1);
            continue;
        }
        const gunichar character = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            out.push_back(U'\uFFFD');
            text.remove_prefix(1);
            continue;
        }
        out.push_back(static_cast<char32_t>(character));
        text.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data()));
    }
    return out;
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

bool is_alphanumeric(std::uint32_t code_point)
{
    if (code_point < 0x80) {
        const auto character = static_cast<char>(code_point);
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9');
    }
    const auto character = static_cast<gunichar>(code_point);
    if (g_unichar_isalnum(character)) return true;
    const auto type = g_unichar_type(character);
    return type == G_UNICODE_SPACING_MARK || type == G_UNICODE_NON_SPACING_MARK;
}

std::string decompose_canonical(std::string_view text)
{
    const std::unique_ptr<gchar, GFree> decomposed(
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD));
    return decomposed ? std::string(decomposed.get()) : std::string();
}

std::string compose_canonical(std::string_view text)
{
    const std::unique_ptr<gchar, GFree> composed(
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC));
    return composed ? std::string(composed.get()) : std::string();
}

bool is_nonspacing_mark(char32_t code)
{
    return code >= 0x80 && g_unichar_type(static_cast<gunichar>(code)) == G_UNICODE_NON_SPACING_MARK;
}

bool is_other(char32_t code)
{
    switch (g_unichar_type(static_cast<gunichar>(code))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE: return true;
    default: return false;
    }
}

bool is_white_space(char32_t code)
{
    // The White_Space property, listed: the library's own test also counts other separators.
    switch (code) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    default: return code >= 0x2000 && code <= 0x200A;
    }
}

bool is_punctuation(char32_t code)
{
    switch (g_unichar_type(static_cast<gunichar>(code))) {
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION: return true;
    default: return false;
    }
}

void append_utf8(std::string& out, char32_t code)
{
    char buffer[6];
    const auto length = g_unichar_to_utf8(static_cast<gunichar>(code), buffer);
    out.append(buffer, static_cast<std::size_t>(length));
}

} // namespace tbk::unicode
