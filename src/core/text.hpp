// Text helpers shared by every subsystem: trimming by the Unicode White_Space property and
// splitting into lines. Depends on nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tbk {

/// `text` without the white space at both ends, the Unicode White_Space characters included
/// (no-break space, ideographic space, line and paragraph separators...). Invalid UTF-8 is not
/// white space and stays. Pure.
std::string_view trim_white_space(std::string_view text);

/// Whether the code point `code` has the Unicode White_Space property. Pure.
bool is_unicode_white_space(char32_t code);

/// Whether `text` is well-formed UTF-8. Pure.
bool is_valid_utf8(std::string_view text);

/// What a UTF-8 lead byte asks of the bytes after it: how many continuation bytes follow, and
/// the range the first of them must fall in (the rule that keeps out overlong forms, surrogates
/// and code points above U+10FFFF); the others are all 0x80-0xBF.
struct Utf8Lead {
    std::size_t continuations = 0; ///< 0: the byte cannot start a sequence of several bytes
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

/// The rule of `lead`. Pure.
constexpr Utf8Lead utf8_lead(unsigned char lead)
{
    Utf8Lead rule;
    if (lead >= 0xC2 && lead <= 0xDF) {
        rule.continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        rule.continuations = 2;
        if (lead == 0xE0) rule.low = 0xA0;
        if (lead == 0xED) rule.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        rule.continuations = 3;
        if (lead == 0xF0) rule.low = 0x90;
        if (lead == 0xF4) rule.high = 0x8F;
    }
    return rule;
}

/// The leading part of `text` up to its first white-space character (Unicode White_Space);
/// the whole text when it has none. Pure.
std::string_view first_word(std::string_view text);

/// The first `count` characters (code points, not bytes) of `text`, or all of it when shorter;
/// a cut never splits a character. `text` must be well-formed UTF-8. Pure.
std::string_view first_characters(std::string_view text, std::size_t count);

/// The lines of `text`: split at every line feed, a carriage return right before it dropped,
/// each line trimmed, empty lines left out. Pure.
std::vector<std::string> trimmed_lines(std::string_view text);

/// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right; a
/// replacement is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

/// `text` with every character that is not an ASCII letter or digit replaced by one "-" (one per
/// character, not per byte); letter case is kept. The agents name their per-project folders so,
/// and so do the project's own files kept outside it. Pure.
std::string path_slug(std::string_view text);

} // namespace tbk
