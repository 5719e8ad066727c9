#include "core/json_variants.hpp"

namespace tbk {

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected)
{
    std::string names;
    for (const auto candidate : expected) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", candidate);
    return Error{fmt::format("unknown variant `{}`, expected one of {}", name, names)};
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected)
{
    return unknown_variant(name, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Result<TaggedValue> split_tagged(const Json& value, std::string_view tag_key, std::string_view expected,
                                 TaggedArray array_form)
{
    if (value.is_object()) {
        const auto tag = value.find(tag_key);
        if (tag == value.end()) return fail(fmt::format("missing field `{}`", tag_key));
        if (!tag->is_string()) return std::unexpected(type_mismatch(*tag, "variant identifier"));
        return TaggedValue{tag->get<std::string>(), value};
    }
    if (value.is_array() && array_form == TaggedArray::Allowed) {
        if (value.empty()) return fail(fmt::format("invalid length 0, expected {}", expected));
        if (!value.front().is_string()) return std::unexpected(type_mismatch(value.front(), "variant identifier"));
        return TaggedValue{value.front().get<std::string>(), Json(value.begin() + 1, value.end())};
    }
    return std::unexpected(type_mismatch(value, expected));
}

} // namespace tbk
