// The decision queue: one item per prompt of a session, listed by priority then age, ids from
// one counter, and the removals of the resolution, the tick and the end of a session.
#include "mission/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace tbk;
using namespace tbk::queue;
using tbk::mission::Confirmation;

namespace {

Confirmation queued_prompt(std::string action)
{
    return Confirmation{.prompt_excerpt = "Do you want to proceed?", .action_summary = std::move(action),
                        .choices = {{"1", "Yes", ChoiceKind::Approve}, {"2", "No", ChoiceKind::Reject}},
                        .default_index = 0, .signature_id = "claude/numbered-prompt@v3"};
}

QueueItem item(std::string agent, std::string action, bool flagged = false, std::int64_t at = 1000)
{
    auto confirmation = queued_prompt(std::move(action));
    auto key = mission::prompt_key(confirmation);
    auto built = new_item(std::move(agent), "/p", "claude", std::move(confirmation), flagged, std::move(key));
    built.enqueued_at = at;
    return built;
}

std::vector<std::string> actions(const std::vector<QueueItem>& items)
{
    std::vector<std::string> out;
    for (const auto& queued : items) out.push_back(queued.confirmation.action_summary);
    return out;
}

std::uint64_t number_of(const QueueItem& queued)
{
    EXPECT_EQ(queued.item_id.front(), 'q');
    return std::stoull(queued.item_id.substr(1));
}

TEST(DecisionQueue, RefusesTheSamePromptOfTheSameSessionOnly)
{
    DecisionQueue queue;
    EXPECT_TRUE(queue.push(item("a", "Bash(ls)")));
    const auto before = encode(QueueState{queue.snapshot(), false});
    // Same session, same prompt key: refused, whatever else differs.
    EXPECT_FALSE(queue.push(item("a", "Bash(ls)", true, 5)));
    EXPECT_EQ(encode(QueueState{queue.snapshot(), false}), before);
    // Another prompt of the same session, and the same prompt of another session, are added.
    EXPECT_TRUE(queue.push(item("a", "Bash(pwd)")));
    EXPECT_TRUE(queue.push(item("b", "Bash(ls)")));
    // Keys are compared byte for byte.
    EXPECT_TRUE(queue.push(item("A", "Bash(ls)")));
    EXPECT_TRUE(queue.push(item("a", "Bash(LS)")));
    EXPECT_EQ(queue.snapshot().size(), 5u);
}

TEST(DecisionQueue, ListsFlaggedFirstThenOldestThenInTheOrderAdded)
{
    DecisionQueue queue;
    ASSERT_TRUE(queue.push(item("a", "first", false, 1000)));
    ASSERT_TRUE(queue.push(item("a", "flagged", true, 3000)));
    ASSERT_TRUE(queue.push(item("a", "third", false, 1000)));
    ASSERT_TRUE(queue.push(item("a", "older", false, 500)));
    ASSERT_TRUE(queue.push(item("a", "flagged-older", true, 2000)));
    EXPECT_EQ(actions(queue.snapshot()),
              (std::vector<std::string>{"flagged-older", "flagged", "older", "first", "third"}));
    // The listing sorts a copy: the queue keeps the order items were added in.
    EXPECT_EQ(actions(queue.remove_agent_items("a")),
              (std::vector<std::string>{"first", "flagged", "third", "older", "flagged-older"}));
}

TEST(DecisionQueue, RemovesOneItemOrOneSessionsItemsKeepingTheRestInOrder)
{
    DecisionQueue queue;
    const auto first = item("a", "one");
    const auto middle = item("b", "two");
    const auto last = item("a", "three");
    for (const auto& queued : {first, middle, last}) ASSERT_TRUE(queue.push(queued));

    EXPECT_FALSE(queue.remove_item("q0").has_value());
    EXPECT_FALSE(queue.remove_item("").has_value());
    EXPECT_EQ(queue.snapshot().size(), 3u);

    const auto removed = queue.remove_item(middle.item_id);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->confirmation.action_summary, "two");
    EXPECT_EQ(actions(queue.snapshot()), (std::vector<std::string>{"one", "three"}));
    EXPECT_FALSE(queue.remove_item(middle.item_id).has_value());

    EXPECT_TRUE(queue.remove_agent_items("nobody").empty());
    EXPECT_EQ(actions(queue.remove_agent_items("a")), (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(queue.snapshot().empty());

    ASSERT_TRUE(queue.push(item("c", "again")));
    queue.clear();
    EXPECT_TRUE(queue.snapshot().empty());
    // After a removal the same prompt can be queued again.
    EXPECT_TRUE(queue.push(item("a", "one")));
}

TEST(DecisionQueue, IdsComeFromOneCounterThatAlsoCountsRefusedItems)
{
    DecisionQueue queue;
    const auto first = item("a", "x");
    const auto refused = item("a", "x");
    const auto next = item("a", "y");
    EXPECT_TRUE(queue.push(first));
    EXPECT_FALSE(queue.push(refused));
    EXPECT_EQ(number_of(refused), number_of(first) + 1);
    EXPECT_EQ(number_of(next), number_of(first) + 2);
    EXPECT_GE(number_of(first), 1u);
    EXPECT_EQ(first.priority, ordinary_priority);
    EXPECT_EQ(item("a", "z", true).priority, flagged_priority);
}

TEST(DecisionQueue, ConcurrentBuildersNeverShareAnId)
{
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int index = 0; index < 500; ++index) list.push_back(new_item("a", "/p", "c", {}, false, "k").item_id);
        });
    for (auto& thread : threads) thread.join();
    std::vector<std::string> all;
    for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(DecisionQueue, ConcurrentPushesOfOnePromptAddOneItem)
{
    DecisionQueue queue;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int index = 0; index < 8; ++index)
        threads.emplace_back([&] {
            if (queue.push(item("a", "same"))) ++accepted;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(queue.snapshot().size(), 1u);
}

TEST(DecisionQueue, ItemsAreWrittenWithTheirKeysInOrderAndWithoutThePromptKey)
{
    auto queued = item("ag", "Bash(ls)", true, 1700000000000);
    queued.item_id = "q7";
    auto scheduled = queued;
    scheduled.from_schedule = "hb3";
    const auto confirmation = R"json({"prompt_excerpt":"Do you want to proceed?","action_summary":"Bash(ls)",)json"
                              R"("choices":[{"key":"1","label":"Yes","kind":"approve"},{"key":"2","label":"No","kind":"reject"}],)"
                              R"("default_index":0,"signature_id":"claude/numbered-prompt@v3"})";
    const std::string common = std::string(R"({"item_id":"q7","agent_id":"ag","project":"/p","provider":"claude","confirmation":)")
                               + confirmation + R"(,"enqueued_at":1700000000000,"priority":100,"deny_flagged":true)";
    EXPECT_EQ(to_compact_json(encode(queued)), common + "}");
    EXPECT_EQ(to_compact_json(encode(scheduled)), common + R"(,"from_schedule":"hb3"})");
    EXPECT_EQ(to_compact_json(encode(QueueState{{}, true})), R"({"items":[],"kill_switch":true})");
}

} // namespace
