// JSON for the whole back end: one strict reader, typed decoding with the error texts the page
// and the logs show, and the writers (pretty two-space and compact). Records list their members
// in declaration order (ordered_json keeps insertion order); maps are written in ascending byte
// order of their keys. Depends on core/result only.
#pragma once

#include "core/result.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tbk {

using Json = nlohmann::ordered_json;

/// Parses one JSON document (white space around it allowed), as every state file is read. A key
/// repeated inside one object, or a UTF-8 byte-order mark before the text, makes the document
/// invalid. The error text says what is wrong.
Result<Json> parse_json_strict(std::string_view text);

/// One step of the way from a document's root to a value: an object key or an array position.
using JsonPathStep = std::variant<std::string, std::size_t>;

/// Says whether the object at `path` (the steps from the root to it) may repeat a key.
using RepeatedKeyRule = std::function<bool(const std::vector<JsonPathStep>& path)>;

/// Like parse_json_strict, except that a key repeated inside an object for which
/// `repeat_allowed` holds keeps its last value. An empty rule allows no repeat.
Result<Json> parse_json_strict(std::string_view text, const RepeatedKeyRule& repeat_allowed);

/// Parses one JSON document where a repeated key keeps its last value (stored text that was
/// written by this program or read leniently elsewhere).
Result<Json> parse_json(std::string_view text);

/// The member names from the outermost object down to a key, the key last (array elements add
/// no name).
using KeyPath = std::vector<std::string>;

/// Parses like parse_json and sets `repeated` to the first key that repeats inside one object
/// for which `repeat_allowed` does not hold, or nothing, so that a caller can refuse it and say
/// where it is.
Result<Json> parse_json_noting_repeats(std::string_view text, std::optional<KeyPath>& repeated,
                                       const RepeatedKeyRule& repeat_allowed = {});

/// Where the first JSON value of `text` ends (white space before it allowed): the byte position
/// just after it, or nothing when the text does not start with a complete value. Only the
/// grammar's shape is followed (escapes and string contents are left to a parse of the prefix).
/// A number, true, false or null counts only when white space, ',', ':', ']', '}' or the end of
/// the text follows it directly, so "123xyz" has no first value.
std::optional<std::size_t> leading_json_value_end(std::string_view text);

/// Pretty-printed with a two-space indent, no trailing line feed. Invalid UTF-8 is replaced.
std::string to_pretty_json(const Json& value);

/// One line, no spaces.
std::string to_compact_json(const Json& value);

/// One line, no spaces, and the keys of every object, at every depth, in ascending byte order
/// whatever order they were added in (replies whose byte form a peer compares). Invalid UTF-8
/// is replaced.
std::string to_compact_json_sorted(const Json& value);

/// How an unexpected value is named in a type error: `string "fast"`, `integer `-1``, `null`, `map`...
std::string describe_json(const Json& value);

/// The error "invalid type: <value>, expected <what>".
Error type_mismatch(const Json& value, std::string_view expected);

// Typed decoding. Each overload fills `out` from `value` or explains the mismatch. Record types
// add their own `decode(const Json&, Record&)` beside the record (found by argument lookup).

Result<void> decode(const Json& value, bool& out);
Result<void> decode(const Json& value, std::string& out);
Result<void> decode(const Json& value, Json& out);

// The container overloads are declared before any is defined, so that each can hold the others
// (an optional map, a list of optional texts, an optional pair of numbers).
template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<void> decode(const Json& value, T& out);
template <class T>
Result<void> decode(const Json& value, std::optional<T>& out);
template <class T>
Result<void> decode(const Json& value, std::vector<T>& out);
template <class T>
Result<void> decode(const Json& value, std::map<std::string, T>& out);
/// A fixed-size array is a tuple: an array of exactly `Size` values.
template <class T, std::size_t Size>
Result<void> decode(const Json& value, std::array<T, Size>& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
constexpr std::string_view integer_type_name()
{
    if constexpr (std::is_unsigned_v<T>) {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    } else {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    }
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<void> decode(const Json& value, T& out)
{
    constexpr auto name = integer_type_name<T>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        out = static_cast<T>(number);
        return {};
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max())
                return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        } else {
            if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min())
                || number > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        }
        out = static_cast<T>(number);
        return {};
    }
    return std::unexpected(type_mismatch(value, name));
}

inline Result<void> decode(const Json& value, double& out)
{
    if (!value.is_number()) return std::unexpected(type_mismatch(value, "f64"));
    out = value.get<double>();
    return {};
}

template <class T>
Result<void> decode(const Json& value, std::optional<T>& out)
{
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    TRY_VOID(decode(value, inner));
    out = std::move(inner);
    return {};
}

template <class T>
Result<void> decode(const Json& value, std::vector<T>& out)
{
    if (!value.is_array()) return std::unexpected(type_mismatch(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        T item{};
        TRY_VOID(decode(element, item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class T>
Result<void> decode(const Json& value, std::map<std::string, T>& out)
{
    if (!value.is_object()) return std::unexpected(type_mismatch(value, "a map"));
    std::map<std::string, T> items;
    for (const auto& [key, element] : value.items()) {
        T item{};
        TRY_VOID(decode(element, item));
        items.insert_or_assign(key, std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class T, std::size_t Size>
Result<void> decode(const Json& value, std::array<T, Size>& out)
{
    const auto expected = fmt::format("a tuple of size {}", Size);
    if (!value.is_array()) return std::unexpected(type_mismatch(value, expected));
    if (value.size() != Size) return fail(fmt::format("invalid length {}, expected {}", value.size(), expected));
    std::array<T, Size> items{};
    for (std::size_t index = 0; index < Size; ++index) TRY_VOID(decode(value[index], items[index]));
    out = std::move(items);
    return {};
}

/// Whether a record may also be written as an array of its member values in declaration order.
enum class Positional {
    Refused, ///< Only an object is a record.
    Allowed, ///< An array gives the members in declaration order; trailing ones may be left out.
};

/// Reads the members of one record, in declaration order. A missing member keeps the value
/// already in `out` (the record's default); null is accepted only by optional members; unknown
/// keys are ignored. Call finish() after the last member.
class FieldReader {
public:
    /// Fails with a type error naming `record_name` when `value` is not an object (or an array,
    /// when Positional::Allowed).
    static Result<FieldReader> of(const Json& value, std::string_view record_name,
                                  Positional positional = Positional::Refused);

    /// An optional member: absent keeps `out` as it is.
    template <class T>
    Result<void> field(std::string_view key, T& out)
    {
        const Json* member = next(key);
        if (!member) return {};
        auto decoded = decode(*member, out);
        if (!decoded) return std::unexpected(locate(std::move(decoded).error(), key));
        return {};
    }

    /// A required member: absent is the error "missing field `key`".
    template <class T>
    Result<void> required(std::string_view key, T& out)
    {
        const Json* member = next(key);
        if (!member) return fail(fmt::format("missing field `{}`", key));
        auto decoded = decode(*member, out);
        if (!decoded) return std::unexpected(locate(std::move(decoded).error(), key));
        return {};
    }

    /// Whether the member is present (by key, or by position for an array).
    bool has(std::string_view key) const;

    /// After the last member: an array with more values than the record has members is an error.
    Result<void> finish() const;

    /// Adds the member's name to an error that came from decoding it.
    static Error locate(Error error, std::string_view key);

private:
    FieldReader(const Json& value, std::string_view record_name) : m_value(&value), m_record(record_name) {}
    const Json* next(std::string_view key);

    const Json* m_value;
    std::string m_record;
    std::size_t m_position = 0;
};

// Encoding. Records build their own object member by member, in declaration order.

inline Json encode(const Json& value) { return value; }
template <class T>
Json encode(const std::optional<T>& value);
template <class T>
Json encode(const std::vector<T>& items);
template <class T>
Json encode(const std::map<std::string, T>& map);
template <class T, std::size_t Size>
Json encode(const std::array<T, Size>& items);

inline Json encode(const std::string& value) { return value; }
inline Json encode(bool value) { return value; }
template <std::integral T>
    requires(!std::same_as<T, bool>)
Json encode(T value)
{
    return value;
}
template <class T>
Json encode(const std::optional<T>& value)
{
    return value ? encode(*value) : Json(nullptr);
}
template <class T>
Json encode(const std::vector<T>& items)
{
    Json array = Json::array();
    for (const auto& item : items) array.push_back(encode(item));
    return array;
}
template <class T>
Json encode(const std::map<std::string, T>& map)
{
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = encode(value);
    return object;
}
template <class T, std::size_t Size>
Json encode(const std::array<T, Size>& items)
{
    Json array = Json::array();
    for (const auto& item : items) array.push_back(encode(item));
    return array;
}

} // namespace tbk
