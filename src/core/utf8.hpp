// UTF-8 checks for bytes that come from outside (program output, file names): ill-formed bytes
// become U+FFFD by maximal subparts, so what reaches the page is always valid text. Depends on
// nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tbk {

/// Appends `bytes` to `out` as valid UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_sanitised_utf8(std::string& out, std::string_view bytes);

/// `bytes` as valid UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string sanitised_utf8(std::string_view bytes);

/// The length of the incomplete but so far valid sequence at the end of `bytes` (0 to 3).
std::size_t incomplete_tail(std::string_view bytes);

} // namespace tbk
