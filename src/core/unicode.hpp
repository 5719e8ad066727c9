// Letter case and character classes of UTF-8 text: the file search compares names without case,
// the workspace watch compares folder names without the case of ASCII letters, the supervision
// engine reads letters and digits on agent screens. Depends on core/utf8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tbk::unicode {

/// Full Unicode lower-casing (characters whose lower case is longer are expanded); ill-formed
/// sequences are replaced first as by sanitised_utf8.
std::string to_lower(std::string_view text);

/// The code point at the start of `text` and its length in bytes; an ill-formed or cut sequence
/// gives U+FFFD and 1, an empty text 0 and 0.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text);

/// Whether `code` is alphabetic in the Unicode sense (letters of every script).
bool is_alphabetic(char32_t code);

/// Whether `code` is a letter or a digit in the Unicode sense.
bool is_letter_or_digit(char32_t code);

/// Whether `character` is a letter or a number (Unicode general categories L* and N*).
bool is_letter_or_number(char32_t character);

/// The characters of well-formed UTF-8 `text`; an ill-formed sequence gives U+FFFD for each of
/// its bytes.
std::u32string code_points(std::string_view text);

/// Lower-cases the ASCII letters A to Z only.
std::string to_lower_ascii(std::string_view text);

/// Whether `left` and `right` are equal when the ASCII letters A to Z are compared without case.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

/// Whether `code_point` is a letter (L*), a number (Nd, Nl, No) or a combining mark (Mn, Mc)
/// that belongs inside a word, as in the vowel signs of Indic scripts.
bool is_alphanumeric(std::uint32_t code_point);

/// The canonical decomposition (NFD) of valid UTF-8 `text`; an empty text when it is not valid.
std::string decompose_canonical(std::string_view text);

/// The canonical composition (NFC) of valid UTF-8 `text`; an empty text when it is not valid.
std::string compose_canonical(std::string_view text);

/// Whether `code` is a non-spacing combining mark (general category Mn), as the accents that a
/// canonical decomposition splits off.
bool is_nonspacing_mark(char32_t code);

/// Whether `code` is in one of the "other" categories: control, format, unassigned, private use
/// or surrogate (Cc, Cf, Cn, Co, Cs).
bool is_other(char32_t code);

/// Whether `code` has the Unicode White_Space property (tab, line feed, no-break space, ...).
bool is_white_space(char32_t code);

/// Whether `code` is punctuation in the Unicode sense (general categories P*).
bool is_punctuation(char32_t code);

/// `code` as UTF-8, appended to `out`.
void append_utf8(std::string& out, char32_t code);

} // namespace tbk::unicode
