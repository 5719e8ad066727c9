// The agent registry: the smoothing of reported states, the rule for a changed view, the
// snapshots' JSON and the prompt keys.
#include "mission/registry.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::mission;
using detect::AgentState;

namespace {

AgentReport report(AgentState state, std::optional<std::string> title = std::nullopt,
                   std::vector<std::string> tail = {"last line"}, bool with_confirmation = false)
{
    AgentReport out{"s1", "/work/app", "claude", state, std::nullopt, std::move(title), std::move(tail)};
    if (with_confirmation)
        out.confirmation = detect::Confirmation{"Do you want to proceed?", "Bash(ls)",
                                                {{"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}}, 0,
                                                std::string(detect::numbered_prompt_signature)};
    return out;
}

} // namespace

TEST(Registry, SmoothsStatesAndPublishesOnlyChanges)
{
    using S = AgentState;
    struct Step {
        AgentReport report;
        std::optional<S> published; ///< The state of the returned snapshot; nothing: no change.
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const auto confirm = [](S state) { return report(state, std::nullopt, {"x"}, true); };
    const std::vector<Case> cases = {
        {"IdleNeedsTwoReports", {{report(S::Idle), std::nullopt}, {report(S::Idle), S::Idle}, {report(S::Idle), std::nullopt}}},
        {"EachChangeRestartsTheCount",
         {{report(S::Working), std::nullopt},
          {report(S::Idle), std::nullopt},
          {report(S::Working), std::nullopt},
          {report(S::Working), S::Working}}},
        {"PromptAtOnceThenTwoWorking",
         {{report(S::Idle), std::nullopt},
          {report(S::Idle), S::Idle},
          {confirm(S::WaitingConfirmation), S::WaitingConfirmation},
          {report(S::Working), std::nullopt},
          {report(S::Working), S::Working}}},
        {"RateLimitedAtOnce", {{report(S::RateLimited), S::RateLimited}, {report(S::RateLimited), std::nullopt}}},
        {"OneOddTickChangesNothing",
         {{report(S::Working), std::nullopt},
          {report(S::Working), S::Working},
          {report(S::Idle), std::nullopt},
          {report(S::Working), std::nullopt},
          {report(S::Working), std::nullopt}}},
        {"TitleAppearsAndChanges",
         {{report(S::Working), std::nullopt},
          {report(S::Working), S::Working},
          {report(S::Working, "Fixing tests"), S::Working},
          {report(S::Working, "Fixing tests"), std::nullopt},
          {report(S::Working, "Fixing lint"), S::Working},
          {report(S::Working), S::Working}}},
        {"ConfirmationContentChangeIsNoChange",
         {{confirm(S::WaitingConfirmation), S::WaitingConfirmation},
          {[] {
               auto other = report(S::WaitingConfirmation, std::nullopt, {"x"}, true);
               other.confirmation->action_summary = "Bash(pwd)";
               return other;
           }(),
           std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        registry.open("s1");
        std::int64_t now = 1000;
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            SCOPED_TRACE(index);
            const auto result = registry.update_snapshot(c.steps[index].report, now += 200);
            ASSERT_EQ(result.has_value(), c.steps[index].published.has_value());
            if (result) {
                EXPECT_EQ(result->state, *c.steps[index].published);
                EXPECT_EQ(result->updated_at, now);
            }
        }
    }
}

TEST(Registry, TakenReportsKeepTheLatestTailAndTimeWithoutAChange)
{
    Registry registry;
    registry.open("s1");
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::Idle, "t", {"a"}), 100).has_value());
    EXPECT_TRUE(registry.snapshots().empty()) << "a session reported once is not listed";
    ASSERT_TRUE(registry.update_snapshot(report(AgentState::Idle, "t", {"a"}), 200).has_value());
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::Idle, "t", {"b", "c"}), 300).has_value());
    const auto snapshots = registry.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].tail, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(snapshots[0].updated_at, 300);
    // A report that is not taken leaves the stored snapshot as it was.
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::Working, "t", {"z"}), 400).has_value());
    EXPECT_EQ(registry.snapshots()[0].tail, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(registry.snapshots()[0].updated_at, 300);
}

TEST(Registry, OnlyOpenSessionsAreKeptAndARemovedOneNeverComesBack)
{
    Registry registry;
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::RateLimited), 1).has_value());
    EXPECT_FALSE(registry.contains("s1"));
    registry.open("s1");
    std::vector<std::string> published;
    const auto publish = [&](const AgentSnapshot& snapshot) { published.push_back(snapshot.id); };
    EXPECT_TRUE(registry.update_snapshot(report(AgentState::RateLimited), 2, publish).has_value());
    EXPECT_EQ(published, (std::vector<std::string>{"s1"}));
    // Ended while the engine was reading it: its last report finds nothing to bring back.
    registry.remove("s1");
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::WaitingConfirmation, std::nullopt, {}, true), 3, publish).has_value());
    EXPECT_EQ(published.size(), 1u);
    EXPECT_FALSE(registry.contains("s1"));
    EXPECT_TRUE(registry.snapshots().empty());
    // Started again under the same id: a fresh entry.
    registry.open("s1");
    EXPECT_TRUE(registry.contains("s1"));
    EXPECT_TRUE(registry.snapshots().empty());
}

TEST(Registry, APromptIsOneInstanceUntilTheScreenChangesAfterItsAnswer)
{
    const ScreenMark screen{.digest = 7, .size_changes = 0};
    const ScreenMark redrawn{.digest = 8, .size_changes = 0};
    const ScreenMark resized{.digest = 9, .size_changes = 1};
    struct Case {
        std::string name;
        std::function<void(Registry&)> handled;
        std::string identity;
        ScreenMark now;
        PromptNews news;
    };
    const std::vector<Case> cases = {
        {"NothingHandled", [](Registry&) {}, "p", screen, PromptNews::New},
        {"AnotherPrompt", [&](Registry& r) { r.note_answered("s1", "p", screen); }, "q", screen, PromptNews::New},
        {"AnsweredNotRedrawn", [&](Registry& r) { r.note_answered("s1", "p", screen); }, "p", screen, PromptNews::Handled},
        {"AnsweredThenRedrawn", [&](Registry& r) { r.note_answered("s1", "p", screen); }, "p", redrawn, PromptNews::New},
        {"AnsweredThenResized", [&](Registry& r) { r.note_answered("s1", "p", screen); }, "p", resized, PromptNews::Uncertain},
        {"QueuedAnyScreen", [](Registry& r) { r.note_queued("s1", "p"); }, "p", resized, PromptNews::Handled},
        {"Forgotten", [&](Registry& r) { r.note_answered("s1", "p", screen); r.forget_prompt("s1"); }, "p", screen, PromptNews::New},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        registry.open("s1");
        c.handled(registry);
        EXPECT_EQ(registry.prompt_news("s1", c.identity, c.now), c.news);
    }
    // A session that is not open has nothing new to decide.
    Registry registry;
    EXPECT_EQ(registry.prompt_news("s1", "p", screen), PromptNews::Handled);
}

TEST(Registry, TheScreenMarkLeavesTheOptionCursorOut)
{
    const ScreenNow first{{"Do you want to proceed?", "❯ 1. Yes", "  2. No"}, 0};
    const ScreenNow moved{{"Do you want to proceed?", "  1. Yes", "❯ 2. No"}, 0};
    const ScreenNow other{{"Do you want to proceed?", "❯ 1. Yes", "  2. Never"}, 0};
    EXPECT_EQ(mark_screen(first), mark_screen(moved));
    EXPECT_NE(mark_screen(first), mark_screen(other));
    EXPECT_NE(mark_screen(first), mark_screen({first.lines, 1}));
}

TEST(Registry, RemovesOneOrAll)
{
    Registry registry;
    for (const char* id : {"a", "b"}) registry.open(id);
    for (const char* id : {"a", "b"}) (void)registry.update_snapshot({id, "/p", "claude", AgentState::RateLimited, {}, {}, {}}, 1);
    registry.remove("a");
    registry.remove("missing");
    EXPECT_FALSE(registry.contains("a"));
    EXPECT_TRUE(registry.contains("b"));
    registry.clear_all();
    EXPECT_FALSE(registry.contains("b"));
}

TEST(Registry, SnapshotJsonKeysInOrderWithNulls)
{
    Registry registry;
    registry.open("s1");
    const auto published = registry.update_snapshot(report(AgentState::RateLimited, std::nullopt, {"x", "y"}), 1234);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(encode(*published).dump(),
              R"({"id":"s1","project":"/work/app","provider":"claude","state":"rate_limited","confirmation":null,"title":null,"tail":["x","y"],"updated_at":1234})");
    const auto waiting = registry.update_snapshot(report(AgentState::WaitingConfirmation, "Claude Code", {}, true), 1300);
    ASSERT_TRUE(waiting.has_value());
    const auto json = encode(*waiting);
    EXPECT_EQ(json["confirmation"]["action_summary"], "Bash(ls)");
    EXPECT_EQ(json["title"], "Claude Code");
    EXPECT_EQ(json["tail"], Json::array());
}
