#include "usage/collect_subscription.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "usage/usage_db.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tbk::usage::collect_subscription {

namespace {

constexpr std::int64_t day_ms = 86'400'000;
/// How much of a transcript one read brings in at a time.
constexpr std::size_t tail_block_bytes = std::size_t{4} << 20;

std::int64_t saturating_add(std::int64_t left, std::int64_t right)
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(left, right, &sum)) return sum;
    return right > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// The characters of well-formed UTF-8: every byte but the continuation bytes (10xxxxxx).
std::uint64_t count_characters(std::string_view text)
{
    std::uint64_t continuations = 0;
    std::size_t at = 0;
#ifdef __SSE2__
    // As signed bytes, the continuation bytes are exactly those below -64.
    const __m128i below = _mm_set1_epi8(-64);
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        continuations += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(chunk, below)))));
    }
#endif
    for (; at < text.size(); ++at) continuations += (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    return text.size() - continuations;
}

std::int64_t count_occurrences(std::string_view text, std::string_view marker)
{
    std::int64_t count = 0;
    const char* const end = text.data() + text.size();
    for (const char* at = text.data();;) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), marker.data(), marker.size());
        if (!found) return count;
        ++count;
        at = static_cast<const char*>(found) + marker.size();
    }
}

std::string path_text(const std::filesystem::path& file)
{
    return sanitised_utf8(file.string());
}

/// Collects the parts of one Claude Code record that count, from the scanner's events: its
/// "type", and of its "message" the "usage" token counts and the "model". Builds no document,
/// so that large tool outputs cost only their scan.
class ClaudeRecordReader {
public:
    enum class Count : std::uint8_t { Other, In, Out, CacheRead, CacheWrite };
    enum class Value : std::uint8_t { Other, Text, Object, Integer };

    bool top_object = false;
    std::optional<std::string> type;
    bool message_object = false;
    bool usage_present = false;
    bool usage_object = false;
    std::array<std::int64_t, 5> counts{};
    std::optional<std::string> model;

    /// Whether the text of a key, or of the string value to come, matters.
    bool wants_key_text() const { return m_depth <= 3; }
    bool wants_value_text() const
    {
        return (m_depth == 1 && top_object && m_key1 == Key1::Type) || (m_depth == 2 && m_in_message && m_key2 == Key2::Model);
    }

    void value(Value kind, std::string_view text = {}, std::int64_t integer = 0)
    {
        if (m_depth == 1 && top_object) {
            if (m_key1 == Key1::Type) type = kind == Value::Text ? std::optional<std::string>(text) : std::nullopt;
            else if (m_key1 == Key1::Message) {
                // A repeated "message" replaces the earlier one, as a parsed document would.
                message_object = kind == Value::Object;
                usage_present = usage_object = false;
                counts = {};
                model.reset();
            }
        } else if (m_depth == 2 && m_in_message) {
            if (m_key2 == Key2::Usage) {
                usage_present = true;
                usage_object = kind == Value::Object;
                counts = {};
            } else if (m_key2 == Key2::Model)
                model = kind == Value::Text ? std::optional<std::string>(text) : std::nullopt;
        } else if (m_depth == 3 && m_in_usage && m_key3 != Count::Other) {
            counts[static_cast<std::size_t>(m_key3)] = kind == Value::Integer ? integer : 0;
        }
    }
    void start_object()
    {
        value(Value::Object);
        ++m_depth;
        if (m_depth == 1) top_object = true;
        else if (m_depth == 2 && top_object && m_key1 == Key1::Message) m_in_message = true;
        else if (m_depth == 3 && m_in_message && m_key2 == Key2::Usage) m_in_usage = true;
    }
    void start_array()
    {
        value(Value::Other);
        ++m_depth;
    }
    void end_container()
    {
        if (m_depth == 3) m_in_usage = false;
        if (m_depth == 2) m_in_message = false;
        --m_depth;
    }
    void key(std::string_view name)
    {
        if (m_depth == 1) m_key1 = name == "type" ? Key1::Type : name == "message" ? Key1::Message : Key1::Other;
        else if (m_depth == 2 && m_in_message) m_key2 = name == "usage" ? Key2::Usage : name == "model" ? Key2::Model : Key2::Other;
        else if (m_depth == 3 && m_in_usage)
            m_key3 = name == "input_tokens"                  ? Count::In
                     : name == "output_tokens"               ? Count::Out
                     : name == "cache_read_input_tokens"     ? Count::CacheRead
                     : name == "cache_creation_input_tokens" ? Count::CacheWrite
                                                             : Count::Other;
    }

private:
    enum class Key1 : std::uint8_t { Other, Type, Message };
    enum class Key2 : std::uint8_t { Other, Usage, Model };

    int m_depth = 0;
    bool m_in_message = false;
    bool m_in_usage = false;
    Key1 m_key1 = Key1::Other;
    Key2 m_key2 = Key2::Other;
    Count m_key3 = Count::Other;
};

/// The first '"', '\' or control character of `data` from `at`, sixteen bytes at a time.
std::size_t next_string_special(const char* data, std::size_t at, std::size_t size)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i highest_control = _mm_set1_epi8(0x1F);
    while (at + 16 <= size) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_control), chunk);
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
        if (const int mask = _mm_movemask_epi8(hits)) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        at += 16;
    }
#endif
    for (; at < size; ++at) {
        const auto byte = static_cast<unsigned char>(data[at]);
        if (byte == '"' || byte == '\\' || byte < 0x20) return at;
    }
    return size;
}

int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

/// Checks one line of well-formed UTF-8 against the JSON grammar (RFC 8259: one value, white
/// space around it, unpaired surrogate escapes refused) and hands its structure to a
/// ClaudeRecordReader. Nesting is followed with a stack, not recursion, so no line can exhaust
/// the thread's stack.
class ClaudeLineScanner {
public:
    ClaudeLineScanner(std::string_view line, ClaudeRecordReader& reader) : m_data(line.data()), m_size(line.size()), m_reader(reader) {}

    bool scan()
    {
        enum class Next : std::uint8_t { Value, Key, AfterValue };
        Next next = Next::Value;
        while (true) {
            skip_white_space();
            if (next == Next::Key) {
                if (!at('"')) return false;
                const bool wanted = m_reader.wants_key_text();
                if (!scan_string(wanted)) return false;
                m_reader.key(m_text);
                skip_white_space();
                if (!at(':')) return false;
                ++m_at;
                next = Next::Value;
                continue;
            }
            if (next == Next::AfterValue) {
                if (m_open.empty()) return m_at == m_size;
                if (m_at >= m_size) return false;
                const char character = m_data[m_at++];
                if (character == ',') next = m_open.back() ? Next::Key : Next::Value;
                else if (character == (m_open.back() ? '}' : ']')) {
                    m_open.pop_back();
                    m_reader.end_container();
                } else
                    return false;
                continue;
            }
            if (m_at >= m_size) return false;
            switch (m_data[m_at]) {
            case '{':
                ++m_at;
                m_reader.start_object();
                skip_white_space();
                if (at('}')) {
                    ++m_at;
                    m_reader.end_container();
                    next = Next::AfterValue;
                } else {
                    m_open.push_back(true);
                    next = Next::Key;
                }
                continue;
            case '[':
                ++m_at;
                m_reader.start_array();
                skip_white_space();
                if (at(']')) {
                    ++m_at;
                    m_reader.end_container();
                    next = Next::AfterValue;
                } else
                    m_open.push_back(false);
                continue;
            case '"': {
                const bool wanted = m_reader.wants_value_text();
                if (!scan_string(wanted)) return false;
                m_reader.value(ClaudeRecordReader::Value::Text, m_text);
                break;
            }
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (!scan_number()) return false;
            }
            next = Next::AfterValue;
        }
    }

private:
    bool at(char character) const { return m_at < m_size && m_data[m_at] == character; }

    void skip_white_space()
    {
        while (m_at < m_size && (m_data[m_at] == ' ' || m_data[m_at] == '\t' || m_data[m_at] == '\n' || m_data[m_at] == '\r')) ++m_at;
    }

    bool literal(std::string_view word)
    {
        if (std::string_view(m_data + m_at, m_size - m_at).substr(0, word.size()) != word) return false;
        m_at += word.size();
        m_reader.value(ClaudeRecordReader::Value::Other);
        return true;
    }

    bool scan_number()
    {
        const bool negative = at('-');
        if (negative) ++m_at;
        if (m_at >= m_size || m_data[m_at] < '0' || m_data[m_at] > '9') return false;
        bool integral = true;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (m_data[m_at] == '0') ++m_at;
        else
            for (; m_at < m_size && m_data[m_at] >= '0' && m_data[m_at] <= '9'; ++m_at)
                overflow = overflow || __builtin_mul_overflow(magnitude, 10U, &magnitude)
                           || __builtin_add_overflow(magnitude, static_cast<unsigned>(m_data[m_at] - '0'), &magnitude);
        if (at('.')) {
            integral = false;
            ++m_at;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            integral = false;
            ++m_at;
            if (at('+') || at('-')) ++m_at;
            if (!digits()) return false;
        }
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!integral || overflow || magnitude > largest + (negative ? 1 : 0)) {
            m_reader.value(ClaudeRecordReader::Value::Other);
            return true;
        }
        const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        m_reader.value(ClaudeRecordReader::Value::Integer, {}, value);
        return true;
    }

    bool digits()
    {
        const std::size_t start = m_at;
        while (m_at < m_size && m_data[m_at] >= '0' && m_data[m_at] <= '9') ++m_at;
        return m_at > start;
    }

    /// One string from its opening quote; its decoded text in m_text when `wanted`.
    bool scan_string(bool wanted)
    {
        ++m_at;
        const std::size_t start = m_at;
        bool escaped = false;
        m_scratch.clear();
        while (true) {
            const std::size_t special = next_string_special(m_data, m_at, m_size);
            if (special >= m_size) return false;
            if (escaped && wanted) m_scratch.append(m_data + m_at, special - m_at);
            m_at = special;
            const char character = m_data[m_at];
            if (character == '"') break;
            if (character != '\\') return false; // a raw control character
            if (!escaped && wanted) m_scratch.assign(m_data + start, m_at - start);
            escaped = true;
            if (!scan_escape(wanted)) return false;
        }
        m_text = !wanted ? std::string_view() : escaped ? std::string_view(m_scratch) : std::string_view(m_data + start, m_at - start);
        ++m_at;
        return true;
    }

    /// One escape from its backslash.
    bool scan_escape(bool wanted)
    {
        if (m_at + 1 >= m_size) return false;
        const char kind = m_data[m_at + 1];
        m_at += 2;
        char plain = 0;
        switch (kind) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto code = read_hex4();
            if (!code) return false;
            if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                if (m_at + 1 >= m_size || m_data[m_at] != '\\' || m_data[m_at + 1] != 'u') return false;
                m_at += 2;
                const auto low = read_hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (wanted) append_code_point(*code);
            return true;
        }
        default: return false;
        }
        if (wanted) m_scratch.push_back(plain);
        return true;
    }

    std::optional<char32_t> read_hex4()
    {
        if (m_at + 4 > m_size) return std::nullopt;
        char32_t code = 0;
        for (int index = 0; index < 4; ++index) {
            const int digit = hex_value(m_data[m_at + static_cast<std::size_t>(index)]);
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(digit);
        }
        m_at += 4;
        return code;
    }

    void append_code_point(char32_t code)
    {
        if (code < 0x80) m_scratch.push_back(static_cast<char>(code));
        else if (code < 0x800) {
            m_scratch.push_back(static_cast<char>(0xC0 | (code >> 6)));
            m_scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            m_scratch.push_back(static_cast<char>(0xE0 | (code >> 12)));
            m_scratch.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            m_scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            m_scratch.push_back(static_cast<char>(0xF0 | (code >> 18)));
            m_scratch.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            m_scratch.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            m_scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    const char* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    ClaudeRecordReader& m_reader;
    std::vector<bool> m_open; ///< The open containers, innermost last: true for an object.
    std::string m_scratch;
    std::string_view m_text;
};

struct AntigravityLabel {
    std::string_view label;
    std::string_view id;
};

constexpr std::array<AntigravityLabel, 13> antigravity_labels{{
    {"claude sonnet 4.6", "claude-sonnet-4-6"},
    {"claude opus 4.6 thinking", "claude-opus-4-6-thinking"},
    {"claude opus 4.6 (thinking)", "claude-opus-4-6-thinking"},
    {"gemini 3.1 pro (low)", "gemini-3.1-pro-low"},
    {"gemini 3.1 pro (high)", "gemini-3.1-pro-high"},
    {"gemini 3.6 flash (low)", "gemini-3.6-flash-low"},
    {"gemini 3.6 flash (medium)", "gemini-3.6-flash-medium"},
    {"gemini 3.6 flash (high)", "gemini-3.6-flash-high"},
    {"gemini 3.5 flash (low)", "gemini-3.5-flash-low"},
    {"gemini 3.5 flash (medium)", "gemini-3.5-flash-medium"},
    {"gemini 3.5 flash (high)", "gemini-3.5-flash-high"},
    {"gpt-oss 120b (medium)", "gpt-oss-120b-medium"},
    {"gpt-oss-120b (medium)", "gpt-oss-120b-medium"},
}};

/// The models the Antigravity tool serves, as the built-in price snapshot names them.
constexpr std::array<std::string_view, 11> antigravity_model_ids{
    "gemini-3.6-flash-high", "gemini-3.6-flash-medium", "gemini-3.6-flash-low", "gemini-3.5-flash-high",
    "gemini-3.5-flash-medium", "gemini-3.5-flash-low", "gemini-3.1-pro-high", "gemini-3.1-pro-low",
    "claude-sonnet-4-6", "claude-opus-4-6-thinking", "gpt-oss-120b-medium",
};

constexpr std::string_view model_selection_marker = "Model Selection";

/// The label that follows " to " at `start` of `text`, cleaned up.
std::string antigravity_label_at(std::string_view text, std::size_t start)
{
    std::string_view rest = text.substr(start);
    std::size_t end = rest.size();
    for (const std::string_view stop : {std::string_view(". "), std::string_view("\n"), std::string_view("\\n")})
        end = std::min(end, rest.find(stop));
    std::string_view label = trim_white_space(rest.substr(0, end));
    while (!label.empty() && label.back() == '.') label.remove_suffix(1);
    std::string lowered(trim_white_space(label));
    for (char& character : lowered)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return lowered;
}

} // namespace

std::string offset_key(std::string_view session_id)
{
    return fmt::format("usage_off:{}", session_id);
}

std::uint64_t parse_offset(const std::optional<std::string>& stored)
{
    if (!stored) return 0;
    std::string_view digits = *stored;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return 0;
        if (__builtin_mul_overflow(value, 10U, &value) || __builtin_add_overflow(value, static_cast<unsigned>(digit - '0'), &value))
            return 0;
    }
    return value;
}

std::string day_key(std::int64_t epoch_ms)
{
    // Whole days since 1970-01-01, rounded down, then the civil calendar from a day count.
    std::int64_t days = epoch_ms / day_ms;
    if (epoch_ms % day_ms < 0) --days;
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

TailProgress read_new_lines(const std::filesystem::path& file, std::uint64_t offset,
                            const std::function<void(std::string_view block)>& on_block)
{
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(file, error);
    if (error) return {offset, false};
    // A file shorter than what was read of it was replaced or cut: it is read again whole.
    const std::uint64_t start = size < offset ? 0 : offset;
    if (start == size) return {start, true};

    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!stream) return {offset, false};
    if (start > 0 && ::fseeko(stream.get(), static_cast<off_t>(start), SEEK_SET) != 0) return {offset, false};

    // Only the bytes present when the read began: a file that keeps growing is not chased.
    std::uint64_t remaining = size - start;
    std::uint64_t consumed = 0;
    std::string buffer;
    std::string clean;
    while (remaining > 0) {
        const std::size_t kept = buffer.size();
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, tail_block_bytes));
        buffer.resize(kept + wanted);
        const std::size_t got = std::fread(buffer.data() + kept, 1, wanted, stream.get());
        buffer.resize(kept + got);
        if (got < wanted && std::ferror(stream.get())) return {offset, false};
        remaining -= got;
        const std::size_t last_feed = buffer.rfind('\n');
        if (last_feed != std::string::npos) {
            const std::string_view block(buffer.data(), last_feed + 1);
            if (is_valid_utf8(block)) on_block(block);
            else {
                clean = sanitised_utf8(block);
                on_block(clean);
            }
            consumed += last_feed + 1;
            buffer.erase(0, last_feed + 1);
        }
        if (got == 0) break; // the file was cut while being read
    }
    return {start + consumed, true};
}

std::pair<std::string, std::uint64_t> read_tail(const std::filesystem::path& file, std::uint64_t offset)
{
    std::string text;
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { text.append(block); });
    if (!progress.read) return {std::string(), offset};
    return {std::move(text), progress.offset};
}

void ClaudeMeter::feed(std::string_view block)
{
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_line(trim_white_space(line));
        at = end + 1;
    }
}

void ClaudeMeter::add_line(std::string_view line)
{
    if (line.empty() || line.front() != '{') return; // only objects count
    ClaudeRecordReader record;
    if (!ClaudeLineScanner(line, record).scan() || !record.top_object || !record.type) return;
    if (*record.type == "user") {
        m_tally.messages = saturating_add(m_tally.messages, 1);
        return;
    }
    if (*record.type != "assistant" || !record.message_object || !record.usage_present) return;
    using Count = ClaudeRecordReader::Count;
    const auto count = [&](Count which) { return record.usage_object ? record.counts[static_cast<std::size_t>(which)] : 0; };
    m_tally.tokens_in = saturating_add(m_tally.tokens_in, count(Count::In));
    m_tally.tokens_out = saturating_add(m_tally.tokens_out, count(Count::Out));
    m_tally.cache_read = saturating_add(m_tally.cache_read, count(Count::CacheRead));
    m_tally.cache_write = saturating_add(m_tally.cache_write, count(Count::CacheWrite));
    if (!record.model) return;
    const std::int64_t weight = std::max<std::int64_t>(count(Count::Out), 1);
    const auto known = std::find_if(m_weights.begin(), m_weights.end(), [&](const auto& entry) { return entry.first == *record.model; });
    if (known == m_weights.end()) m_weights.emplace_back(*record.model, weight);
    else known->second = saturating_add(known->second, weight);
}

UsageTally ClaudeMeter::tally() const
{
    UsageTally tally = m_tally;
    tally.provider = "claude";
    tally.exact = true;
    const std::pair<std::string, std::int64_t>* heaviest = nullptr;
    for (const auto& entry : m_weights)
        if (!heaviest || entry.second > heaviest->second) heaviest = &entry;
    if (heaviest) tally.model = heaviest->first;
    return tally;
}

EstimateMeter::EstimateMeter(std::string provider)
{
    m_tally.provider = std::move(provider);
}

void EstimateMeter::feed(std::string_view block)
{
    m_characters += count_characters(block);
    for (const std::string_view marker : {std::string_view("user_message"), std::string_view("\"role\":\"user\""),
                                          std::string_view("\"role\": \"user\""), std::string_view("\"USER_INPUT\"")})
        m_tally.messages = saturating_add(m_tally.messages, count_occurrences(block, marker));
    if (m_tally.provider == "antigravity") scan_model_changes(block);
}

void EstimateMeter::scan_model_changes(std::string_view block)
{
    const auto take = [&](std::size_t after) {
        if (auto id = antigravity_model_id(antigravity_label_at(block, after))) m_tally.model = std::move(*id);
    };
    // Blocks end at line feeds and neither the marker nor " to " holds one, so a selection whose
    // " to " comes in a later block still meets the first " to " after it, as in one text.
    if (m_selection_pending) {
        const auto to = block.find(" to ");
        if (to == std::string_view::npos) return;
        m_selection_pending = false;
        take(to + 4);
    }
    for (auto at = block.find(model_selection_marker); at != std::string_view::npos;
         at = block.find(model_selection_marker, at + model_selection_marker.size())) {
        const auto to = block.find(" to ", at + model_selection_marker.size());
        if (to == std::string_view::npos) {
            m_selection_pending = true;
            return;
        }
        take(to + 4);
    }
}

UsageTally EstimateMeter::tally() const
{
    UsageTally tally = m_tally;
    const auto quarter = static_cast<std::int64_t>(std::min<std::uint64_t>(m_characters / 16, std::numeric_limits<std::int64_t>::max()));
    const auto half = static_cast<std::int64_t>(std::min<std::uint64_t>(m_characters / 8, std::numeric_limits<std::int64_t>::max()));
    tally.tokens_in = quarter;
    tally.tokens_out = half - quarter;
    tally.exact = false;
    return tally;
}

std::optional<std::string> antigravity_model_id(std::string_view label)
{
    for (const auto& entry : antigravity_labels)
        if (entry.label == label) return std::string(entry.id);
    for (const auto id : antigravity_model_ids)
        if (id == label) return std::string(id);
    return std::nullopt;
}

std::pair<UsageTally, TailProgress> collect_claude(const std::filesystem::path& file, std::uint64_t offset)
{
    ClaudeMeter meter;
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { meter.feed(block); });
    UsageTally tally = progress.read ? meter.tally() : ClaudeMeter().tally();
    tally.source = path_text(file);
    return {std::move(tally), progress};
}

std::pair<UsageTally, TailProgress> collect_estimated(std::string_view provider, const std::filesystem::path& file,
                                                      std::uint64_t offset)
{
    EstimateMeter meter{std::string(provider)};
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { meter.feed(block); });
    UsageTally tally = progress.read ? meter.tally() : EstimateMeter(std::string(provider)).tally();
    tally.source = path_text(file);
    return {std::move(tally), progress};
}

Result<std::int64_t> collect(sqlite3* db, std::string_view project, const std::vector<Transcript>& transcripts)
{
    const std::string today = day_key(tbk::now_ms());
    const std::int64_t sampled_at = tbk::now_ms();

    // One transaction for the whole pass: a collection over many transcripts is then one disk
    // sync. It is committed whatever happens, so offsets and rows stay together.
    TRY_VOID(sqlite::exec(db, "BEGIN"));
    std::int64_t inserted = 0;
    Result<std::int64_t> outcome = 0;
    for (const auto& transcript : transcripts) {
        const std::string key = offset_key(transcript.session_id);
        const std::uint64_t offset = parse_offset(meta_get(db, key));
        auto [tally, progress] = transcript.provider == "claude" ? collect_claude(transcript.file, offset)
                                                                 : collect_estimated(transcript.provider, transcript.file, offset);
        // A transcript that could not be read this time keeps its offset for the next collection.
        if (!progress.read) continue;
        if (progress.offset != offset) {
            if (auto stored = meta_set(db, key, std::to_string(progress.offset)); !stored) {
                std::fprintf(stderr, "usage tally %s: %s\n", transcript.session_id.c_str(), stored.error().text.c_str());
                continue;
            }
        }
        if (tally.messages == 0 && tally.tokens_in == 0 && tally.tokens_out == 0) continue;

        auto prepared = sqlite::prepare_cached(
            db, "INSERT INTO sub_usage (provider, model, target, project, day, messages, tokens_in, tokens_out, "
                "cache_read, cache_write, tokens_exact, source, sampled_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        if (!prepared) {
            outcome = fail(prepared.error().text);
            break;
        }
        sqlite::Statement& statement = **prepared;
        statement.bind(1, tally.provider);
        if (tally.model) statement.bind(2, *tally.model);
        else statement.bind_null(2);
        statement.bind(3, std::string_view("local"))
            .bind(4, project)
            .bind(5, today)
            .bind(6, tally.messages)
            .bind(7, tally.tokens_in)
            .bind(8, tally.tokens_out)
            .bind(9, tally.cache_read)
            .bind(10, tally.cache_write)
            .bind(11, std::int64_t{tally.exact ? 1 : 0})
            .bind(12, tally.source)
            .bind(13, sampled_at);
        if (auto ran = statement.run(); !ran) {
            outcome = fail(ran.error().text);
            break;
        }
        ++inserted;
    }
    TRY_VOID(sqlite::exec(db, "COMMIT"));
    if (!outcome) return outcome;
    return inserted;
}

Result<void> write_orch_rollup(sqlite3* db, const Activity& activity, std::string_view day)
{
    TRY_VOID(sqlite::exec(db, "DELETE FROM orch_rollup_daily"));
    for (const auto& [key, counts] : activity) {
        auto prepared = TRY(sqlite::prepare_cached(
            db, "INSERT OR REPLACE INTO orch_rollup_daily (day, project, provider, sessions, agents_launched, "
                "units_done, units_failed, active_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        prepared->bind(1, day)
            .bind(2, key.first)
            .bind(3, key.second)
            .bind(4, counts.sessions)
            .bind(5, counts.agents_launched)
            .bind(6, counts.units_done)
            .bind(7, counts.units_failed)
            .bind(8, counts.active_ms);
        TRY_VOID(prepared->run());
    }
    return {};
}

} // namespace tbk::usage::collect_subscription
