// Prompt detection on hand-written screens: option lines, the window and the question search,
// choice kinds, the default choice, the action a prompt is about, the keys that approve and
// reject, and the give-up phrases. The screens of the real program are in real_screens_test.
#include "mission/detect.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::detect;

namespace {

struct OptionCase {
    std::string name;
    std::string line;
    std::optional<NumberedOption> expected;
};

void PrintTo(const OptionCase& item, std::ostream* out) { *out << item.name; }

class ParseOption : public ::testing::TestWithParam<OptionCase> {};

/// `count` filler lines of agent output.
Lines filler(std::size_t count)
{
    Lines lines;
    for (std::size_t index = 0; index < count; ++index) lines.push_back("output line " + std::to_string(index));
    return lines;
}

Lines joined(Lines first, const Lines& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const Lines yes_no_options = {" ❯ 1. Yes", "   2. No"};

Lines sixteen_options()
{
    Lines lines;
    for (int number = 1; number <= 16; ++number) lines.push_back(std::to_string(number) + ". Choice");
    return lines;
}

} // namespace

TEST_P(ParseOption, ReadsNumberLabelAndCursor)
{
    EXPECT_EQ(parse_numbered_option(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseOption, ::testing::ValuesIn(std::vector<OptionCase>{
    {"CursorAndSpaces", "   ❯ 1. Yes", NumberedOption{"1", "Yes", true}},
    {"AsciiCursor", "> 2. No", NumberedOption{"2", "No", true}},
    {"NoCursor", "  3. No, and tell Claude what to do differently  ", NumberedOption{"3", "No, and tell Claude what to do differently", false}},
    {"NoSpaceAfterDot", "1.Yes", NumberedOption{"1", "Yes", false}},
    {"TwoDigits", "  10. Tenth", NumberedOption{"10", "Tenth", false}},
    {"SeveralCursorMarks", "❯ > ❯ 4. Four", NumberedOption{"4", "Four", true}},
    {"LetterBeforeDot", "a. Yes", std::nullopt},
    {"DigitAndLetter", "1a. Yes", std::nullopt},
    {"DotFirst", ". Yes", std::nullopt},
    {"EmptyLabel", "1.   ", std::nullopt},
    {"NoDot", "1 Yes", std::nullopt},
    {"BoxBorder", "│ 1. Yes", std::nullopt},
    {"Blank", "", std::nullopt},
}), [](const auto& info) { return info.param.name; });

TEST(ClassifyChoice, KindsByLabel)
{
    const std::vector<std::pair<std::string, ChoiceKind>> cases = {
        {"Yes", ChoiceKind::Approve},
        {"yes, allow reading from /etc during this session", ChoiceKind::Approve},
        {"Yes, and don't ask again for this command", ChoiceKind::ApproveAlways},
        {"Yes, and dont ask again", ChoiceKind::ApproveAlways},
        // The real program writes a typographic apostrophe.
        {"Yes, and don\u2019t ask again for git push", ChoiceKind::ApproveAlways},
        {"Yes, and switch to auto mode", ChoiceKind::Approve},
        {"No", ChoiceKind::Reject},
        {"NO", ChoiceKind::Reject},
        {"No, and tell Claude what to do differently", ChoiceKind::Reject},
        {"Nothing", ChoiceKind::Reject},
        {"ok", ChoiceKind::Other},
        {"Allow once", ChoiceKind::Other},
        {"Deny", ChoiceKind::Other},
    };
    for (const auto& [label, kind] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(classify_choice(label), kind);
    }
}

struct PromptCase {
    std::string name;
    Lines lines;
    std::optional<Confirmation> expected;
};

void PrintTo(const PromptCase& item, std::ostream* out) { *out << item.name; }

class NumberedPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(NumberedPrompt, FindsThePromptOrNone)
{
    const auto detection = detect_numbered_prompt(GetParam().lines);
    EXPECT_EQ(detection.confirmation, GetParam().expected);
    EXPECT_EQ(detection.state, GetParam().expected ? AgentState::WaitingConfirmation : AgentState::Working);
}

namespace {

Confirmation yes_no(std::string question, std::string action, std::size_t default_index = 0)
{
    return Confirmation{std::move(question), std::move(action),
                        {{"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}},
                        default_index, std::string(numbered_prompt_signature)};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, NumberedPrompt, ::testing::ValuesIn(std::vector<PromptCase>{
    {"ActionLineBetweenQuestionAndOptions",
     {"Bash command", " Do you want to proceed?", "   rm -rf build  ", "", " ❯ 1. Yes", "   2. No"},
     yes_no("Do you want to proceed?", "rm -rf build")},
    {"AnyQuestionOfFiveBytes",
     {"Allow the tool?", "Write(src/a.cpp)", "1. Yes", "2. No"},
     yes_no("Allow the tool?", "Write(src/a.cpp)")},
    {"QuestionOfFourBytesIsNone", {"Ok?", "1. Yes", "2. No"}, std::nullopt},
    {"PhraseWithoutQuestionMark",
     {"Do you want to make this edit to a.txt", "1. Yes", "2. No"},
     yes_no("Do you want to make this edit to a.txt", "Do you want to make this edit to a.txt")},
    {"TrustPhraseAnyCase",
     {"DO YOU TRUST THE FILES IN THIS FOLDER", "/tmp/x", "1. Yes", "2. No"},
     yes_no("DO YOU TRUST THE FILES IN THIS FOLDER", "/tmp/x")},
    {"FewerThanSixteenLinesAllSeen", joined({"Proceed with it?"}, yes_no_options), yes_no("Proceed with it?", "Proceed with it?")},
    {"SingleOptionIsNone", {"Do you want to proceed?", "1. Yes"}, std::nullopt},
    {"NoQuestionIsNone", joined({"Here are the steps:"}, {"1. Build", "2. Test"}), std::nullopt},
    {"QuestionEightLinesUp",
     joined(joined({"Do you want to proceed?"}, filler(7)), yes_no_options),
     yes_no("Do you want to proceed?", "output line 0")},
    {"QuestionNineLinesUpIsNone", joined(joined({"Do you want to proceed?"}, filler(8)), yes_no_options), std::nullopt},
    // Sixteen option lines fill the window; the question right above it is not looked at.
    {"QuestionAboveTheWindowIsNone", joined({"Do you want to proceed?"}, sixteen_options()), std::nullopt},
    {"CursorOnSecond", {"Do you want to proceed?", "  1. Yes", "❯ 2. No"}, yes_no("Do you want to proceed?", "Do you want to proceed?", 1)},
    {"CursorOnNone", {"Do you want to proceed?", "  1. Yes", "  2. No"}, yes_no("Do you want to proceed?", "Do you want to proceed?")},
    // A numbered list of the agent's reply above the question: its first line starts the
    // question search, and every numbered line of the window becomes a choice.
    {"ReplyListAboveAQuestion",
     {"Shall I go on with these?", "1. Build", "2. Test", "Do you want to proceed?", "❯ 1. Yes", "  2. No"},
     Confirmation{"Shall I go on with these?", "Shall I go on with these?",
                  {{"1", "Build", ChoiceKind::Other}, {"2", "Test", ChoiceKind::Other},
                   {"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}},
                  2, std::string(numbered_prompt_signature)}},
    {"ReplyListWithoutQuestionAbove",
     {"The plan:", "1. Build", "2. Test", "Do you want to proceed?", "❯ 1. Yes", "  2. No"}, std::nullopt},
    {"ThreeKinds",
     {"Do you want to proceed?", "❯ 1. Yes", "  2. Yes, and don't ask again for this command",
      "  3. No, and tell Claude what to do differently"},
     Confirmation{"Do you want to proceed?", "Do you want to proceed?",
                  {{"1", "Yes", ChoiceKind::Approve},
                   {"2", "Yes, and don't ask again for this command", ChoiceKind::ApproveAlways},
                   {"3", "No, and tell Claude what to do differently", ChoiceKind::Reject}},
                  0, std::string(numbered_prompt_signature)}},
    // A label the program wrapped goes on under its first line.
    {"WrappedLabel",
     {"Do you want to proceed?", " ❯ 1. Yes", "   2. Yes, and don't ask", "      again for git push", "   3. No", "",
      " esc to cancel"},
     Confirmation{"Do you want to proceed?", "Do you want to proceed?",
                  {{"1", "Yes", ChoiceKind::Approve},
                   {"2", "Yes, and don't ask again for git push", ChoiceKind::ApproveAlways},
                   {"3", "No", ChoiceKind::Reject}},
                  0, std::string(numbered_prompt_signature)}},
    {"EmptyScreen", {}, std::nullopt},
}), [](const auto& info) { return info.param.name; });

TEST(NumberedPrompt, QuestionAtTheTopOfTheWindowCounts)
{
    auto options = sixteen_options();
    options.erase(options.begin());
    const auto detection = detect_numbered_prompt(joined({"Do you want to proceed?"}, options));
    ASSERT_TRUE(detection.confirmation.has_value());
    EXPECT_EQ(detection.confirmation->choices.size(), 15u);
    EXPECT_EQ(detection.confirmation->choices.front().key, "2");
    EXPECT_EQ(detection.confirmation->choices.back().key, "16");
}

namespace {

/// A permission box as the program draws it: rule, header, dashed rules around the content.
Lines box(const std::string& kind, const std::string& about, const Lines& content)
{
    Lines lines = {"────────────────────", " " + kind};
    if (!about.empty()) lines.push_back(" " + about);
    lines.push_back("");
    lines.push_back("╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌");
    for (const auto& line : content) lines.push_back(" " + line);
    lines.push_back("╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌");
    lines.push_back("");
    return lines;
}

} // namespace

// The options follow the question directly: the action comes from the permission box above.
TEST(NumberedPrompt, ActionComesFromThePermissionBox)
{
    struct Case {
        std::string name;
        Lines box;
        std::string action;
    };
    const std::vector<Case> cases = {
        {"Bash", box("Bash command", "Remove the build folder", {"rm -rf build"}), "Bash(rm -rf build)"},
        {"BashOnSeveralLines",
         box("Bash command", "Push", {"│ git add -A &&", "│   git commit -m 'wip' &&", "│   git push origin main"}),
         "Bash(git add -A && git commit -m 'wip' && git push origin main)"},
        {"Edit", box("Edit file", "src/notes.txt", {"1 -alpha", "1 +omega"}), "Edit(src/notes.txt)"},
        {"Create", box("Create file", "hello.py", {"1 print('hello')"}), "Write(hello.py)"},
        {"ReadInToolForm", box("Read file", "", {"Read(/etc/hostname)"}), "Read(/etc/hostname)"},
        {"Fetch", box("Fetch", "Claude wants to fetch content from example.com", {"url: https://example.com/docs", "prompt: Sum up"}),
         "Fetch(https://example.com/docs)"},
        {"UnknownKindGivesItsContent", box("Notebook edit", "a.ipynb", {"cell 3"}), "cell 3"},
        // The box's top scrolled off the screen: what is visible of its content.
        {"TopScrolledOff", {" │   git commit -m 'wip' &&", " │   git push origin main", "╌╌╌╌╌╌╌╌╌╌", ""},
         "git commit -m 'wip' && git push origin main"},
        {"NoBox", {"Some reply text", ""}, "Do you want to proceed?"},
        // A warning of several lines, in the block's gutter, between the box and the question.
        {"WarningUnderTheBox",
         joined(box("Bash command", "Push", {"│ cd /tmp && \\", "│   git push origin main"}),
                {" │ This command changes directory before running a version-control command,", " │ it.", ""}),
         "Bash(cd /tmp && \\ git push origin main)"},
        // Above a solid rule lies something else than this prompt's box.
        {"BoxAboveASolidRuleIsNotThePrompts",
         joined(box("Bash command", "Old", {"rm -rf build"}), {"────────────────────", " Some dialog text", ""}),
         "Do you want to proceed?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = joined(c.box, {" Do you want to proceed?", " ❯ 1. Yes", "   2. No"});
        const auto detection = detect_numbered_prompt(lines);
        ASSERT_TRUE(detection.confirmation.has_value());
        EXPECT_EQ(detection.confirmation->action_summary, c.action);
        EXPECT_EQ(detection.confirmation->prompt_excerpt, "Do you want to proceed?");
    }
}

TEST(NumberedPrompt, BoxTopAboveTheWindowIsStillRead)
{
    // A long command: the box's rule and header lie far above the last 16 lines.
    Lines content;
    for (int index = 0; index < 20; ++index) content.push_back("│ echo " + std::to_string(index) + " &&");
    content.push_back("│ true");
    const auto lines = joined(box("Bash command", "Many echoes", content), {" Do you want to proceed?", " ❯ 1. Yes", "   2. No"});
    ASSERT_GT(lines.size(), 16u);
    const auto detection = detect_numbered_prompt(lines);
    ASSERT_TRUE(detection.confirmation.has_value());
    EXPECT_TRUE(detection.confirmation->action_summary.starts_with("Bash(echo 0 && echo 1 && "));
    EXPECT_TRUE(detection.confirmation->action_summary.ends_with("echo 19 && true)"));
}

TEST(NoPromptDetector, NeverReportsAPrompt)
{
    const auto detection = no_prompt_detector({"Do you want to proceed?", "❯ 1. Yes", "  2. No"});
    EXPECT_EQ(detection.state, AgentState::Working);
    EXPECT_FALSE(detection.confirmation.has_value());
    EXPECT_EQ(detector_for("claude"), &detect_numbered_prompt);
    for (const char* provider : {"codex", "opencode", "Claude", "kimi", ""}) EXPECT_EQ(detector_for(provider), &no_prompt_detector) << provider;
}

TEST(ChooseKeys, ApproveAndRejectWithTheirFallbacks)
{
    struct Case {
        std::string name;
        std::vector<ConfirmationChoice> choices;
        std::size_t default_index;
        std::string approve;
        std::string reject;
    };
    const std::vector<Case> cases = {
        {"FirstOfEachKind",
         {{"1", "Yes, and don't ask again", ChoiceKind::ApproveAlways}, {"2", "Yes", ChoiceKind::Approve},
          {"3", "No", ChoiceKind::Reject}, {"4", "No way", ChoiceKind::Reject}},
         0, "2", "3"},
        {"NoApproveTakesTheDefault", {{"1", "Allow once", ChoiceKind::Other}, {"2", "Deny", ChoiceKind::Other}}, 1, "2", "2"},
        {"NoApproveDefaultOutside", {{"1", "Allow once", ChoiceKind::Other}, {"2", "Deny", ChoiceKind::Other}}, 5, "", "2"},
        {"NoRejectTakesTheLast", {{"1", "Yes", ChoiceKind::Approve}, {"2", "Later", ChoiceKind::Other}}, 0, "1", "2"},
        {"NoChoices", {}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Confirmation confirmation{"q?", "a", c.choices, c.default_index, std::string(numbered_prompt_signature)};
        EXPECT_EQ(approve_choice(confirmation), c.approve);
        EXPECT_EQ(reject_choice(confirmation), c.reject);
    }
}

TEST(GaveUp, PhrasesInTheLastEightLines)
{
    struct Case {
        std::string name;
        Lines lines;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"EnglishLastLine", joined(filler(10), {"Sorry, I CAN'T do that."}), true},
        {"EnglishUnable", {"I am unable to finish the migration"}, true},
        {"French", joined(filler(3), {"Je ne peux pas modifier ce fichier."}), true},
        {"FrenchAccent", {"Je n'arrive pas à compiler"}, true},
        {"Spanish", {"Lo siento, no puedo hacerlo"}, true},
        {"NinthFromTheBottom", joined({"I can't do it"}, filler(8)), false},
        {"EighthFromTheBottom", joined({"I can't do it"}, filler(7)), true},
        {"PhraseSplitOverTwoLines", {"I give", "up"}, false},
        {"Nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gave_up(c.lines), c.expected);
    }
}

TEST(FirstNonblankLine, SkipsBlankLinesInTheRange)
{
    const Lines lines = {"", "  ", " a ", "b"};
    EXPECT_EQ(first_nonblank_line(lines, 0, 4), "a");
    EXPECT_EQ(first_nonblank_line(lines, 3, 4), "b");
    EXPECT_FALSE(first_nonblank_line(lines, 0, 2).has_value());
    EXPECT_EQ(first_nonblank_line(lines, 2, 99), "a");
}

TEST(ConfirmationJson, KeysInOrderAndPromptKey)
{
    const Confirmation confirmation{"Do you want to proceed?", "Bash(ls)", {{"1", "Yes", ChoiceKind::Approve}}, 0,
                                    std::string(numbered_prompt_signature)};
    EXPECT_EQ(encode(confirmation).dump(),
              R"json({"prompt_excerpt":"Do you want to proceed?","action_summary":"Bash(ls)","choices":[{"key":"1","label":"Yes","kind":"approve"}],"default_index":0,"signature_id":"claude/numbered-prompt@v3"})json");
    EXPECT_EQ(mission::prompt_key(confirmation), "Bash(ls)|Do you want to proceed?");
    EXPECT_EQ(encode(AgentState::RateLimited), "rate_limited");
    EXPECT_EQ(encode(AgentState::WaitingConfirmation), "waiting_confirmation");
}
