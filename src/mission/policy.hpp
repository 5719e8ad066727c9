// Policy rules: the user's standing answers to agent confirmation prompts ("for prompts whose
// action looks like this, in this scope and for this provider, answer allow"), their JSON forms
// and the file mc/policies.json that keeps the ordered list across runs, and the decision that
// answers a detected prompt under the kill switch, the built-in hard-deny patterns, the auto level
// and the most specific matching rule. The list itself lives in the application state behind its
// own mutex, as a RuleSet whose expressions are compiled when a rule enters it; order matters
// (among equally specific matching rules the later one wins).
// Depends on core and on mission/choice_kind and mission/confirmation.
#pragma once

#include "core/file_saver.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/choice_kind.hpp"
#include "mission/confirmation.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tbk::policy {

/// Every project.
struct GlobalScope {
    friend bool operator==(const GlobalScope&, const GlobalScope&) = default;
};

/// Only the project whose path equals `path` byte for byte.
struct ProjectScope {
    std::string path;

    friend bool operator==(const ProjectScope&, const ProjectScope&) = default;
};

/// Where a rule applies. JSON: tagged by "kind" ("global" | "project" with "path"), or the array
/// ["project", path] / ["global"].
using Scope = std::variant<GlobalScope, ProjectScope>;

/// The prompt's action summary equals `value`.
struct ActionExact {
    std::string value;
    friend bool operator==(const ActionExact&, const ActionExact&) = default;
};

/// The prompt's action summary starts with `value`.
struct ActionPrefix {
    std::string value;
    friend bool operator==(const ActionPrefix&, const ActionPrefix&) = default;
};

/// The regular expression `value` is found somewhere in the action summary.
struct CommandRegex {
    std::string value;
    friend bool operator==(const CommandRegex&, const CommandRegex&) = default;
};

/// The whole action summary matches the glob `value` (only "*" is special).
struct PathGlob {
    std::string value;
    friend bool operator==(const PathGlob&, const PathGlob&) = default;
};

/// Some choice of the prompt has the kind `value`.
struct SignatureKind {
    ChoiceKind value = ChoiceKind::Approve;
    friend bool operator==(const SignatureKind&, const SignatureKind&) = default;
};

/// What a rule tests. JSON: {"type": <name>, "value": <value>} (either order), or the array
/// [type, value]. Names: action_exact, action_prefix, command_regex, path_glob, signature_kind.
using Matcher = std::variant<ActionExact, ActionPrefix, CommandRegex, PathGlob, SignatureKind>;

/// The answer a rule gives. JSON: its name, or an object whose only key is the name (value null).
enum class PolicyEffect : std::uint8_t {
    Allow, ///< "allow"
    Deny,  ///< "deny"
    Ask,   ///< "ask"
};

/// Who made a rule. JSON: as PolicyEffect.
enum class PolicyOrigin : std::uint8_t {
    User,              ///< "user": made by hand.
    LearnedFromTriage, ///< "learned_from_triage": learned from a human decision in the queue.
};

/// One rule. The member order is the JSON key order, and the order of the array form (at least
/// the first five values; the last three may be left off and take their defaults).
struct Policy {
    std::string id;                      ///< Required. Not checked for uniqueness.
    Scope scope;                         ///< Required.
    std::optional<std::string> provider; ///< A provider id; absent (null) means every provider.
    Matcher matcher;                     ///< Required.
    PolicyEffect effect = PolicyEffect::Allow; ///< Required.
    std::int64_t created_at = 0;         ///< Unix epoch milliseconds; informative only.
    PolicyOrigin origin = PolicyOrigin::User;
    bool enabled = true; ///< A disabled rule stays listed but is never selected.

    friend bool operator==(const Policy&, const Policy&) = default;
};

Result<void> decode(const Json& value, Scope& out);
Result<void> decode(const Json& value, Matcher& out);
Result<void> decode(const Json& value, PolicyEffect& out);
Result<void> decode(const Json& value, PolicyOrigin& out);
/// Reads the object form (unknown keys ignored) or the array form (5 to 8 values).
Result<void> decode(const Json& value, Policy& out);

Json encode(const Scope& value);
Json encode(const Matcher& value);
Json encode(PolicyEffect value);
Json encode(PolicyOrigin value);
/// All eight keys in declaration order, provider null when absent.
Json encode(const Policy& value);

/// data_root/mc/policies.json.
std::filesystem::path policies_path(const std::filesystem::path& data_root);

/// The list kept in policies.json, in file order. A missing file gives an empty list silently; a
/// file that exists but is not a valid array of policies (one bad element is enough) gives an
/// empty list after a copy of it is kept aside with one "mc:" line on standard error.
/// Thread: any; touches no shared state.
std::vector<Policy> load_policies(const std::filesystem::path& data_root);

/// Rewrites policies.json with the whole list (pretty two-space JSON, replaced atomically),
/// creating the folders above it. The error is the OS error text; the list in memory is the
/// caller's and stays as it is. Thread: any; two saves of one data root must not run at once.
Result<void> save_policies(const std::filesystem::path& data_root, const std::vector<Policy>& policies);

/// The policy list as decisions use it: each rule with its expression (command_regex) or its
/// glob's expression (path_glob) compiled once, when the rule enters the list, rather than at
/// every decision. A value: a copy shares the rules and costs one reference; a change builds a
/// new list that shares the rules it keeps, so only a rule that changed is compiled again.
/// Thread: any; one value is changed by one thread at a time (the store's lock).
class RuleSet {
public:
    RuleSet() = default;
    /// Compiles every rule of `policies`, in order.
    explicit RuleSet(const std::vector<Policy>& policies);

    std::size_t size() const;
    bool empty() const;
    /// The rule at `index`, in list order.
    const Policy& operator[](std::size_t index) const;
    /// A copy of the rules, in list order.
    std::vector<Policy> policies() const;

    /// Puts `policy` in place of the first rule with its id, or appends it when none has.
    void upsert(Policy policy);
    /// Appends `policy` at the end.
    void append(Policy policy);
    /// Removes every rule whose id is `id`; the others keep their order.
    void remove(std::string_view id);

    /// One rule with what testing it needs; known to the decision only.
    struct Rule;
    const Rule& rule(std::size_t index) const;

private:
    using Rules = std::vector<std::shared_ptr<const Rule>>;
    /// Never changed once built: a change builds a new one.
    std::shared_ptr<const Rules> m_rules;
};

/// Every rule in list order, as save_policies writes them.
Json encode(const RuleSet& rules);

/// Hands the writing of policies.json with `rules` to `saves` and returns at once; a failed write
/// is ignored (the list in memory goes out with the next save). Call it under the policy store's
/// lock, right after the change, so that the file follows the changes in their order.
/// Thread: any.
void save_policies_later(FileSaver& saves, const std::filesystem::path& data_root, RuleSet rules);

// The decision. Everything below is pure: it reads only its arguments (and the hard-deny list,
// built once), takes no lock and never fails. Callers copy the settings and the policy list under
// their locks, release them, then decide. Thread: any.

/// How far the program may answer prompts on its own.
enum class AutoLevel : std::uint8_t {
    Human,     ///< Nothing but hard-deny denials.
    Allowlist, ///< The user's rules answer; everything else is asked.
    Broad,     ///< The rules answer, and any other prompt with an approve choice is approved.
};

/// "human" and "broad" exactly give those levels; every other text gives Allowlist.
AutoLevel parse_auto_level(std::string_view text);

/// The level text of a project: its entry in `project_overrides` (key equal byte for byte), else
/// `auto_level`.
std::string level_for_project(const std::map<std::string, std::string>& project_overrides,
                              const std::string& auto_level, const std::string& project);

/// The three settings a decision reads, copied from the mission-control settings.
struct DecisionSettings {
    bool kill_switch = false;
    bool auto_deny_hard = false;
    AutoLevel level = AutoLevel::Allowlist; ///< The project's effective level.
};

/// The outcome of a decision.
struct PolicyDecision {
    PolicyEffect effect = PolicyEffect::Ask;
    /// For allow and deny: the approve or the reject key of the prompt (possibly empty).
    std::optional<std::string> keystroke;
    /// Why: "kill-switch", "hard-deny", "level:human", "rule:" and a rule id, "level:broad", "ask".
    std::string source;

    friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

/// Decides a prompt of a session of `provider` on `project`; the first step that applies wins:
/// kill switch (ask); a hard-deny match (deny when auto_deny_hard, else ask); level human (ask);
/// the best deny rule; the best allow rule; level broad with an approve choice (allow); else ask.
PolicyDecision decide(const mission::Confirmation& confirmation, const std::string& provider,
                      const std::string& project, const DecisionSettings& settings, const RuleSet& rules);

/// The same decision on a plain list, whose expressions are compiled for this one decision.
PolicyDecision decide(const mission::Confirmation& confirmation, const std::string& provider,
                      const std::string& project, const DecisionSettings& settings,
                      const std::vector<Policy>& policies);

/// The rule selected for `wanted_effect`: among enabled rules of that effect whose scope, provider
/// and matcher apply, the one with the highest rule_score(), the later in list order on a tie.
/// A rule whose expression search gives up on its limits counts as matching when a deny rule is
/// wanted and as not matching when an allow rule is, so that an undecidable test never lets a
/// prompt through.
std::optional<Policy> best_rule(const std::vector<Policy>& policies, const mission::Confirmation& confirmation,
                                const std::string& provider, const std::string& project, PolicyEffect wanted_effect);

/// The specificity of a rule: 2 for a project scope, 1 for a named provider, plus the matcher's
/// weight (action_exact 3, action_prefix 2, command_regex 1, path_glob 2, signature_kind 0).
int rule_score(const Policy& policy);

/// Whether the rule's matcher accepts the prompt (a search that gives up does not).
bool matcher_matches(const mission::Confirmation& confirmation, const Policy& policy);

/// The regular expression of a glob in which only "*" is special: each "*" becomes ".*", the
/// characters # $ & ( ) * + - . ? [ \ ] ^ { | } ~ are escaped, and the whole is anchored.
std::string glob_to_regex(std::string_view glob);

/// Whether the action text, every line of it, matches one of the twelve built-in patterns of
/// dangerous commands (recursive rm, git push, git reset --hard, git clean -f, the fork bomb, dd
/// to a file, mkfs, chmod -R 777 /, shutdown/reboot/halt, a download piped into a shell, netcat,
/// a redirection onto a raw disk), searched in its Unicode lower case and without letter case.
/// A search that gives up on its limits counts as a match.
bool hard_deny_match(std::string_view action);

/// The twelve hard-deny expressions, in the order they are tried.
const std::vector<std::string_view>& hard_deny_expressions();

} // namespace tbk::policy
