// Enums and variants in JSON, with the error texts every record module shows: a fieldless enum
// read and written by its name, and a value tagged by one of its keys split into the tag and the
// variant's fields. Depends on core/json.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tbk {

/// The JSON names of a fieldless enum, in declaration order (the order the errors list them in).
template <class Enum, std::size_t Count>
using EnumNames = std::array<std::pair<std::string_view, Enum>, Count>;

/// "unknown variant `x`, expected one of `a`, `b`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);

/// The name of `value`; a value outside the table gives the first name.
template <class Enum, std::size_t Count>
std::string_view enum_name(const EnumNames<Enum, Count>& names, Enum value)
{
    for (const auto& [name, item] : names)
        if (item == value) return name;
    return names.front().first;
}

/// The enumerator named exactly `name`, or nothing.
template <class Enum, std::size_t Count>
std::optional<Enum> enum_from_name(const EnumNames<Enum, Count>& names, std::string_view name)
{
    for (const auto& [candidate, item] : names)
        if (candidate == name) return item;
    return std::nullopt;
}

/// The forms a fieldless enum is read from.
enum class EnumForms {
    NameOrObject, ///< Its name, or an object whose only key is the name with the value null: {"fast": null}.
    NameOnly,     ///< Only its name.
};

/// Reads a fieldless enum; names are compared exactly. Fails with "invalid type: ..., expected
/// enum <type_name>" for any other form, and with unknown_variant() for a name not in `names`.
template <class Enum, std::size_t Count>
Result<void> decode_name(const Json& value, const EnumNames<Enum, Count>& names, std::string_view type_name,
                         Enum& out, EnumForms forms = EnumForms::NameOrObject)
{
    const std::string* name = nullptr;
    if (value.is_string())
        name = &value.get_ref<const std::string&>();
    else if (forms == EnumForms::NameOrObject && value.is_object() && value.size() == 1
             && value.begin().value().is_null())
        name = &value.begin().key();
    else
        return std::unexpected(type_mismatch(value, fmt::format("enum {}", type_name)));
    if (const auto item = enum_from_name(names, *name)) {
        out = *item;
        return {};
    }
    std::array<std::string_view, Count> expected;
    for (std::size_t index = 0; index < Count; ++index) expected[index] = names[index].first;
    return std::unexpected(unknown_variant(*name, expected));
}

/// The enum's name as a JSON string.
template <class Enum, std::size_t Count>
Json encode_name(const EnumNames<Enum, Count>& names, Enum value)
{
    return std::string(enum_name(names, value));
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

/// Splits a tagged value. Fails when the value is neither an object nor an allowed array (the
/// type error names `expected`, such as "internally tagged enum Cadence"), when an array is
/// empty, or when the tag is missing or not a string. Unknown tags are the caller's to refuse.
Result<TaggedValue> split_tagged(const Json& value, std::string_view tag_key, std::string_view expected,
                                 TaggedArray array_form);

} // namespace tbk
