// Whether a screen shows a typed prompt still waiting in the agent's input line, on screens of
// the real Codex (tests/mission/data/screens/codex_prompt_*.bin, recorded by
// tests/mission/data/record/record_agents.py) and on hand-made ones, and what each look at the
// idle agent decides.
#include "terminals/prompt_delivery.hpp"

#include "support/recorded_screens.hpp"
#include "terminals/screen.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::terminals;

namespace {

/// The prompt the recordings typed.
constexpr std::string_view recorded_prompt = "slow down and summarise the notes file for me";

screen::InputView recorded_codex_view(const std::string& name)
{
    screen::Store store;
    tbk::testing::feed_recorded_screen(store, name, "codex", 20, 100);
    return store.input_view("s").value();
}

/// The sight of every look, in order, and the steps they give from a fresh watch.
std::vector<DeliveryStep> steps_for(const std::vector<PromptSight>& sights, DeliveryWatch& watch)
{
    std::vector<DeliveryStep> steps;
    for (const auto sight : sights) steps.push_back(next_delivery_step(watch, sight));
    return steps;
}

} // namespace

// Codex keeps a prompt whose carriage return came before it was ready in its input line; once
// sent, the prompt stands in its history above an input line that shows its placeholder, and
// its status line names the conversation after it. Only the first is a prompt still waiting.
TEST(PromptSightOnCodex, TellsTheInputLineFromTheHistory)
{
    struct Case {
        std::string fixture;
        PromptSight sight;
    };
    for (const auto& c : {Case{"codex_prompt_unsent", PromptSight::InInputLine}, Case{"codex_prompt_working", PromptSight::Elsewhere},
                          Case{"codex_prompt_answered", PromptSight::Elsewhere}}) {
        SCOPED_TRACE(c.fixture);
        const auto view = recorded_codex_view(c.fixture);
        EXPECT_EQ(find_prompt(recorded_prompt, view.lines, view.cursor_line), c.sight) << "cursor line: " << view.cursor_line;
    }
    // Another prompt is on none of them.
    const auto view = recorded_codex_view("codex_prompt_unsent");
    EXPECT_EQ(find_prompt("run the listing please", view.lines, view.cursor_line), PromptSight::Nowhere);
}

struct SightCase {
    std::string_view name;
    std::string_view prompt;
    std::vector<std::string> lines;
    std::string_view cursor_line;
    PromptSight sight;
};

class PromptSightCases : public ::testing::TestWithParam<SightCase> {};

TEST_P(PromptSightCases, FindsWhereThePromptShows)
{
    const auto& c = GetParam();
    EXPECT_EQ(find_prompt(c.prompt, c.lines, c.cursor_line), c.sight);
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptSightCases, ::testing::ValuesIn(std::vector<SightCase>{
    {"TypedAfterTheMarker", "fix the bug", {"history", "> fix the bug", "status"}, "> fix the bug", PromptSight::InInputLine},
    // A long prompt the agent wrapped itself: the cursor's row is its end.
    {"WrappedByTheAgent", "please fix the parser and keep every test green",
     {"> please fix the parser and", "  keep every test green"}, "  keep every test green", PromptSight::InInputLine},
    // Lines of a prompt with line breaks, the cursor after the last one.
    {"SeveralLines", "first part\nsecond part", {"> first part", "  second part"}, "  second part", PromptSight::InInputLine},
    {"WideAndRightToLeft", "مرحبا 你好世界 done", {"> مرحبا 你好世界 done"}, "> مرحبا 你好世界 done", PromptSight::InInputLine},
    // Sent: the history holds it (wrapped there too), the input line is empty or a placeholder.
    {"EchoedInTheHistory", "fix the bug", {"> fix the bug", "", "• Working", "> "}, "> ", PromptSight::Elsewhere},
    {"EchoWrapped", "please fix the parser and keep every test green",
     {"> please fix the parser and keep every", "  test green", "> Ask anything"}, "> Ask anything", PromptSight::Elsewhere},
    // A short prompt inside the placeholder is not typed text: the cursor stands before the
    // placeholder, so the line does not end with the prompt.
    {"ShortPromptInsidePlaceholder", "do", {"> Ask Codex to do anything"}, "> Ask Codex to do anything", PromptSight::Elsewhere},
    {"NotOnScreen", "fix the bug", {"starting"}, "", PromptSight::Nowhere},
    {"BlankPrompt", " \n ", {"> "}, "> ", PromptSight::Nowhere},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(DeliverySteps, TheFirstLookSubmitsUnlessTheUserAlreadyDid)
{
    struct Case {
        PromptSight sight;
        DeliveryStep step;
        bool seen;
    };
    for (const auto& c : {Case{PromptSight::InInputLine, DeliveryStep::PressEnter, true},
                          // A program that does not echo still needs its carriage return.
                          Case{PromptSight::Nowhere, DeliveryStep::PressEnter, false},
                          // Sent by hand already: no carriage return into the empty input line.
                          Case{PromptSight::Elsewhere, DeliveryStep::Delivered, false}}) {
        SCOPED_TRACE(static_cast<int>(c.sight));
        DeliveryWatch watch;
        EXPECT_EQ(next_delivery_step(watch, c.sight), c.step);
        EXPECT_EQ(watch.enters, c.step == DeliveryStep::PressEnter ? 1 : 0);
        EXPECT_EQ(watch.seen_in_input, c.seen);
    }
}

TEST(DeliverySteps, APromptThatStaysGetsSpacedCarriageReturnsThenIsGivenUpOnce)
{
    DeliveryWatch watch;
    const std::vector<PromptSight> held(1 + max_prompt_enters * looks_between_enters, PromptSight::InInputLine);
    const auto steps = steps_for(held, watch);
    std::vector<DeliveryStep> expected{DeliveryStep::PressEnter};
    for (int enter = 1; enter <= max_prompt_enters; ++enter) {
        expected.insert(expected.end(), looks_between_enters - 1, DeliveryStep::Wait);
        expected.push_back(enter < max_prompt_enters ? DeliveryStep::PressEnter : DeliveryStep::GiveUp);
    }
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(watch.enters, max_prompt_enters);
}

TEST(DeliverySteps, APromptThatLeavesTheInputLineIsDelivered)
{
    for (const auto gone : {PromptSight::Elsewhere, PromptSight::Nowhere}) {
        SCOPED_TRACE(static_cast<int>(gone));
        // Seen waiting after the first carriage return, sent by the second.
        DeliveryWatch watch;
        std::vector<PromptSight> sights(1 + looks_between_enters, PromptSight::InInputLine);
        sights.push_back(gone);
        const auto steps = steps_for(sights, watch);
        EXPECT_EQ(steps.back(), DeliveryStep::Delivered);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), DeliveryStep::PressEnter), 2);
    }
}

// A program still starting shows nothing of what was typed; drawn later in the input line, the
// prompt gets its carriage return at once. Never drawn, it is given up after the bound.
TEST(DeliverySteps, APromptNeverSeenIsWaitedForThenGivenUp)
{
    DeliveryWatch late;
    std::vector<PromptSight> sights(max_unseen_looks, PromptSight::Nowhere);
    sights.push_back(PromptSight::InInputLine);
    auto steps = steps_for(sights, late);
    EXPECT_EQ(steps.front(), DeliveryStep::PressEnter);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), DeliveryStep::Wait), max_unseen_looks - 1);
    EXPECT_EQ(steps.back(), DeliveryStep::PressEnter);

    DeliveryWatch never;
    steps = steps_for(std::vector<PromptSight>(max_unseen_looks + 1, PromptSight::Nowhere), never);
    EXPECT_EQ(steps.back(), DeliveryStep::GiveUp);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), DeliveryStep::GiveUp), 1);
    EXPECT_EQ(never.enters, 1);
}
