#include "core/utf8.hpp"

namespace tbk {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Lead {
    int length = 0; ///< 0 for a byte that starts no sequence.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF; ///< Bounds of the first continuation byte.
};

Lead lead_of(unsigned char byte)
{
    if (byte < 0x80) return {1};
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return {4};
    return {0};
}

/// How many bytes from `start` form a valid prefix of the sequence `lead` begins (1 at least).
std::size_t valid_prefix(std::string_view bytes, std::size_t start, const Lead& lead)
{
    std::size_t length = 1;
    while (length < static_cast<std::size_t>(lead.length) && start + length < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[start + length]);
        const unsigned char lower = length == 1 ? lead.lower : 0x80;
        const unsigned char upper = length == 1 ? lead.upper : 0xBF;
        if (byte < lower || byte > upper) break;
        ++length;
    }
    return length;
}

} // namespace

void append_sanitised_utf8(std::string& out, std::string_view bytes)
{
    std::size_t index = 0;
    while (index < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++index;
            continue;
        }
        const Lead lead = lead_of(byte);
        if (lead.length == 0) {
            out.append(replacement);
            ++index;
            continue;
        }
        const auto length = valid_prefix(bytes, index, lead);
        if (length == static_cast<std::size_t>(lead.length)) out.append(bytes.substr(index, length));
        else out.append(replacement);
        index += length;
    }
}

std::size_t incomplete_tail(std::string_view bytes)
{
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto start = bytes.size() - back;
        const auto byte = static_cast<unsigned char>(bytes[start]);
        if (byte >= 0x80 && byte <= 0xBF) continue; // a continuation byte: look further back
        const Lead lead = lead_of(byte);
        if (lead.length <= 1 || static_cast<std::size_t>(lead.length) <= back) return 0;
        return valid_prefix(bytes, start, lead) == back ? back : 0;
    }
    return 0;
}

std::string sanitised_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    append_sanitised_utf8(out, bytes);
    return out;
}

} // namespace tbk
