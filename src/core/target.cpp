#include "core/target.hpp"

namespace tbk {

bool is_valid_distro_name(std::string_view name)
{
    if (name.empty()) return false;
    for (const char character : name) {
        const bool letter = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
        const bool digit = character >= '0' && character <= '9';
        if (!letter && !digit && character != '.' && character != '_' && character != '-') return false;
    }
    return true;
}

Result<void> decode(const Json& value, Target& out)
{
    if (!value.is_object()) return std::unexpected(type_mismatch(value, "internally tagged enum Target"));
    const auto kind = value.find("kind");
    if (kind == value.end()) return fail("missing field `kind`");
    if (!kind->is_string()) return std::unexpected(type_mismatch(*kind, "variant identifier"));
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "local") {
        out = LocalTarget{};
        return {};
    }
    if (name == "wsl") {
        auto reader = TRY(FieldReader::of(value, "WslTarget"));
        WslTarget wsl;
        TRY_VOID(reader.required("distro", wsl.distro));
        if (!is_valid_distro_name(wsl.distro))
            return fail(fmt::format("invalid value: string {}, expected a WSL distribution name (letters, digits, "
                                    "`.`, `_` and `-`)",
                                    to_compact_json(Json(wsl.distro))));
        out = std::move(wsl);
        return {};
    }
    return fail(fmt::format("unknown variant `{}`, expected `local` or `wsl`", name));
}

Json encode(const Target& value)
{
    Json object = Json::object();
    if (const auto* wsl = std::get_if<WslTarget>(&value)) {
        object["kind"] = "wsl";
        object["distro"] = wsl->distro;
    } else {
        object["kind"] = "local";
    }
    return object;
}

Result<void> decode(const Json& value, ProjectRef& out)
{
    auto reader = TRY(FieldReader::of(value, "ProjectRef"));
    ProjectRef project;
    TRY_VOID(reader.required("path", project.path));
    TRY_VOID(reader.field("target", project.target));
    out = std::move(project);
    return {};
}

Json encode(const ProjectRef& value)
{
    Json object = Json::object();
    object["path"] = value.path;
    object["target"] = encode(value.target);
    return object;
}

} // namespace tbk
