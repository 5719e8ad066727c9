// A confirmation prompt as prompt detection reports it (the question, the action the agent wants
// to take and its numbered answers), and the keys that answer it. The policy decision, the
// decision queue and the audit share this record. Depends on core/json and mission/choice_kind.
#pragma once

#include "core/json.hpp"
#include "mission/choice_kind.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tbk::mission {

/// One numbered answer of a prompt.
struct ConfirmationChoice {
    std::string key;   ///< What to type to pick it: the option's number as shown.
    std::string label; ///< The option's text, trimmed, letter case kept.
    ChoiceKind kind = ChoiceKind::Other;

    friend bool operator==(const ConfirmationChoice&, const ConfirmationChoice&) = default;
};

/// One detected prompt. The member order is the JSON key order.
struct Confirmation {
    std::string prompt_excerpt; ///< The question line, trimmed.
    /// What the agent wants to do. The policy decision tests its rules on this text and the
    /// hard-deny patterns on all of it, every line included.
    std::string action_summary;
    std::vector<ConfirmationChoice> choices; ///< In screen order.
    std::uint64_t default_index = 0;         ///< Position of the choice under the screen cursor.
    std::string signature_id;                ///< Which detector recognised the prompt.

    friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

Json encode(const ConfirmationChoice& value);
Json encode(const Confirmation& value);
Result<void> decode(const Json& value, ConfirmationChoice& out);
Result<void> decode(const Json& value, Confirmation& out);

/// The prompt key: the action summary, "|" and the question. Two detections show the same prompt
/// when their keys are equal.
std::string prompt_key(const Confirmation& confirmation);

} // namespace tbk::mission

namespace tbk::detect {

/// The key that approves: the first choice of kind approve; else the choice at `default_index`
/// when there is one; else the empty text.
std::string approve_choice(const mission::Confirmation& confirmation);

/// The key that rejects: the first choice of kind reject; else the last choice; else the empty text.
std::string reject_choice(const mission::Confirmation& confirmation);

} // namespace tbk::detect
