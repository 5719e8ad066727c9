// UTF-8 text checks and conversions: names and contents read from the file system are bytes,
// while the page works with valid UTF-8. Depends on nothing of the project.
#pragma once

#include <string>
#include <string_view>

namespace tbk::unicode {

/// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF;
/// NUL is a character like any other).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each maximal
/// ill-formed subpart, so that a name that is not valid UTF-8 can still be shown.
std::string to_valid_utf8(std::string_view bytes);

/// Full Unicode lower-casing (characters whose lower case is longer are expanded); ill-formed
/// sequences are replaced first as by to_valid_utf8.
std::string to_lower(std::string_view text);

/// Lower-cases the ASCII letters A to Z only.
std::string to_lower_ascii(std::string_view text);

/// Whether `left` and `right` are equal when the ASCII letters A to Z are compared without case.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

} // namespace tbk::unicode
