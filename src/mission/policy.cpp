#include "mission/policy.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"

namespace tbk::policy {

using tbk::decode;
using tbk::encode;

namespace {

constexpr std::string_view area = "mc:";

constexpr EnumNames<PolicyEffect, 3> effect_names{{
    {"allow", PolicyEffect::Allow},
    {"deny", PolicyEffect::Deny},
    {"ask", PolicyEffect::Ask},
}};

constexpr EnumNames<PolicyOrigin, 2> origin_names{{
    {"user", PolicyOrigin::User},
    {"learned_from_triage", PolicyOrigin::LearnedFromTriage},
}};

Result<void> decode_matcher_value(const std::string& type, const Json& value, Matcher& out)
{
    if (type == "signature_kind") {
        SignatureKind matcher;
        TRY_VOID(decode(value, matcher.value));
        out = matcher;
        return {};
    }
    if (type != "action_exact" && type != "action_prefix" && type != "command_regex" && type != "path_glob")
        return std::unexpected(
            unknown_variant(type, {"action_exact", "action_prefix", "command_regex", "path_glob", "signature_kind"}));
    std::string text;
    TRY_VOID(decode(value, text));
    if (type == "action_exact") out = ActionExact{std::move(text)};
    else if (type == "action_prefix") out = ActionPrefix{std::move(text)};
    else if (type == "command_regex") out = CommandRegex{std::move(text)};
    else out = PathGlob{std::move(text)};
    return {};
}

} // namespace

Result<void> decode(const Json& value, Scope& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "tagged enum Scope", TaggedArray::Allowed));
    auto reader = TRY(FieldReader::of(tagged.fields, "Scope", Positional::Allowed));
    if (tagged.tag == "global") {
        TRY_VOID(reader.finish());
        out = GlobalScope{};
        return {};
    }
    if (tagged.tag == "project") {
        ProjectScope scope;
        TRY_VOID(reader.required("path", scope.path));
        TRY_VOID(reader.finish());
        out = std::move(scope);
        return {};
    }
    // Two variants are listed as "`a` or `b`", unlike unknown_variant().
    return fail(fmt::format("unknown variant `{}`, expected `global` or `project`", tagged.tag));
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
    return load_json_list<Policy>(policies_path(data_root), area);
}

Result<void> save_policies(const std::filesystem::path& data_root, const std::vector<Policy>& policies)
{
    return save_json_file(policies_path(data_root), encode(policies));
}

} // namespace tbk::policy
