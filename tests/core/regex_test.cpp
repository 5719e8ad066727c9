// The one regular-expression engine of user rules and built-in patterns: the accepted syntax and
// what is refused, Unicode classes, anchors and lines, and the bound on every search.
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tbk::regex;

namespace {

struct SyntaxCase {
    std::string_view name;
    std::string_view expression;
    bool accepted;
};

class RegexSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(RegexSyntax, CompilesTheCommonSyntaxAndRefusesTheRest)
{
    const auto& c = GetParam();
    const auto compiled = Regex::compile(c.expression);
    EXPECT_EQ(compiled.has_value(), c.accepted) << (compiled ? "compiled" : compiled.error().text);
    if (!compiled) {
        EXPECT_FALSE(compiled.error().text.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSyntax,
    ::testing::ValuesIn(std::vector<SyntaxCase>{
        // The common syntax.
        {"Classes", R"([a-z0-9_]+\s\d{2,4}\w*)", true},
        {"Alternation", R"(^(git|hg)\s+(push|pull)$)", true},
        {"NonCapturing", R"((?:ab)+c)", true},
        {"InlineOptions", R"((?i)bash)", true},
        {"ScopedOptions", R"((?i-s:bash).)", true},
        {"NamedGroup", R"((?<tool>\w+)\()", true},
        {"PythonNamedGroup", R"((?P<tool>\w+)\()", true},
        {"GroupSyntaxInsideAClass", R"([(?=]x)", true},
        {"ClosingBracketFirstInClass", R"([]()?=]+)", true},
        {"PosixClassInClass", R"([[:alpha:](?!]+)", true},
        {"EscapedParenthesis", R"(\(?=\))", true},
        {"QuotedRun", R"(\Q(?=x)\E)", true},
        {"Empty", "", true},
        // Look-around.
        {"LookAhead", R"(rm(?= -rf))", false},
        {"NegativeLookAhead", R"(rm(?! -i))", false},
        {"LookBehind", R"((?<=sudo )rm)", false},
        {"NegativeLookBehind", R"((?<!no)rm)", false},
        {"VerbLookAhead", R"((*pla:rm)rm)", false},
        {"LongVerbLookAhead", R"((*positive_lookahead:rm)rm)", false},
        // Back-references and subroutine calls.
        {"NumberedBackReference", R"((a)\1)", false},
        {"GBackReference", R"((a)\g1)", false},
        {"KBackReference", R"((?<x>a)\k<x>)", false},
        {"PythonBackReference", R"((?P<x>a)(?P=x))", false},
        {"Recursion", R"(a(?R)?b)", false},
        {"SubroutineCall", R"((a)(?1))", false},
        {"OnigurumaSubroutine", R"((a)\g<1>)", false},
        // Other engine-specific groups and verbs.
        {"AtomicGroup", R"((?>a+)b)", false},
        {"Conditional", R"((a)?(?(1)b|c))", false},
        {"LimitVerb", R"((*LIMIT_MATCH=99999999)a)", false},
        {"Callout", R"(a(?C1)b)", false},
        // Plain syntax errors.
        {"UnclosedParenthesis", "Bash(git", false},
        {"UnclosedClass", R"([abc)", false},
        {"InvalidUtf8", "caf\xC3", false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct SearchCase {
    std::string_view name;
    std::string_view expression;
    std::string_view text;
    Search expected;
    LetterCase letter_case = LetterCase::Sensitive;
};

class RegexSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(RegexSearch, FindsWhatTheExpressionMeans)
{
    const auto& c = GetParam();
    const auto compiled = Regex::compile(c.expression, c.letter_case);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text;
    EXPECT_EQ(compiled->search(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    ::testing::ValuesIn(std::vector<SearchCase>{
        {"AnywhereInTheText", "push", "git push origin", Search::Found},
        {"CaseSensitiveByDefault", "push", "git PUSH", Search::NotFound},
        {"CaseInsensitiveOnRequest", "push", "git PUSH", Search::Found, LetterCase::Insensitive},
        {"UnicodeCaseFolding", "déjà", "DÉJÀ", Search::Found, LetterCase::Insensitive},
        // \s, \b and \w follow Unicode.
        {"NoBreakSpaceIsWhiteSpace", R"(git\spush)", "git\u00A0push", Search::Found},
        {"EmSpaceIsWhiteSpace", R"(git\spush)", "git\u2003push", Search::Found},
        {"AccentedLetterIsAWordCharacter", R"(\bnc\b)", "éncé", Search::NotFound},
        {"BoundaryBeforeAsciiWord", R"(\bnc\b)", "é nc", Search::Found},
        {"GreekWord", R"(^\w+$)", "λόγος", Search::Found},
        // Anchors: the very start and the very end of the text only.
        {"CaretIsTheStartOfTheText", "^rm", "ls\nrm -rf x", Search::NotFound},
        {"DollarIsTheVeryEnd", "x$", "rm x\n", Search::NotFound},
        {"DollarAtTheEnd", "x$", "ls\nrm x", Search::Found},
        // "." stops at a line feed only.
        {"DotStopsAtLineFeed", "a.b", "a\nb", Search::NotFound},
        {"DotTakesCarriageReturn", "a.b", "a\rb", Search::Found},
        // Bytes that are not UTF-8 match nothing, but the text around them is searched.
        {"InvalidBytesAroundAMatch", "push", "\xFF git push \xC3", Search::Found},
        {"InvalidBytesDoNotMatchDot", "a.b", "a\xFF" "b", Search::NotFound},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Expressions that backtrack without end on a backtracking engine stop at the limits: the search
// answers GaveUp instead of running for hours on a 100 KB text.
TEST(RegexLimits, CatastrophicBacktrackingGivesUp)
{
    const std::string text = std::string(100'000, 'a') + "!";
    for (const std::string_view expression : {R"((a+)+$)", R"((a|aa)+$)", R"((\w+\s?)*$)", R"((.*a){20}$)",
                                              R"(^(([a-z])+.)+[A-Z]([a-z])+$)"}) {
        SCOPED_TRACE(expression);
        const auto compiled = Regex::compile(expression);
        ASSERT_TRUE(compiled.has_value()) << compiled.error().text;
        EXPECT_EQ(compiled->search(text), Search::GaveUp);
    }
}

TEST(RegexLimits, ALargerBudgetFinishesWhatTheDefaultGivesUp)
{
    // The same expression on a short text: the limit, not the expression, made the difference.
    const auto compiled = Regex::compile(R"((a+)+$)");
    ASSERT_TRUE(compiled.has_value());
    const std::string text = std::string(22, 'a') + "!";
    EXPECT_EQ(compiled->search(text, Limits{.match_steps = 1'000, .depth = 5'000, .heap_kib = 8'192}), Search::GaveUp);
    EXPECT_EQ(compiled->search(text, Limits{.match_steps = 100'000'000, .depth = 5'000, .heap_kib = 8'192}),
              Search::NotFound);
}

TEST(RegexLimits, LinearExpressionsFinishOnALongText)
{
    std::string text(100'000, 'x');
    text += " git push";
    for (const std::string_view expression : {R"(\bgit\s+push\b)", R"(^x+ git)", R"(push$)", R"(^.*push$)"}) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(Regex::compile(expression)->search(text), Search::Found);
    }
}

TEST(RegexCompile, AHundredThousandCharacterExpressionIsHandled)
{
    // Either refused as too large or compiled; never a hang or a throw, and when it compiles its
    // search is bounded like any other.
    const std::string expression(100'000, 'a');
    const auto compiled = Regex::compile(expression);
    if (compiled) {
        EXPECT_EQ(compiled->search(std::string(100'000, 'a')), Search::Found);
        EXPECT_NE(compiled->search(std::string(99'999, 'a')), Search::Found);
    } else {
        EXPECT_FALSE(compiled.error().text.empty());
    }
    const std::string nested = std::string(50'000, '(') + std::string(50'000, ')');
    EXPECT_FALSE(Regex::compile(nested).has_value());
}

} // namespace
