// Rules learned from a human's remembered answer: how the matcher is derived from the action
// (with the real prompts of the agent program), what is never learned, and how the list and its
// file change.
#include "mission/learning.hpp"
#include "mission/detect.hpp"
#include "support/files.hpp"
#include "support/recorded_screens.hpp"
#include "support/temp_folder.hpp"
#include "terminals/screen.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::policy;

namespace {

queue::QueueItem learning_item(const std::string& action, const std::string& question = "Do you want to proceed?")
{
    mission::Confirmation confirmation;
    confirmation.prompt_excerpt = question;
    confirmation.action_summary = action;
    confirmation.choices = {{"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}};
    confirmation.signature_id = "claude/numbered-prompt@v3";
    return queue::new_item("s1", "/work/app", "claude", confirmation, false, mission::prompt_key(confirmation));
}

/// The screen lines of a recorded prompt of the real program.
std::vector<std::string> recorded_prompt_lines(const std::string& name)
{
    screen::Store store;
    tbk::testing::feed_recorded_screen(store, name, "claude", 30, 100);
    return store.lines("s");
}

} // namespace

TEST(LearnedPrefix, CoversTheActionsFamilyAndAlwaysStartsTheAction)
{
    struct Case {
        std::string name;
        std::string action;
        std::optional<std::string> prefix;
    };
    const std::vector<Case> cases = {
        {"ToolAndCommand", "Bash(npm install lodash)", "Bash(npm "},
        {"SpacesAfterParenthesis", "Bash(  git status)", "Bash(  git "},
        {"PlainCommand", "git push origin main", "git "},
        {"PlainCommandIndented", "  git push", "  git "},
        {"TabAfterWord", "make\tall", "make\t"},
        {"NoBreakSpaceAfterWord", "Bash(npm\u00a0install)", "Bash(npm\u00a0"},
        // Nothing after the word: the whole action, nothing broader.
        {"SingleArgument", "Bash(ls)", "Bash(ls)"},
        {"SingleWord", "ls", "ls"},
        {"UrlArgument", "Fetch(https://example.com/docs)", "Fetch(https://example.com/docs)"},
        // Nothing to learn a family from.
        {"EndsAtParenthesis", "Bash(", std::nullopt},
        {"OnlySpaceAfterParenthesis", "Bash(   ", std::nullopt},
        {"Empty", "", std::nullopt},
        {"Blank", " \u3000 ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefix = learned_prefix(c.action);
        EXPECT_EQ(prefix, c.prefix);
        if (prefix) {
            EXPECT_TRUE(c.action.starts_with(*prefix));
        }
    }
}

TEST(EscapeAction, EscapesExactlyTheListedCharacters)
{
    EXPECT_EQ(escape_action("git status"), "git status");
    EXPECT_EQ(escape_action("Bash(ls -la)"), "Bash\\(ls \\-la\\)");
    EXPECT_EQ(escape_action("#$&()*+-.?[\\]^{|}~ /:'\"%"), "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~ /:'\"%");
}

TEST(LearnedShape, FollowsTheOptions)
{
    const auto item = learning_item("Bash(ls -la)");
    struct Case {
        std::string name;
        RememberOpts opts;
        std::optional<LearnedShape> shape;
    };
    const ProjectScope project{"/work/app"};
    const std::vector<Case> cases = {
        {"Defaults", RememberOpts{}, LearnedShape{project, "claude", ActionPrefix{"Bash(ls "}}},
        {"GlobalAnyProvider", RememberOpts{.global = true, .provider_scoped = false},
         LearnedShape{GlobalScope{}, std::nullopt, ActionPrefix{"Bash(ls "}}},
        {"Exact", RememberOpts{.generalize = "exact"}, LearnedShape{project, "claude", ActionExact{"Bash(ls -la)"}}},
        // Compared exactly: "Exact" is a prefix mode.
        {"ExactCapitalised", RememberOpts{.generalize = "Exact"}, LearnedShape{project, "claude", ActionPrefix{"Bash(ls "}}},
        {"RegexEscaped", RememberOpts{.generalize = "regex"}, LearnedShape{project, "claude", CommandRegex{"Bash\\(ls \\-la\\)"}}},
        {"RegexGiven", RememberOpts{.generalize = "regex", .regex = "^Bash\\(ls"},
         LearnedShape{project, "claude", CommandRegex{"^Bash\\(ls"}}},
        // An empty expression is found in every action.
        {"RegexEmpty", RememberOpts{.generalize = "regex", .regex = ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(learned_shape(item, c.opts), c.shape);
    }
}

TEST(LearnedShape, NothingFromAnEmptyActionOrOneThatIsTheQuestion)
{
    for (const auto& opts : {RememberOpts{}, RememberOpts{.generalize = "exact"}, RememberOpts{.generalize = "regex"}}) {
        EXPECT_FALSE(learned_shape(learning_item(""), opts).has_value());
        EXPECT_FALSE(learned_shape(learning_item("  "), opts).has_value());
        // The detector fell back to the question: the action is unknown.
        EXPECT_FALSE(learned_shape(learning_item("Do you want to proceed?"), opts).has_value());
    }
}

TEST(LearnedShape, RealPromptsGiveRulesThatMatchThemAndTheirFamily)
{
    struct Case {
        std::string fixture;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"claude_bash", "Bash(rm "},
        {"claude_multiline", "Bash(git "},
        {"claude_edit", "Edit(notes.txt)"},
        {"claude_write", "Write(hello.py)"},
        {"claude_read", "Read(/etc/hostname)"},
        {"claude_fetch", "Fetch(https://example.com/docs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto detection = detect::detect_numbered_prompt(recorded_prompt_lines(c.fixture));
        ASSERT_TRUE(detection.confirmation.has_value());
        auto item = queue::new_item("s", "/tmp/rec/proj", "claude", *detection.confirmation, false, "");
        const auto shape = learned_shape(item, RememberOpts{});
        ASSERT_TRUE(shape.has_value());
        EXPECT_EQ(shape->matcher, Matcher(ActionPrefix{c.prefix}));
        const Policy rule{.id = "p", .scope = shape->scope, .provider = shape->provider, .matcher = shape->matcher};
        EXPECT_TRUE(matcher_matches(item.confirmation, rule));
        for (const auto& opts : {RememberOpts{.generalize = "exact"}, RememberOpts{.generalize = "regex"}}) {
            const auto other = learned_shape(item, opts);
            ASSERT_TRUE(other.has_value());
            EXPECT_TRUE(matcher_matches(item.confirmation, Policy{.id = "p", .scope = other->scope, .matcher = other->matcher}));
        }
    }
}

TEST(LearnFromResolution, AppendsOnceSavesAndKeepsEqualRulesAsTheyAre)
{
    tbk::testing::TempFolder data;
    ManualClock clock(1'700'000'000'000);
    Guarded<RuleSet> store;
    FileSaver saves;
    const auto item = learning_item("Bash(npm install lodash)");

    EXPECT_EQ(learn_from_resolution(store, saves, data.path(), item, PolicyEffect::Allow, RememberOpts{}, clock), LearnOutcome::Added);
    auto rules = store.copy().policies();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0], (Policy{.id = "p1700000000000", .scope = ProjectScope{"/work/app"}, .provider = "claude",
                                .matcher = ActionPrefix{"Bash(npm "}, .effect = PolicyEffect::Allow,
                                .created_at = 1'700'000'000'000, .origin = PolicyOrigin::LearnedFromTriage,
                                .enabled = true}));
    EXPECT_EQ(rule_score(rules[0]), 2 + 1 + 2);
    saves.flush();
    EXPECT_EQ(load_policies(data.path()), rules);

    // The same answer again adds nothing.
    clock.advance(5);
    EXPECT_EQ(learn_from_resolution(store, saves, data.path(), item, PolicyEffect::Allow, RememberOpts{}, clock),
              LearnOutcome::AlreadyPresent);
    EXPECT_EQ(store.copy().size(), 1u);

    // An equal rule that is disabled counts as equal and stays disabled.
    store.with([](RuleSet& list) {
        auto disabled = list[0];
        disabled.enabled = false;
        list.upsert(std::move(disabled));
    });
    EXPECT_EQ(learn_from_resolution(store, saves, data.path(), item, PolicyEffect::Allow, RememberOpts{}, clock),
              LearnOutcome::AlreadyPresent);
    ASSERT_EQ(store.copy().size(), 1u);
    EXPECT_FALSE(store.copy()[0].enabled);

    // The other effect is another rule.
    EXPECT_EQ(learn_from_resolution(store, saves, data.path(), item, PolicyEffect::Deny, RememberOpts{}, clock), LearnOutcome::Added);
    rules = store.copy().policies();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].effect, PolicyEffect::Deny);
    EXPECT_EQ(rules[1].id, "p1700000000005");
    saves.flush();
    EXPECT_EQ(load_policies(data.path()), rules);

    // Nothing learnable: nothing changes, nothing is written.
    std::filesystem::remove(policies_path(data.path()));
    EXPECT_EQ(learn_from_resolution(store, saves, data.path(), learning_item(""), PolicyEffect::Allow, RememberOpts{}, clock),
              LearnOutcome::NotLearnable);
    EXPECT_EQ(store.copy().size(), 2u);
    saves.flush();
    EXPECT_FALSE(std::filesystem::exists(policies_path(data.path())));
}

TEST(RememberOptsJson, DefaultsInsideAnObject)
{
    RememberOpts opts;
    ASSERT_TRUE(decode(Json::object(), opts));
    EXPECT_EQ(opts, (RememberOpts{.global = false, .generalize = std::nullopt, .regex = std::nullopt, .provider_scoped = true}));
    ASSERT_TRUE(decode(Json{{"generalize", "regex"}, {"regex", "a.b"}, {"provider_scoped", false}, {"global", true}}, opts));
    EXPECT_EQ(opts, (RememberOpts{.global = true, .generalize = "regex", .regex = "a.b", .provider_scoped = false}));
    EXPECT_FALSE(decode(Json{{"global", 1}}, opts));
    EXPECT_FALSE(decode(Json::array(), opts));
}
