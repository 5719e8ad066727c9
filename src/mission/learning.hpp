// Policy learning: a human's remembered answer to a queued prompt becomes a rule, so that the
// same kind of prompt is answered without asking next time. The rule is derived from the
// prompt's action and the human's options; it is never broader than the prompt (no rule that
// matches every action, and a prefix is always one the action itself starts with). An equal rule
// already in the list (enabled or not) is kept instead of a second one. Depends on core and on
// mission/policy and mission/queue.
#pragma once

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "mission/policy.hpp"
#include "mission/queue.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tbk::policy {

/// How a remembered decision becomes a rule. Inside an `opts` object a missing key takes the
/// default written here; an answer without `opts` uses all-false options (see no_remember_opts).
struct RememberOpts {
    bool global = false;                   ///< True: every project; false: the item's project.
    std::optional<std::string> generalize; ///< "exact", "regex", anything else a prefix match.
    std::optional<std::string> regex;      ///< The expression of "regex" mode; absent: the action, escaped.
    bool provider_scoped = true;           ///< True: the item's provider only.

    friend bool operator==(const RememberOpts&, const RememberOpts&) = default;
};

/// The options of a remembered answer that came without `opts`, and of a whole-campaign approval:
/// a project rule for every provider with a prefix matcher.
inline RememberOpts no_remember_opts() { return RememberOpts{.provider_scoped = false}; }

Result<void> decode(const Json& value, RememberOpts& out);

/// What a learned rule tests and where it applies: everything of a Policy but its id, effect,
/// time, origin and state.
struct LearnedShape {
    Scope scope;
    std::optional<std::string> provider;
    Matcher matcher;

    friend bool operator==(const LearnedShape&, const LearnedShape&) = default;
};

/// The action text with a backslash before each of # $ & ( ) * + - . ? [ \ ] ^ { | } ~. Pure.
std::string escape_action(std::string_view action);

/// The prefix learned from an action: up to and including its first word (for a text with "(",
/// the first word after the first "(" and the white space that follows it), then the one
/// white-space character that follows the word in the action; the whole action when nothing
/// follows the word. Nothing when the action is blank or has no word after its "(". Pure.
std::optional<std::string> learned_prefix(std::string_view action);

/// The shape of the rule learned from `item` with `opts`, or nothing when no rule may be learned:
/// an empty action, an action that could not be told apart from the question (the detector
/// fell back to the question), an empty expression, or no usable prefix. Pure.
std::optional<LearnedShape> learned_shape(const queue::QueueItem& item, const RememberOpts& opts);

enum class LearnOutcome {
    Added,          ///< A new rule was appended and the file saved.
    AlreadyPresent, ///< An equal rule was there: nothing changed.
    NotLearnable,   ///< No rule may be learned from this prompt: nothing changed.
};

/// "added", "already_present" or "not_learnable", as the page gets it.
std::string_view learn_outcome_name(LearnOutcome outcome);

/// Learns a rule of `effect` from the resolved `item`: derives its shape, and unless the list
/// holds an equal rule (same effect, scope, provider and matcher), appends it with id "p" and
/// the clock's milliseconds, origin learned_from_triage, enabled, and hands policies.json to
/// `saves` (save_policies_later) while still holding the store's lock. A failed save is ignored:
/// the rule stays in memory and goes out with the next save. Never waits for the disk.
/// Thread: any; takes the policy store's lock only.
LearnOutcome learn_from_resolution(Guarded<RuleSet>& store, FileSaver& saves, const std::filesystem::path& data_root,
                                   const queue::QueueItem& item, PolicyEffect effect, const RememberOpts& opts,
                                   const Clock& clock);

} // namespace tbk::policy
