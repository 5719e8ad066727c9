// The agent registry: the smoothing of reported states, the rule for a changed view, the
// snapshots' JSON and the prompt keys.
#include "mission/registry.hpp"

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

TEST(Registry, PromptKeysOnlyForKnownSessions)
{
    Registry registry;
    registry.set_last_prompt_key("s1", "Bash(ls)|q");
    EXPECT_FALSE(registry.last_prompt_key("s1").has_value());
    (void)registry.update_snapshot(report(AgentState::Working), 1);
    registry.set_last_prompt_key("s1", "Bash(ls)|q");
    EXPECT_EQ(registry.last_prompt_key("s1"), "Bash(ls)|q");
    registry.clear_last_prompt_key("s1");
    EXPECT_FALSE(registry.last_prompt_key("s1").has_value());
    registry.set_last_prompt_key("s1", "k");
    registry.remove("s1");
    EXPECT_FALSE(registry.last_prompt_key("s1").has_value());
    EXPECT_FALSE(registry.contains("s1"));
    // A later report starts a new entry: published again only on its second report.
    EXPECT_FALSE(registry.update_snapshot(report(AgentState::Working), 2).has_value());
    registry.clear_all();
    EXPECT_FALSE(registry.contains("s1"));
}

TEST(Registry, RemovesOneOrAll)
{
    Registry registry;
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
