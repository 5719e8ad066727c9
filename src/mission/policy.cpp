#include "mission/policy.hpp"

#include "core/files.hpp"
#include "core/json_file.hpp"

#include <array>
#include <fstream>
#include <utility>

namespace tbk::policy {

using tbk::decode;
using tbk::encode;

namespace {

constexpr std::string_view area = "mc:";

constexpr std::array<std::pair<std::string_view, PolicyEffect>, 3> effect_names{{
    {"allow", PolicyEffect::Allow},
    {"deny", PolicyEffect::Deny},
    {"ask", PolicyEffect::Ask},
}};

constexpr std::array<std::pair<std::string_view, PolicyOrigin>, 2> origin_names{{
    {"user", PolicyOrigin::User},
    {"learned_from_triage", PolicyOrigin::LearnedFromTriage},
}};

template <class Enum, std::size_t Count>
std::string expected_names(const std::array<std::pair<std::string_view, Enum>, Count>& names)
{
    std::string text;
    for (const auto& [name, value] : names) text += fmt::format("{}`{}`", text.empty() ? "" : ", ", name);
    return text;
}

/// A fieldless enum is its name, or an object whose only key is the name with the value null.
template <class Enum, std::size_t Count>
Result<void> decode_name(const Json& value, const std::array<std::pair<std::string_view, Enum>, Count>& names,
                         std::string_view type_name, Enum& out)
{
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = &value.begin().key();
    } else {
        return std::unexpected(type_mismatch(value, fmt::format("enum {}", type_name)));
    }
    for (const auto& [candidate, item] : names) {
        if (candidate == *name) {
            out = item;
            return {};
        }
    }
    return fail(fmt::format("unknown variant `{}`, expected one of {}", *name, expected_names(names)));
}

template <class Enum, std::size_t Count>
Json encode_name(const std::array<std::pair<std::string_view, Enum>, Count>& names, Enum value)
{
    for (const auto& [name, item] : names)
        if (item == value) return std::string(name);
    return std::string(names.front().first);
}

/// The tag of a tagged value: the string under `key` of an object, or the first element of an array.
Result<std::string> read_tag(const Json& value, std::string_view key, std::string_view type_name)
{
    const Json* tag = nullptr;
    if (value.is_object()) {
        const auto found = value.find(key);
        if (found == value.end()) return fail(fmt::format("missing field `{}`", key));
        tag = &*found;
    } else if (value.is_array()) {
        if (value.empty()) return fail(fmt::format("invalid length 0, expected tagged enum {}", type_name));
        tag = &value.front();
    } else {
        return std::unexpected(type_mismatch(value, fmt::format("tagged enum {}", type_name)));
    }
    if (!tag->is_string()) return std::unexpected(type_mismatch(*tag, "variant identifier"));
    return tag->get<std::string>();
}

/// The fields of a tagged value: the object itself, or the array without its leading tag.
Json variant_fields(const Json& value)
{
    if (!value.is_array()) return value;
    return Json(value.begin() + 1, value.end());
}

Result<void> decode_matcher_value(const std::string& type, const Json& value, Matcher& out)
{
    if (type == "signature_kind") {
        SignatureKind matcher;
        TRY_VOID(decode(value, matcher.value));
        out = matcher;
        return {};
    }
    if (type != "action_exact" && type != "action_prefix" && type != "command_regex" && type != "path_glob")
        return fail(fmt::format("unknown variant `{}`, expected one of `action_exact`, `action_prefix`, "
                                "`command_regex`, `path_glob`, `signature_kind`",
                                type));
    std::string text;
    TRY_VOID(decode(value, text));
    if (type == "action_exact") out = ActionExact{std::move(text)};
    else if (type == "action_prefix") out = ActionPrefix{std::move(text)};
    else if (type == "command_regex") out = CommandRegex{std::move(text)};
    else out = PathGlob{std::move(text)};
    return {};
}

/// A byte-order mark is not JSON: such a file is refused like any other unreadable one.
bool starts_with_byte_order_mark(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    char head[3] = {};
    if (!stream.read(head, sizeof head)) return false;
    return head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF';
}

} // namespace

Result<void> decode(const Json& value, Scope& out)
{
    const auto kind = TRY(read_tag(value, "kind", "Scope"));
    const Json fields = variant_fields(value);
    auto reader = TRY(FieldReader::of(fields, "Scope", Positional::Allowed));
    if (kind == "global") {
        TRY_VOID(reader.finish());
        out = GlobalScope{};
        return {};
    }
    if (kind == "project") {
        ProjectScope scope;
        TRY_VOID(reader.required("path", scope.path));
        TRY_VOID(reader.finish());
        out = std::move(scope);
        return {};
    }
    return fail(fmt::format("unknown variant `{}`, expected `global` or `project`", kind));
}

Result<void> decode(const Json& value, Matcher& out)
{
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("invalid length {}, expected adjacently tagged enum Matcher", value.size()));
        if (!value[0].is_string()) return std::unexpected(type_mismatch(value[0], "variant identifier"));
        return decode_matcher_value(value[0].get<std::string>(), value[1], out);
    }
    if (!value.is_object()) return std::unexpected(type_mismatch(value, "adjacently tagged enum Matcher"));
    const auto type = value.find("type");
    if (type == value.end()) return fail("missing field `type`");
    if (!type->is_string()) return std::unexpected(type_mismatch(*type, "variant identifier"));
    const auto content = value.find("value");
    if (content == value.end()) return fail("missing field `value`");
    auto decoded = decode_matcher_value(type->get<std::string>(), *content, out);
    if (!decoded) return std::unexpected(FieldReader::locate(std::move(decoded).error(), "value"));
    return {};
}

Result<void> decode(const Json& value, PolicyEffect& out)
{
    return decode_name(value, effect_names, "PolicyEffect", out);
}

Result<void> decode(const Json& value, PolicyOrigin& out)
{
    return decode_name(value, origin_names, "PolicyOrigin", out);
}

Result<void> decode(const Json& value, Policy& out)
{
    auto reader = TRY(FieldReader::of(value, "Policy", Positional::Allowed));
    Policy policy;
    TRY_VOID(reader.required("id", policy.id));
    TRY_VOID(reader.required("scope", policy.scope));
    TRY_VOID(reader.field("provider", policy.provider));
    TRY_VOID(reader.required("matcher", policy.matcher));
    TRY_VOID(reader.required("effect", policy.effect));
    TRY_VOID(reader.field("created_at", policy.created_at));
    TRY_VOID(reader.field("origin", policy.origin));
    TRY_VOID(reader.field("enabled", policy.enabled));
    TRY_VOID(reader.finish());
    out = std::move(policy);
    return {};
}

Json encode(const Scope& value)
{
    Json object = Json::object();
    if (const auto* project = std::get_if<ProjectScope>(&value)) {
        object["kind"] = "project";
        object["path"] = project->path;
    } else {
        object["kind"] = "global";
    }
    return object;
}

Json encode(const Matcher& value)
{
    Json object = Json::object();
    std::visit(
        [&object](const auto& matcher) {
            using Variant = std::decay_t<decltype(matcher)>;
            if constexpr (std::is_same_v<Variant, ActionExact>) object["type"] = "action_exact";
            else if constexpr (std::is_same_v<Variant, ActionPrefix>) object["type"] = "action_prefix";
            else if constexpr (std::is_same_v<Variant, CommandRegex>) object["type"] = "command_regex";
            else if constexpr (std::is_same_v<Variant, PathGlob>) object["type"] = "path_glob";
            else object["type"] = "signature_kind";
            object["value"] = encode(matcher.value);
        },
        value);
    return object;
}

Json encode(PolicyEffect value)
{
    return encode_name(effect_names, value);
}

Json encode(PolicyOrigin value)
{
    return encode_name(origin_names, value);
}

Json encode(const Policy& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["scope"] = encode(value.scope);
    object["provider"] = encode(value.provider);
    object["matcher"] = encode(value.matcher);
    object["effect"] = encode(value.effect);
    object["created_at"] = value.created_at;
    object["origin"] = encode(value.origin);
    object["enabled"] = value.enabled;
    return object;
}

std::filesystem::path policies_path(const std::filesystem::path& data_root)
{
    return data_root / "mc" / "policies.json";
}

std::vector<Policy> load_policies(const std::filesystem::path& data_root)
{
    const auto file = policies_path(data_root);
    if (starts_with_byte_order_mark(file)) {
        keep_invalid_copy(file, area, "byte-order mark before the JSON text");
        return {};
    }
    const auto decode_list = [](const Json& document) -> Result<std::vector<Policy>> {
        std::vector<Policy> list;
        TRY_VOID(decode(document, list));
        return list;
    };
    auto policies = load_json_file<std::vector<Policy>>(file, area, decode_list);
    return policies ? std::move(*policies) : std::vector<Policy>{};
}

Result<void> save_policies(const std::filesystem::path& data_root, const std::vector<Policy>& policies)
{
    return save_json_file(policies_path(data_root), encode(policies));
}

} // namespace tbk::policy
