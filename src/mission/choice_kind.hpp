// The kind of one choice of an agent's confirmation prompt, shared by prompt detection and the
// policy rules that match on it. Depends on core/json.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>

namespace tbk {

/// What answering a prompt with one of its choices means.
enum class ChoiceKind : std::uint8_t {
    Approve,       ///< "approve": allow this once.
    ApproveAlways, ///< "approve_always": allow and stop asking.
    Reject,        ///< "reject": refuse.
    Other,         ///< "other": anything else.
};

/// "approve", "approve_always", "reject" or "other".
std::string_view choice_kind_name(ChoiceKind kind);

/// Reads a choice kind from its name (exact spelling) or from an object whose only key is the name
/// and whose value is null; any other value fails.
Result<void> decode(const Json& value, ChoiceKind& out);

/// The choice kind's name as a JSON string.
Json encode(ChoiceKind kind);

} // namespace tbk
