// Turning a terminal's output bytes into text for the page, read by read: a character cut by a
// read boundary is held back (at most 3 bytes) and completed by the next read, so the page never
// sees half of one; ill-formed bytes become U+FFFD by maximal subparts. Depends on nothing.
#pragma once

#include <string>
#include <string_view>

namespace tbk::terminals {

/// Thread: one reader at a time.
class Utf8Stream {
public:
    /// The text of `bytes` after what was held back, holding back an incomplete sequence at the end.
    std::string decode(std::string_view bytes);

    /// The bytes still held back at the end of the output, as U+FFFD; empty when none.
    std::string finish();

private:
    std::string m_carry;
};

/// Appends `bytes` to `out` as valid UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_sanitised_utf8(std::string& out, std::string_view bytes);

/// The length of the incomplete but so far valid sequence at the end of `bytes` (0 to 3).
std::size_t incomplete_tail(std::string_view bytes);

} // namespace tbk::terminals
