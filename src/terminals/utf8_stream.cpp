#include "terminals/utf8_stream.hpp"

namespace tbk::terminals {

std::string Utf8Stream::decode(std::string_view bytes)
{
    std::string joined;
    std::string_view input = bytes;
    if (!m_carry.empty()) {
        joined = std::move(m_carry);
        joined.append(bytes);
        input = joined;
    }
    const auto held = incomplete_tail(input);
    std::string out;
    out.reserve(input.size());
    append_sanitised_utf8(out, input.substr(0, input.size() - held));
    m_carry.assign(input.substr(input.size() - held));
    return out;
}

std::string Utf8Stream::finish()
{
    std::string out;
    append_sanitised_utf8(out, m_carry);
    m_carry.clear();
    return out;
}

} // namespace tbk::terminals
