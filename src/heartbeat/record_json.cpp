#include "heartbeat/record_json.hpp"

#include <fstream>

namespace tbk::record_json {

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected)
{
    std::string names;
    for (const auto candidate : expected) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", candidate);
    return Error{fmt::format("unknown variant `{}`, expected one of {}", name, names)};
}

Result<TaggedValue> split_tagged(const Json& value, std::string_view tag_key, std::string_view type_name,
                                 TaggedArray array_form)
{
    if (value.is_object()) {
        const auto tag = value.find(tag_key);
        if (tag == value.end()) return fail(fmt::format("missing field `{}`", tag_key));
        if (!tag->is_string()) return std::unexpected(type_mismatch(*tag, "variant identifier"));
        return TaggedValue{tag->get<std::string>(), value};
    }
    if (value.is_array() && array_form == TaggedArray::Allowed) {
        if (value.empty()) return fail(fmt::format("invalid length 0, expected internally tagged enum {}", type_name));
        if (!value.front().is_string()) return std::unexpected(type_mismatch(value.front(), "variant identifier"));
        return TaggedValue{value.front().get<std::string>(), Json(value.begin() + 1, value.end())};
    }
    return std::unexpected(type_mismatch(value, fmt::format("internally tagged enum {}", type_name)));
}

Result<void> read_hour_pair(FieldReader& reader, std::string_view key, std::optional<HourPair>& out)
{
    std::optional<Json> raw;
    TRY_VOID(reader.field(key, raw));
    if (!raw) {
        out.reset();
        return {};
    }
    if (!raw->is_array()) return std::unexpected(FieldReader::locate(type_mismatch(*raw, "a tuple of size 2"), key));
    if (raw->size() != 2)
        return std::unexpected(
            FieldReader::locate(Error{fmt::format("invalid length {}, expected a tuple of size 2", raw->size())}, key));
    HourPair pair{};
    for (std::size_t index = 0; index < pair.size(); ++index) {
        auto decoded = decode((*raw)[index], pair[index]);
        if (!decoded) return std::unexpected(FieldReader::locate(std::move(decoded).error(), key));
    }
    out = pair;
    return {};
}

Json encode_hour_pair(const std::optional<HourPair>& value)
{
    if (!value) return nullptr;
    return Json::array({(*value)[0], (*value)[1]});
}

Result<void> read_json_map(FieldReader& reader, std::string_view key, std::optional<std::map<std::string, Json>>& out)
{
    std::optional<Json> raw;
    TRY_VOID(reader.field(key, raw));
    if (!raw) {
        out.reset();
        return {};
    }
    if (!raw->is_object()) return std::unexpected(FieldReader::locate(type_mismatch(*raw, "a map"), key));
    std::map<std::string, Json> map;
    for (const auto& [member_key, member] : raw->items()) map.insert_or_assign(member_key, member);
    out = std::move(map);
    return {};
}

Json encode_json_map(const std::optional<std::map<std::string, Json>>& value)
{
    if (!value) return nullptr;
    Json object = Json::object();
    for (const auto& [key, member] : *value) object[key] = member;
    return object;
}

bool starts_with_byte_order_mark(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    char head[3] = {};
    if (!stream.read(head, sizeof head)) return false;
    return head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF';
}

} // namespace tbk::record_json
