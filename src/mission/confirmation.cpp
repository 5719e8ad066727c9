#include "mission/confirmation.hpp"

namespace tbk::mission {

Json encode(const ConfirmationChoice& value)
{
    Json object = Json::object();
    object["key"] = value.key;
    object["label"] = value.label;
    object["kind"] = tbk::encode(value.kind);
    return object;
}

Json encode(const Confirmation& value)
{
    Json object = Json::object();
    object["prompt_excerpt"] = value.prompt_excerpt;
    object["action_summary"] = value.action_summary;
    object["choices"] = tbk::encode(value.choices);
    object["default_index"] = value.default_index;
    object["signature_id"] = value.signature_id;
    return object;
}

Result<void> decode(const Json& value, ConfirmationChoice& out)
{
    auto reader = TRY(FieldReader::of(value, "ConfirmationChoice"));
    ConfirmationChoice choice;
    TRY_VOID(reader.required("key", choice.key));
    TRY_VOID(reader.required("label", choice.label));
    TRY_VOID(reader.required("kind", choice.kind));
    TRY_VOID(reader.finish());
    out = std::move(choice);
    return {};
}

Result<void> decode(const Json& value, Confirmation& out)
{
    auto reader = TRY(FieldReader::of(value, "Confirmation"));
    Confirmation confirmation;
    TRY_VOID(reader.required("prompt_excerpt", confirmation.prompt_excerpt));
    TRY_VOID(reader.required("action_summary", confirmation.action_summary));
    TRY_VOID(reader.required("choices", confirmation.choices));
    TRY_VOID(reader.required("default_index", confirmation.default_index));
    TRY_VOID(reader.required("signature_id", confirmation.signature_id));
    TRY_VOID(reader.finish());
    out = std::move(confirmation);
    return {};
}

std::string prompt_key(const Confirmation& confirmation)
{
    return confirmation.action_summary + "|" + confirmation.prompt_excerpt;
}

} // namespace tbk::mission

namespace tbk::detect {

std::string approve_choice(const mission::Confirmation& confirmation)
{
    for (const auto& choice : confirmation.choices)
        if (choice.kind == ChoiceKind::Approve) return choice.key;
    if (confirmation.default_index < confirmation.choices.size())
        return confirmation.choices[confirmation.default_index].key;
    return {};
}

std::string reject_choice(const mission::Confirmation& confirmation)
{
    for (const auto& choice : confirmation.choices)
        if (choice.kind == ChoiceKind::Reject) return choice.key;
    if (!confirmation.choices.empty()) return confirmation.choices.back().key;
    return {};
}

} // namespace tbk::detect
