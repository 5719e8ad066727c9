#include "mission/learning.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace tbk::policy {

namespace {

/// `text` from its first character that is not white space.
std::string_view skip_leading_white_space(std::string_view text)
{
    // first_word is empty exactly when the text starts with white space (or is empty).
    while (!text.empty() && first_word(text).empty()) text.remove_prefix(unicode::first_code_point(text).second);
    return text;
}

bool has_learned_shape(const Policy& policy, const LearnedShape& shape, PolicyEffect effect)
{
    return policy.effect == effect && policy.scope == shape.scope && policy.provider == shape.provider
        && policy.matcher == shape.matcher;
}

} // namespace

Result<void> decode(const Json& value, RememberOpts& out)
{
    auto reader = TRY(FieldReader::of(value, "RememberOpts"));
    RememberOpts opts;
    TRY_VOID(reader.field("global", opts.global));
    TRY_VOID(reader.field("generalize", opts.generalize));
    TRY_VOID(reader.field("regex", opts.regex));
    TRY_VOID(reader.field("provider_scoped", opts.provider_scoped));
    TRY_VOID(reader.finish());
    out = std::move(opts);
    return {};
}

std::string escape_action(std::string_view action)
{
    constexpr std::string_view special = "#$&()*+-.?[\\]^{|}~";
    std::string out;
    out.reserve(action.size());
    for (const char character : action) {
        if (special.find(character) != std::string_view::npos) out += '\\';
        out += character;
    }
    return out;
}

std::optional<std::string> learned_prefix(std::string_view action)
{
    // Where the word starts: after the first "(" and the white space behind it, else after the
    // action's own leading white space.
    const auto open = action.find('(');
    const auto after_head = open == std::string_view::npos ? action : action.substr(open + 1);
    const auto rest = skip_leading_white_space(after_head);
    const auto word = first_word(rest);
    // An action that is blank, or ends with its "(", has no word: a prefix from it would match
    // far more than the action it came from.
    if (word.empty()) return std::nullopt;
    const std::size_t word_end = action.size() - rest.size() + word.size();
    const auto follower = action.substr(word_end);
    // Nothing behind the word: the whole action, the only prefix that does not reach past it.
    if (follower.empty()) return std::string(action);
    // The white space behind the word as the action has it, so that the action starts with its
    // own prefix whatever that white space is.
    return std::string(action.substr(0, word_end + unicode::first_code_point(follower).second));
}

std::optional<LearnedShape> learned_shape(const queue::QueueItem& item, const RememberOpts& opts)
{
    const auto& action = item.confirmation.action_summary;
    if (trim_white_space(action).empty()) return std::nullopt;
    // The detector falls back to the question when the screen showed no action: a rule from it
    // would cover every prompt that asks the same question.
    if (action == item.confirmation.prompt_excerpt) return std::nullopt;

    LearnedShape shape;
    if (opts.generalize == "exact") {
        shape.matcher = ActionExact{action};
    } else if (opts.generalize == "regex") {
        auto expression = opts.regex ? *opts.regex : escape_action(action);
        // An empty expression is found in every action.
        if (expression.empty()) return std::nullopt;
        shape.matcher = CommandRegex{std::move(expression)};
    } else {
        auto prefix = learned_prefix(action);
        if (!prefix) return std::nullopt;
        shape.matcher = ActionPrefix{std::move(*prefix)};
    }
    if (opts.global) shape.scope = GlobalScope{};
    else shape.scope = ProjectScope{item.project};
    if (opts.provider_scoped) shape.provider = item.provider;
    return shape;
}

std::string_view learn_outcome_name(LearnOutcome outcome)
{
    switch (outcome) {
    case LearnOutcome::Added: return "added";
    case LearnOutcome::AlreadyPresent: return "already_present";
    case LearnOutcome::NotLearnable: return "not_learnable";
    }
    return "not_learnable";
}

LearnOutcome learn_from_resolution(Guarded<RuleSet>& store, FileSaver& saves, const std::filesystem::path& data_root,
                                   const queue::QueueItem& item, PolicyEffect effect, const RememberOpts& opts,
                                   const Clock& clock)
{
    auto shape = learned_shape(item, opts);
    if (!shape) return LearnOutcome::NotLearnable;
    // The lock is held from the look for an equal rule to the hand-over of the file, so that
    // another learning, upsert or delete cannot slip its change or its save in between.
    return store.with([&](RuleSet& rules) {
        for (std::size_t index = 0; index < rules.size(); ++index)
            if (has_learned_shape(rules[index], *shape, effect)) return LearnOutcome::AlreadyPresent;
        Policy policy;
        policy.id = "p" + std::to_string(clock.now_ms());
        policy.scope = std::move(shape->scope);
        policy.provider = std::move(shape->provider);
        policy.matcher = std::move(shape->matcher);
        policy.effect = effect;
        policy.created_at = clock.now_ms();
        policy.origin = PolicyOrigin::LearnedFromTriage;
        policy.enabled = true;
        rules.append(std::move(policy));
        save_policies_later(saves, data_root, rules);
        return LearnOutcome::Added;
    });
}

} // namespace tbk::policy
