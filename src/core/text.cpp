#include "core/text.hpp"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tbk {

namespace {

bool is_white_space(char32_t code)
{
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680
        || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F
        || code == 0x3000;
}

/// The code point that starts at `text[at]` and its length in bytes; length 0 for bytes that are
/// not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; }
    else return {0, 0};
    if (at + length > text.size()) return {0, 0};
    for (std::size_t index = 1; index < length; ++index) {
        const auto next = static_cast<unsigned char>(text[at + index]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length};
}

/// The start of the code point that ends right before `end`, or `end` when the bytes there
/// are not one well-formed sequence.
std::size_t previous_start(std::string_view text, std::size_t end)
{
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [code, length] = decode_at(text, start);
    return length == end - start ? start : end;
}

} // namespace

std::string_view trim_white_space(std::string_view text)
{
    std::size_t first = 0;
    while (first < text.size()) {
        const auto [code, length] = decode_at(text, first);
        if (length == 0 || !is_white_space(code)) break;
        first += length;
    }
    std::size_t end = text.size();
    while (end > first) {
        const auto start = previous_start(text, end);
        if (start == end || start < first) break;
        if (!is_white_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(first, end - first);
}

bool is_unicode_white_space(char32_t code)
{
    return is_white_space(code);
}

// Runs of ASCII are skipped sixteen or eight bytes at a time: transcripts and most texts checked
// here are mostly ASCII, and usage collection checks gigabytes of them.
bool is_valid_utf8(std::string_view text)
{
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
#ifdef __SSE2__
        if (at + 16 <= size
            && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at))) == 0) {
            at += 16;
            continue;
        }
#endif
        if (at + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + at, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned char lead = data[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        const Utf8Lead rule = utf8_lead(lead);
        if (rule.continuations == 0) return false;
        const std::size_t length = rule.continuations + 1;
        if (at + length > size) return false;
        if (data[at + 1] < rule.low || data[at + 1] > rule.high) return false;
        for (std::size_t next = 2; next < length; ++next)
            if ((data[at + next] & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

std::string_view first_characters(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (seen == count) return text.substr(0, at);
        ++seen;
    }
    return text;
}

std::string_view first_word(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [code, length] = decode_at(text, at);
        if (length == 0) {
            ++at; // a stray byte is part of the word
            continue;
        }
        if (is_white_space(code)) break;
        at += length;
    }
    return text.substr(0, at);
}

std::vector<std::string> trimmed_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto trimmed = trim_white_space(line); !trimmed.empty()) lines.emplace_back(trimmed);
        start = end + 1;
    }
    return lines;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string path_slug(std::string_view text)
{
    std::string slug;
    slug.reserve(text.size());
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
            slug.push_back(character);
        // Continuation bytes belong to the character their lead byte already turned into "-".
        else if ((byte & 0xC0) != 0x80) slug.push_back('-');
    }
    return slug;
}

} // namespace tbk
