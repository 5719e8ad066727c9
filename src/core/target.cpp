#include "core/target.hpp"

namespace tbk {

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

} // namespace tbk
