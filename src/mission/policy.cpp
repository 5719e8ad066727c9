#include "mission/policy.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace tbk::policy {

using tbk::decode;
using tbk::encode;

namespace {

constexpr std::string_view area = "mc:";

constexpr EnumNames<PolicyEffect, 3> effect_names{{
    {"allow", PolicyEffect::Allow},
    {"deny", PolicyEffect::Deny},
    {"ask", PolicyEffect::Ask},
}};

constexpr EnumNames<PolicyOrigin, 2> origin_names{{
    {"user", PolicyOrigin::User},
    {"learned_from_triage", PolicyOrigin::LearnedFromTriage},
}};

Result<void> decode_matcher_value(const std::string& type, const Json& value, Matcher& out)
{
    if (type == "signature_kind") {
        SignatureKind matcher;
        TRY_VOID(decode(value, matcher.value));
        out = matcher;
        return {};
    }
    if (type != "action_exact" && type != "action_prefix" && type != "command_regex" && type != "path_glob")
        return std::unexpected(
            unknown_variant(type, {"action_exact", "action_prefix", "command_regex", "path_glob", "signature_kind"}));
    std::string text;
    TRY_VOID(decode(value, text));
    if (type == "action_exact") out = ActionExact{std::move(text)};
    else if (type == "action_prefix") out = ActionPrefix{std::move(text)};
    else if (type == "command_regex") out = CommandRegex{std::move(text)};
    else out = PathGlob{std::move(text)};
    return {};
}

} // namespace

Result<void> decode(const Json& value, Scope& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "tagged enum Scope", TaggedArray::Allowed));
    auto reader = TRY(FieldReader::of(tagged.fields, "Scope", Positional::Allowed));
    if (tagged.tag == "global") {
        TRY_VOID(reader.finish());
        out = GlobalScope{};
        return {};
    }
    if (tagged.tag == "project") {
        ProjectScope scope;
        TRY_VOID(reader.required("path", scope.path));
        TRY_VOID(reader.finish());
        out = std::move(scope);
        return {};
    }
    // Two variants are listed as "`a` or `b`", unlike unknown_variant().
    return fail(fmt::format("unknown variant `{}`, expected `global` or `project`", tagged.tag));
}

Result<void> decode(const Json& value, Matcher& out)
{
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("invalid length {}, expected adjacently tagged enum Matcher", value.size()));
        if (!value[0].is_string()) return std::unexpected(type_mismatch(value[0], "variant identifier"));
        return decode_matcher_value(value[0].get<std::string>(), value[1], out);
    }
    if (!value.is_object()) return std::unexpected(type_mismatch(value, "adjacently tagged enum Matcher"));
    const auto type = value.find("type");
    if (type == value.end()) return fail("missing field `type`");
    if (!type->is_string()) return std::unexpected(type_mismatch(*type, "variant identifier"));
    const auto content = value.find("value");
    if (content == value.end()) return fail("missing field `value`");
    auto decoded = decode_matcher_value(type->get<std::string>(), *content, out);
    if (!decoded) return std::unexpected(FieldReader::locate(std::move(decoded).error(), "value"));
    return {};
}

Result<void> decode(const Json& value, PolicyEffect& out)
{
    return decode_name(value, effect_names, "PolicyEffect", out);
}

Result<void> decode(const Json& value, PolicyOrigin& out)
{
    return decode_name(value, origin_names, "PolicyOrigin", out);
}

Result<void> decode(const Json& value, Policy& out)
{
    auto reader = TRY(FieldReader::of(value, "Policy", Positional::Allowed));
    Policy policy;
    TRY_VOID(reader.required("id", policy.id));
    TRY_VOID(reader.required("scope", policy.scope));
    TRY_VOID(reader.field("provider", policy.provider));
    TRY_VOID(reader.required("matcher", policy.matcher));
    TRY_VOID(reader.required("effect", policy.effect));
    TRY_VOID(reader.field("created_at", policy.created_at));
    TRY_VOID(reader.field("origin", policy.origin));
    TRY_VOID(reader.field("enabled", policy.enabled));
    TRY_VOID(reader.finish());
    out = std::move(policy);
    return {};
}

Json encode(const Scope& value)
{
    Json object = Json::object();
    if (const auto* project = std::get_if<ProjectScope>(&value)) {
        object["kind"] = "project";
        object["path"] = project->path;
    } else {
        object["kind"] = "global";
    }
    return object;
}

Json encode(const Matcher& value)
{
    Json object = Json::object();
    std::visit(
        [&object](const auto& matcher) {
            using Variant = std::decay_t<decltype(matcher)>;
            if constexpr (std::is_same_v<Variant, ActionExact>) object["type"] = "action_exact";
            else if constexpr (std::is_same_v<Variant, ActionPrefix>) object["type"] = "action_prefix";
            else if constexpr (std::is_same_v<Variant, CommandRegex>) object["type"] = "command_regex";
            else if constexpr (std::is_same_v<Variant, PathGlob>) object["type"] = "path_glob";
            else object["type"] = "signature_kind";
            object["value"] = encode(matcher.value);
        },
        value);
    return object;
}

Json encode(PolicyEffect value)
{
    return encode_name(effect_names, value);
}

Json encode(PolicyOrigin value)
{
    return encode_name(origin_names, value);
}

Json encode(const Policy& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["scope"] = encode(value.scope);
    object["provider"] = encode(value.provider);
    object["matcher"] = encode(value.matcher);
    object["effect"] = encode(value.effect);
    object["created_at"] = value.created_at;
    object["origin"] = encode(value.origin);
    object["enabled"] = value.enabled;
    return object;
}

std::filesystem::path policies_path(const std::filesystem::path& data_root)
{
    return data_root / "mc" / "policies.json";
}

std::vector<Policy> load_policies(const std::filesystem::path& data_root)
{
    return load_json_list<Policy>(policies_path(data_root), area);
}

Result<void> save_policies(const std::filesystem::path& data_root, const std::vector<Policy>& policies)
{
    return save_json_file(policies_path(data_root), encode(policies));
}

Json encode(const RuleSet& rules)
{
    Json list = Json::array();
    for (std::size_t index = 0; index < rules.size(); ++index) list.push_back(encode(rules[index]));
    return list;
}

void save_policies_later(FileSaver& saves, const std::filesystem::path& data_root, RuleSet rules)
{
    const auto file = policies_path(data_root);
    // Encoded on the saver's thread: a long list must keep neither the lock nor the caller.
    saves.save(file, [file, rules = std::move(rules)] { (void)save_json_file(file, encode(rules)); });
}

namespace {

/// What one matcher test found. Only an expression search can be Undecided.
enum class MatcherAnswer { Yes, No, Undecided };

MatcherAnswer search_answer(regex::Search search)
{
    switch (search) {
    case regex::Search::Found: return MatcherAnswer::Yes;
    case regex::Search::NotFound: return MatcherAnswer::No;
    case regex::Search::GaveUp: return MatcherAnswer::Undecided;
    }
    return MatcherAnswer::Undecided;
}

} // namespace

struct RuleSet::Rule {
    Policy policy;
    /// The compiled expression of a command_regex rule, or of a path_glob rule's glob. None for
    /// the other matchers, and for an expression that does not compile: such a rule never matches.
    std::optional<regex::Regex> expression;
};

namespace {

std::shared_ptr<const RuleSet::Rule> compile_rule(Policy policy)
{
    std::optional<regex::Regex> expression;
    std::optional<std::string> text;
    if (const auto* command = std::get_if<CommandRegex>(&policy.matcher)) text = command->value;
    else if (const auto* glob = std::get_if<PathGlob>(&policy.matcher)) text = glob_to_regex(glob->value);
    if (text) {
        if (auto compiled = regex::Regex::compile(*text)) expression = std::move(*compiled);
    }
    return std::make_shared<const RuleSet::Rule>(RuleSet::Rule{std::move(policy), std::move(expression)});
}

MatcherAnswer test_rule(const mission::Confirmation& confirmation, const RuleSet::Rule& rule)
{
    const auto& action = confirmation.action_summary;
    return std::visit(
        [&](const auto& variant) -> MatcherAnswer {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, ActionExact>) {
                return action == variant.value ? MatcherAnswer::Yes : MatcherAnswer::No;
            } else if constexpr (std::is_same_v<Variant, ActionPrefix>) {
                return action.starts_with(variant.value) ? MatcherAnswer::Yes : MatcherAnswer::No;
            } else if constexpr (std::is_same_v<Variant, CommandRegex> || std::is_same_v<Variant, PathGlob>) {
                // An expression that does not compile never matches.
                if (!rule.expression) return MatcherAnswer::No;
                return search_answer(rule.expression->search(action));
            } else {
                const bool offered = std::any_of(confirmation.choices.begin(), confirmation.choices.end(),
                                                 [&](const auto& choice) { return choice.kind == variant.value; });
                return offered ? MatcherAnswer::Yes : MatcherAnswer::No;
            }
        },
        rule.policy.matcher);
}

int matcher_weight(const Matcher& matcher)
{
    return std::visit(
        [](const auto& variant) {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, ActionExact>) return 3;
            else if constexpr (std::is_same_v<Variant, ActionPrefix>) return 2;
            else if constexpr (std::is_same_v<Variant, CommandRegex>) return 1;
            else if constexpr (std::is_same_v<Variant, PathGlob>) return 2;
            else return 0;
        },
        matcher);
}

bool scope_applies(const Scope& scope, const std::string& project)
{
    const auto* project_scope = std::get_if<ProjectScope>(&scope);
    return !project_scope || project_scope->path == project;
}

const std::vector<regex::Regex>& hard_deny_patterns()
{
    // Built once, by the first caller; concurrent first callers wait for it.
    static const std::vector<regex::Regex> patterns = [] {
        std::vector<regex::Regex> compiled;
        for (const auto expression : hard_deny_expressions()) {
            auto pattern = regex::Regex::compile(expression, regex::LetterCase::Insensitive);
            if (pattern) compiled.push_back(std::move(*pattern));
        }
        return compiled;
    }();
    return patterns;
}

} // namespace

AutoLevel parse_auto_level(std::string_view text)
{
    if (text == "human") return AutoLevel::Human;
    if (text == "broad") return AutoLevel::Broad;
    return AutoLevel::Allowlist;
}

std::string level_for_project(const std::map<std::string, std::string>& project_overrides,
                              const std::string& auto_level, const std::string& project)
{
    const auto found = project_overrides.find(project);
    return found != project_overrides.end() ? found->second : auto_level;
}

int rule_score(const Policy& policy)
{
    int score = std::holds_alternative<ProjectScope>(policy.scope) ? 2 : 0;
    if (policy.provider) score += 1;
    return score + matcher_weight(policy.matcher);
}

bool matcher_matches(const mission::Confirmation& confirmation, const Policy& policy)
{
    return test_rule(confirmation, *compile_rule(policy)) == MatcherAnswer::Yes;
}

namespace {

/// The rule of `rules` that best_rule() selects, or none; it lives as long as `rules`.
const Policy* best_rule_in(const RuleSet& rules, const mission::Confirmation& confirmation, const std::string& provider,
                           const std::string& project, PolicyEffect wanted_effect)
{
    const Policy* best = nullptr;
    int best_score = 0;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        const auto& rule = rules.rule(index);
        const auto& policy = rule.policy;
        if (!policy.enabled || policy.effect != wanted_effect) continue;
        if (!scope_applies(policy.scope, project)) continue;
        if (policy.provider && *policy.provider != provider) continue;
        const auto answer = test_rule(confirmation, rule);
        const bool applies = answer == MatcherAnswer::Yes
                             || (answer == MatcherAnswer::Undecided && wanted_effect == PolicyEffect::Deny);
        if (!applies) continue;
        const int score = rule_score(policy);
        if (!best || score >= best_score) {
            best = &policy;
            best_score = score;
        }
    }
    return best;
}

} // namespace

std::optional<Policy> best_rule(const std::vector<Policy>& policies, const mission::Confirmation& confirmation,
                                const std::string& provider, const std::string& project, PolicyEffect wanted_effect)
{
    const RuleSet rules(policies);
    const auto* best = best_rule_in(rules, confirmation, provider, project, wanted_effect);
    if (!best) return std::nullopt;
    return *best;
}

RuleSet::RuleSet(const std::vector<Policy>& policies)
{
    auto rules = std::make_shared<Rules>();
    rules->reserve(policies.size());
    for (const auto& policy : policies) rules->push_back(compile_rule(policy));
    m_rules = std::move(rules);
}

std::size_t RuleSet::size() const
{
    return m_rules ? m_rules->size() : 0;
}

bool RuleSet::empty() const
{
    return size() == 0;
}

const Policy& RuleSet::operator[](std::size_t index) const
{
    return rule(index).policy;
}

const RuleSet::Rule& RuleSet::rule(std::size_t index) const
{
    return *(*m_rules)[index];
}

std::vector<Policy> RuleSet::policies() const
{
    std::vector<Policy> policies;
    policies.reserve(size());
    for (std::size_t index = 0; index < size(); ++index) policies.push_back((*this)[index]);
    return policies;
}

void RuleSet::upsert(Policy policy)
{
    auto rules = m_rules ? std::make_shared<Rules>(*m_rules) : std::make_shared<Rules>();
    const auto same = std::find_if(rules->begin(), rules->end(),
                                   [&](const auto& rule) { return rule->policy.id == policy.id; });
    if (same != rules->end()) *same = compile_rule(std::move(policy));
    else rules->push_back(compile_rule(std::move(policy)));
    m_rules = std::move(rules);
}

void RuleSet::append(Policy policy)
{
    auto rules = m_rules ? std::make_shared<Rules>(*m_rules) : std::make_shared<Rules>();
    rules->push_back(compile_rule(std::move(policy)));
    m_rules = std::move(rules);
}

void RuleSet::remove(std::string_view id)
{
    if (!m_rules) return;
    auto rules = std::make_shared<Rules>(*m_rules);
    std::erase_if(*rules, [&](const auto& rule) { return rule->policy.id == id; });
    m_rules = std::move(rules);
}

std::string glob_to_regex(std::string_view glob)
{
    constexpr std::string_view special = "#$&()*+-.?[\\]^{|}~";
    std::string expression = "^";
    for (const char character : glob) {
        if (character == '*') {
            expression += ".*";
            continue;
        }
        if (special.find(character) != std::string_view::npos) expression += '\\';
        expression += character;
    }
    expression += '$';
    return expression;
}

const std::vector<std::string_view>& hard_deny_expressions()
{
    static const std::vector<std::string_view> expressions{
        R"re(rm\s+-[rf]{1,2}\b)re",
        R"re(\bgit\s+push\b)re",
        R"re(\bgit\s+reset\s+--hard\b)re",
        R"re(\bgit\s+clean\s+-[a-z]*f)re",
        R"re(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)re",
        R"re(\bdd\s+.*\bof=)re",
        R"re(\bmkfs\b)re",
        R"re(chmod\s+-R\s+777\s+/)re",
        R"re(\b(shutdown|reboot|halt)\b)re",
        R"re(\b(curl|wget)\b.*\|\s*(sh|bash)\b)re",
        R"re(\bnc(at)?\b)re",
        R"re(>\s*/dev/sd[a-z])re",
    };
    return expressions;
}

bool hard_deny_match(std::string_view action)
{
    const auto& patterns = hard_deny_patterns();
    const auto lowered = unicode::to_lower(action);
    // A search that gives up cannot clear the action: padding a dangerous command until the
    // search stops must not let it through.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&lowered](const regex::Regex& pattern) { return pattern.search(lowered) != regex::Search::NotFound; });
}

PolicyDecision decide(const mission::Confirmation& confirmation, const std::string& provider,
                      const std::string& project, const DecisionSettings& settings,
                      const std::vector<Policy>& policies)
{
    return decide(confirmation, provider, project, settings, RuleSet(policies));
}

PolicyDecision decide(const mission::Confirmation& confirmation, const std::string& provider,
                      const std::string& project, const DecisionSettings& settings, const RuleSet& rules)
{
    if (settings.kill_switch) return {PolicyEffect::Ask, std::nullopt, "kill-switch"};
    if (hard_deny_match(confirmation.action_summary)) {
        if (settings.auto_deny_hard) return {PolicyEffect::Deny, detect::reject_choice(confirmation), "hard-deny"};
        return {PolicyEffect::Ask, std::nullopt, "hard-deny"};
    }
    if (settings.level == AutoLevel::Human) return {PolicyEffect::Ask, std::nullopt, "level:human"};
    if (const auto* rule = best_rule_in(rules, confirmation, provider, project, PolicyEffect::Deny))
        return {PolicyEffect::Deny, detect::reject_choice(confirmation), "rule:" + rule->id};
    if (const auto* rule = best_rule_in(rules, confirmation, provider, project, PolicyEffect::Allow))
        return {PolicyEffect::Allow, detect::approve_choice(confirmation), "rule:" + rule->id};
    const bool approvable = std::any_of(confirmation.choices.begin(), confirmation.choices.end(),
                                        [](const auto& choice) { return choice.kind == ChoiceKind::Approve; });
    if (settings.level == AutoLevel::Broad && approvable)
        return {PolicyEffect::Allow, detect::approve_choice(confirmation), "level:broad"};
    return {PolicyEffect::Ask, std::nullopt, "ask"};
}

} // namespace tbk::policy
