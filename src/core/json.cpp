#include "core/json.hpp"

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

std::string to_compact_json(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
