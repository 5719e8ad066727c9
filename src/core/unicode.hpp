// Letter case of UTF-8 text: the file search compares names without case, the workspace watch
// compares folder names without the case of ASCII letters. Depends on core/utf8.
#pragma once

#include <string>
#include <string_view>

namespace tbk::unicode {

/// Full Unicode lower-casing (characters whose lower case is longer are expanded); ill-formed
/// sequences are replaced first as by sanitised_utf8.
std::string to_lower(std::string_view text);

/// Lower-cases the ASCII letters A to Z only.
std::string to_lower_ascii(std::string_view text);

/// Whether `left` and `right` are equal when the ASCII letters A to Z are compared without case.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

} // namespace tbk::unicode
