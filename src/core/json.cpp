#include "core/json.hpp"

#include "core/text.hpp"

#include <charconv>
#include <cstring>
#include <iterator>
#include <set>

namespace tbk {

namespace {

/// Remembers the keys of every open object while the parser runs, to catch a repeated key, and
/// the way from the root to each open container, for the objects where a rule allows repeats.
class DuplicateKeyGuard {
public:
    explicit DuplicateKeyGuard(const RepeatedKeyRule* repeat_allowed) : m_repeat_allowed(repeat_allowed) {}

    bool on_event(int, Json::parse_event_t event, Json& parsed)
    {
        switch (event) {
        case Json::parse_event_t::object_start:
            enter_value();
            m_open.push_back(Container{.keys = std::set<std::string>{}});
            break;
        case Json::parse_event_t::array_start:
            enter_value();
            m_open.push_back(Container{});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!m_open.empty()) m_open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!m_open.empty() && m_open.back().keys) {
                auto key = parsed.get<std::string>();
                auto& open = m_open.back();
                const bool repeated = !open.keys->insert(key).second;
                open.step = std::move(key);
                if (repeated && !m_duplicate && !repeat_allowed_here()) m_duplicate = key_path();
            }
            break;
        case Json::parse_event_t::value:
            enter_value();
            break;
        }
        return true;
    }
    const std::optional<KeyPath>& duplicate() const { return m_duplicate; }

private:
    struct Container {
        std::optional<std::set<std::string>> keys; ///< Keys seen so far; none for an array.
        JsonPathStep step;                         ///< The member or position being read.
        std::size_t next_position = 0;             ///< Arrays: the position of the next value.
    };

    /// A value starts: inside an array, it takes the next position.
    void enter_value()
    {
        if (m_open.empty() || m_open.back().keys) return;
        m_open.back().step = m_open.back().next_position++;
    }

    /// Whether the rule allows a repeat in the innermost open object.
    bool repeat_allowed_here() const
    {
        if (!m_repeat_allowed || !*m_repeat_allowed) return false;
        std::vector<JsonPathStep> path;
        for (std::size_t index = 0; index + 1 < m_open.size(); ++index) path.push_back(m_open[index].step);
        return (*m_repeat_allowed)(path);
    }

    /// The keys being read in the open objects, outermost first.
    KeyPath key_path() const
    {
        KeyPath path;
        for (const auto& open : m_open)
            if (open.keys) path.push_back(std::get<std::string>(open.step));
        return path;
    }

    const RepeatedKeyRule* m_repeat_allowed;
    std::vector<Container> m_open;
    std::optional<KeyPath> m_duplicate;
};

Result<Json> parse_with(std::string_view text, const Json::parser_callback_t& callback)
{
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

} // namespace

Result<Json> parse_json_strict(std::string_view text)
{
    return parse_json_strict(text, RepeatedKeyRule{});
}

Result<Json> parse_json_strict(std::string_view text, const RepeatedKeyRule& repeat_allowed)
{
    // JSON has no byte-order mark and the library would skip one silently; refusing it here makes
    // every state-file loader treat such a file alike (kept aside, then defaults).
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) return fail("byte-order mark before the JSON text");
    DuplicateKeyGuard guard(&repeat_allowed);
    auto parsed = TRY(parse_with(text, [&guard](int depth, Json::parse_event_t event, Json& value) {
        return guard.on_event(depth, event, value);
    }));
    if (guard.duplicate()) return fail(fmt::format("duplicate field `{}`", guard.duplicate()->back()));
    return parsed;
}

Result<Json> parse_json_noting_repeats(std::string_view text, std::optional<KeyPath>& repeated,
                                       const RepeatedKeyRule& repeat_allowed)
{
    DuplicateKeyGuard guard(&repeat_allowed);
    auto parsed = TRY(parse_with(text, [&guard](int depth, Json::parse_event_t event, Json& value) {
        return guard.on_event(depth, event, value);
    }));
    repeated = guard.duplicate();
    return parsed;
}

Result<Json> parse_json(std::string_view text)
{
    return parse_with(text, nullptr);
}

namespace {

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::size_t skip_json_space(std::string_view text, std::size_t position)
{
    while (position < text.size() && is_json_space(text[position])) ++position;
    return position;
}

/// From the opening quote to just after the closing one.
std::optional<std::size_t> string_end(std::string_view text, std::size_t position)
{
    for (++position; position < text.size(); ++position) {
        const char c = text[position];
        if (c == '"') return position + 1;
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c == '\\') ++position;
    }
    return std::nullopt;
}

std::size_t digits_end(std::string_view text, std::size_t position)
{
    while (position < text.size() && is_digit(text[position])) ++position;
    return position;
}

std::optional<std::size_t> number_end(std::string_view text, std::size_t position)
{
    if (text[position] == '-') ++position;
    if (position >= text.size()) return std::nullopt;
    if (text[position] == '0') {
        ++position;
    } else {
        const auto end = digits_end(text, position);
        if (end == position) return std::nullopt;
        position = end;
    }
    if (position < text.size() && text[position] == '.') {
        const auto end = digits_end(text, position + 1);
        if (end == position + 1) return std::nullopt;
        position = end;
    }
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
        const auto end = digits_end(text, position);
        if (end == position) return std::nullopt;
        position = end;
    }
    return position;
}

} // namespace

std::optional<std::size_t> leading_json_value_end(std::string_view text)
{
    // An explicit stack of open containers instead of recursion: a deeply nested file must not
    // exhaust the stack of the thread that repairs it.
    std::string open;
    std::size_t position = skip_json_space(text, 0);
    bool scalar = false;
    enum class Want { Value, Key, AfterValue } want = Want::Value;
    for (;;) {
        if (want == Want::AfterValue) {
            if (open.empty()) {
                const bool followed = position == text.size() || is_json_space(text[position])
                                      || std::string_view(",:]}").find(text[position]) != std::string_view::npos;
                if (scalar && !followed) return std::nullopt;
                return position;
            }
            position = skip_json_space(text, position);
            if (position >= text.size()) return std::nullopt;
            const char c = text[position];
            if (c == ',') {
                ++position;
                want = open.back() == '{' ? Want::Key : Want::Value;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                ++position;
                open.pop_back();
            } else {
                return std::nullopt;
            }
            continue;
        }
        position = skip_json_space(text, position);
        if (position >= text.size()) return std::nullopt;
        if (want == Want::Key) {
            if (text[position] != '"') return std::nullopt;
            const auto end = string_end(text, position);
            if (!end) return std::nullopt;
            position = skip_json_space(text, *end);
            if (position >= text.size() || text[position] != ':') return std::nullopt;
            ++position;
            want = Want::Value;
            continue;
        }
        const char c = text[position];
        // Only a scalar that is the whole first value needs the check of what follows it.
        const bool top_level = open.empty();
        if (c == '{' || c == '[') {
            open.push_back(c);
            position = skip_json_space(text, position + 1);
            if (position < text.size() && text[position] == (c == '{' ? '}' : ']')) {
                ++position;
                open.pop_back();
                want = Want::AfterValue;
            } else {
                want = c == '{' ? Want::Key : Want::Value;
            }
            continue;
        }
        std::optional<std::size_t> end;
        if (c == '"') {
            end = string_end(text, position);
        } else if (c == '-' || is_digit(c)) {
            end = number_end(text, position);
            scalar = top_level;
        } else {
            for (const std::string_view literal : {"true", "false", "null"}) {
                if (text.substr(position).starts_with(literal)) end = position + literal.size();
            }
            scalar = top_level;
        }
        if (!end) return std::nullopt;
        position = *end;
        want = Want::AfterValue;
    }
}

std::string to_pretty_json(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

/// Whether all eight bytes of `word` are ones a JSON string takes as they are: 0x20..0x7F
/// except '"' and '\\'.
bool plain_ascii_word(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // A byte of 0x80 or above has its high bit set in the word itself. Of the other bytes, the
    // lowest one that is below 0x20, the quote or the backslash gets its high bit set in one of
    // the differences (no borrow reaches it from the plain bytes below it). Plain bytes set none.
    const auto below_space = word - ones * 0x20;
    const auto quote = word ^ (ones * '"');
    const auto backslash = word ^ (ones * '\\');
    const auto has_zero = [&](std::uint64_t x) { return x - ones; };
    return ((below_space | has_zero(quote) | has_zero(backslash) | word) & highs) == 0;
}

/// How long the well-formed UTF-8 sequence at `at` is, or 0 when it is not one: the same
/// sequences the library's decoder accepts (no overlong forms, no surrogates, nothing above
/// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    const Utf8Lead rule = utf8_lead(static_cast<unsigned char>(text[at]));
    if (rule.continuations == 0) return 0;
    const auto in = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && static_cast<unsigned char>(text[i]) >= low && static_cast<unsigned char>(text[i]) <= high;
    };
    if (!in(at + 1, rule.low, rule.high)) return 0;
    for (std::size_t next = 2; next <= rule.continuations; ++next)
        if (!in(at + next, 0x80, 0xBF)) return 0;
    return rule.continuations + 1;
}

/// How many bytes of the ill-formed sequence at `at` one replacement character stands for, as
/// the library counts them: a byte that cannot start a sequence alone, otherwise the lead byte
/// and the continuation bytes that fit it (the byte that does not fit is read again).
std::size_t ill_formed_length(std::string_view text, std::size_t at)
{
    const Utf8Lead rule = utf8_lead(static_cast<unsigned char>(text[at]));
    if (rule.continuations == 0) return 1;
    unsigned char low = rule.low;
    unsigned char high = rule.high;
    std::size_t length = 1;
    for (; length <= rule.continuations && at + length < text.size(); ++length) {
        const unsigned char next = static_cast<unsigned char>(text[at + length]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

/// Appends `text` as a JSON string, byte for byte as the library's dump writes it with
/// ensure_ascii off and invalid UTF-8 replaced by U+FFFD: runs that need no escape are copied
/// whole, where the library looks at every byte on its own.
void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // where the bytes not copied yet start
    std::size_t at = 0;
    const auto flush = [&] {
        out.append(text.data() + run, at - run);
    };
    while (at < text.size()) {
        while (at + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            if (!plain_ascii_word(word)) break;
            at += 8;
        }
        if (at >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        if (c >= 0x80) {
            if (const auto length = utf8_sequence_length(text, at)) {
                at += length;
                continue;
            }
            flush();
            out.append("\xEF\xBF\xBD");
            at += ill_formed_length(text, at);
            run = at;
            continue;
        }
        flush();
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
        ++at;
        run = at;
    }
    flush();
    out.push_back('"');
}

void append_compact_json(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, key);
            out.push_back(':');
            append_compact_json(out, member);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            append_compact_json(out, element);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::null: out.append("null"); return;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        char digits[24];
        const auto written = value.is_number_unsigned()
                                 ? std::to_chars(digits, std::end(digits), value.get<std::uint64_t>())
                                 : std::to_chars(digits, std::end(digits), value.get<std::int64_t>());
        out.append(digits, written.ptr);
        return;
    }
    default:
        // Floating point numbers (the library's own shortest form), binary values.
        out.append(value.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
}

} // namespace

std::string to_compact_json(const Json& value)
{
    // Written here rather than by the library's dump: terminal output goes through it as event
    // payloads, and most of such a string is copied in runs instead of a byte at a time.
    std::string out;
    if (value.is_string()) out.reserve(value.get_ref<const std::string&>().size() + 2);
    append_compact_json(out, value);
    return out;
}

std::string to_compact_json_sorted(const Json& value)
{
    // The library's plain json keeps objects in a std::map, whose std::string keys compare
    // through char_traits<char>, that is as unsigned bytes.
    const nlohmann::json sorted(value);
    return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_json(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", to_compact_json(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

Error type_mismatch(const Json& value, std::string_view expected)
{
    return Error{fmt::format("invalid type: {}, expected {}", describe_json(value), expected)};
}

Result<void> decode(const Json& value, bool& out)
{
    if (!value.is_boolean()) return std::unexpected(type_mismatch(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

Result<void> decode(const Json& value, std::string& out)
{
    if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
    out = value.get<std::string>();
    return {};
}

Result<void> decode(const Json& value, Json& out)
{
    out = value;
    return {};
}

Result<FieldReader> FieldReader::of(const Json& value, std::string_view record_name, Positional positional)
{
    if (value.is_object() || (positional == Positional::Allowed && value.is_array()))
        return FieldReader(value, record_name);
    return std::unexpected(type_mismatch(value, fmt::format("struct {}", record_name)));
}

const Json* FieldReader::next(std::string_view key)
{
    if (m_value->is_array()) {
        const auto position = m_position++;
        return position < m_value->size() ? &(*m_value)[position] : nullptr;
    }
    const auto found = m_value->find(key);
    return found == m_value->end() ? nullptr : &*found;
}

bool FieldReader::has(std::string_view key) const
{
    if (m_value->is_array()) return m_position < m_value->size();
    return m_value->contains(key);
}

Result<void> FieldReader::finish() const
{
    if (m_value->is_array() && m_value->size() > m_position)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", m_value->size(), m_record,
                                m_position));
    return {};
}

Error FieldReader::locate(Error error, std::string_view key)
{
    // Name the member that failed, innermost last: "... at `mc.heartbeat.defaultPriority`".
    constexpr std::string_view marker = " at `";
    const auto at = error.text.find(marker);
    if (at == std::string::npos)
        error.text += fmt::format("{}{}`", marker, key);
    else
        error.text.insert(at + marker.size(), fmt::format("{}.", key));
    return error;
}

} // namespace tbk
