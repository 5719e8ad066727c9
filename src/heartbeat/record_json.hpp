// JSON building blocks shared by the heartbeat stores (schedules, the campaign spool, the task
// library): named enums, tagged variants, the [start, end] hour pair, and the loader of a file
// holding one array of records. Internal to src/heartbeat. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::record_json {

/// The JSON names of a fieldless enum, in declaration order.
template <class Enum, std::size_t Count>
using EnumNames = std::array<std::pair<std::string_view, Enum>, Count>;

/// "unknown variant `x`, expected one of `a`, `b`".
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);

/// A fieldless enum: its name, or an object whose only key is the name with the value null.
/// Names are compared exactly.
template <class Enum, std::size_t Count>
Result<void> decode_name(const Json& value, const EnumNames<Enum, Count>& names, std::string_view type_name, Enum& out)
{
    const std::string* name = nullptr;
    if (value.is_string())
        name = &value.get_ref<const std::string&>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        name = &value.begin().key();
    else
        return std::unexpected(type_mismatch(value, fmt::format("enum {}", type_name)));
    for (const auto& [candidate, item] : names) {
        if (candidate == *name) {
            out = item;
            return {};
        }
    }
    std::string expected;
    for (const auto& [candidate, item] : names)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", candidate);
    return fail(fmt::format("unknown variant `{}`, expected one of {}", *name, expected));
}

/// The enum's name as a JSON string.
template <class Enum, std::size_t Count>
Json encode_name(const EnumNames<Enum, Count>& names, Enum value)
{
    for (const auto& [name, item] : names)
        if (item == value) return std::string(name);
    return std::string(names.front().first);
}

/// Whether a tagged value may also be an array: the tag first, then the variant's fields in order.
enum class TaggedArray {
    Refused, ///< Only an object carries the variant.
    Allowed, ///< ["kind", field values in order...] is accepted too.
};

/// A value tagged by one of its keys, split into the tag and the variant's fields (the object
/// itself, or the array's elements after the tag), ready for a FieldReader.
struct TaggedValue {
    std::string tag;
    Json fields;
};

/// Fails when the value is neither an object (nor an allowed array), or its tag is missing or
/// not a string. Unknown tags are the caller's to refuse.
Result<TaggedValue> split_tagged(const Json& value, std::string_view tag_key, std::string_view type_name,
                                 TaggedArray array_form);

/// The [start, end] pair of hours of an active-hours window: exactly two unsigned 8-bit numbers.
using HourPair = std::array<std::uint8_t, 2>;

/// Reads the optional hour pair under `key` (absent or null: none).
Result<void> read_hour_pair(FieldReader& reader, std::string_view key, std::optional<HourPair>& out);

/// [start, end], or null.
Json encode_hour_pair(const std::optional<HourPair>& value);

/// Reads the optional object under `key` (absent or null: none) as a map from key to any JSON value.
Result<void> read_json_map(FieldReader& reader, std::string_view key, std::optional<std::map<std::string, Json>>& out);

/// An object of the map's members in ascending byte order of their keys, or null.
Json encode_json_map(const std::optional<std::map<std::string, Json>>& value);

/// Whether the file begins with a UTF-8 byte-order mark (which JSON does not allow).
bool starts_with_byte_order_mark(const std::filesystem::path& file);

/// The records of `file`, which holds one JSON array of them. A missing file gives an empty list
/// silently; a file that exists but cannot be used in full (unreadable, a byte-order mark, not
/// JSON, not an array, one bad record) gives an empty list after a copy of it is kept aside with
/// one line on standard error that starts with `area`.
template <class Record>
std::vector<Record> load_record_list(const std::filesystem::path& file, std::string_view area)
{
    if (starts_with_byte_order_mark(file)) {
        keep_invalid_copy(file, area, "byte-order mark before the JSON text");
        return {};
    }
    const auto decode_list = [](const Json& document) -> Result<std::vector<Record>> {
        std::vector<Record> list;
        TRY_VOID(decode(document, list));
        return list;
    };
    auto records = load_json_file<std::vector<Record>>(file, area, decode_list);
    return records ? std::move(*records) : std::vector<Record>{};
}

} // namespace tbk::record_json
