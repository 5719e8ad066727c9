// Turning a terminal's output bytes into text for the page, read by read: a character cut by a
// read boundary is held back (at most 3 bytes) and completed by the next read, so the page never
// sees half of one; ill-formed bytes become U+FFFD by maximal subparts. Depends on core/utf8.
#pragma once

#include "core/utf8.hpp"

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

using tbk::append_sanitised_utf8;
using tbk::incomplete_tail;

} // namespace tbk::terminals
