#include "mission/choice_kind.hpp"

#include "core/json_variants.hpp"

namespace tbk {

namespace {

constexpr EnumNames<ChoiceKind, 4> choice_kind_names{{
    {"approve", ChoiceKind::Approve},
    {"approve_always", ChoiceKind::ApproveAlways},
    {"reject", ChoiceKind::Reject},
    {"other", ChoiceKind::Other},
}};

} // namespace

std::string_view choice_kind_name(ChoiceKind kind)
{
    return enum_name(choice_kind_names, kind);
}

Result<void> decode(const Json& value, ChoiceKind& out)
{
    return decode_name(value, choice_kind_names, "ChoiceKind", out);
}

Json encode(ChoiceKind kind)
{
    return encode_name(choice_kind_names, kind);
}

} // namespace tbk
