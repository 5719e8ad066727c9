#include "mission/choice_kind.hpp"

#include <array>
#include <utility>

namespace tbk {

namespace {

constexpr std::array<std::pair<std::string_view, ChoiceKind>, 4> choice_kind_names{{
    {"approve", ChoiceKind::Approve},
    {"approve_always", ChoiceKind::ApproveAlways},
    {"reject", ChoiceKind::Reject},
    {"other", ChoiceKind::Other},
}};

} // namespace

std::string_view choice_kind_name(ChoiceKind kind)
{
    for (const auto& [name, value] : choice_kind_names)
        if (value == kind) return name;
    return "other";
}

Result<void> decode(const Json& value, ChoiceKind& out)
{
    if (!value.is_string()) return std::unexpected(type_mismatch(value, "enum ChoiceKind"));
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [name, kind] : choice_kind_names) {
        if (name == text) {
            out = kind;
            return {};
        }
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `approve`, `approve_always`, `reject`, `other`",
                            text));
}

Json encode(ChoiceKind kind)
{
    return std::string(choice_kind_name(kind));
}

} // namespace tbk
