// Policy rules: the user's standing answers to agent confirmation prompts ("for prompts whose
// action looks like this, in this scope and for this provider, answer allow"), their JSON forms
// and the file mc/policies.json that keeps the ordered list across runs. The list itself lives in
// the application state behind its own mutex; order matters (among equally specific matching
// rules the later one wins). Depends on core and on mission/choice_kind.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/choice_kind.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
/// caller's and stays as it is. Thread: the caller holds the policy store's lock, so that two
/// saves never interleave.
Result<void> save_policies(const std::filesystem::path& data_root, const std::vector<Policy>& policies);

} // namespace tbk::policy
