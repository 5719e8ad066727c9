// The least form of the supervision state that terminal sessions clear: registry, decision
// queue and the audit log.
#include "mission/agents.hpp"

#include "core/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::mission;

TEST(DecisionQueue, RemovesOneAgentsItemsInQueueOrderAndKeepsTheRest)
{
    DecisionQueue queue;
    queue.push({"a", "/p", "claude", {"one", "s1"}});
    queue.push({"b", "/q", "codex", {"two", "s2"}});
    queue.push({"a", "/p", "claude", {"three", "s3"}});
    queue.push({"c", "/r", "kimi", {"four", "s4"}});

    const auto removed = queue.remove_agent_items("a");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].confirmation.action_summary, "one");
    EXPECT_EQ(removed[1].confirmation.action_summary, "three");
    const auto left = queue.snapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].agent_id, "b");
    EXPECT_EQ(left[1].agent_id, "c");
    EXPECT_TRUE(queue.remove_agent_items("a").empty());

    EXPECT_EQ(encode(QueueState{left, true}).dump(),
              R"({"items":[{"agent_id":"b","project":"/q","provider":"codex","confirmation":{"action_summary":"two","signature_id":"s2"}},)"
              R"({"agent_id":"c","project":"/r","provider":"kimi","confirmation":{"action_summary":"four","signature_id":"s4"}}],"kill_switch":true})");
    queue.clear();
    EXPECT_TRUE(queue.snapshot().empty());
}

TEST(Registry, RemovesOneOrAll)
{
    Registry registry;
    registry.insert("a", {"claude", "/p"});
    registry.insert("b", {"codex", "/q"});
    registry.remove("a");
    registry.remove("missing");
    EXPECT_FALSE(registry.contains("a"));
    EXPECT_TRUE(registry.contains("b"));
    registry.clear_all();
    EXPECT_FALSE(registry.contains("b"));
}

TEST(Audit, AppendsOneLinePerEntryWithTheKeysInOrder)
{
    tbk::testing::TempFolder root;
    const auto data_root = root / "fresh";
    AuditEntry entry{1700000000123, "ag", "/p", "claude", "Bash(ls)", "deny", "session-closed", std::nullopt, "sig"};
    ASSERT_TRUE(append_audit(data_root, entry).has_value());
    entry.keystroke_sent = "1";
    entry.decision = "allow";
    ASSERT_TRUE(append_audit(data_root, entry).has_value());
    EXPECT_EQ(read_file_text(audit_path(data_root)).value(),
              R"json({"ts":1700000000123,"agent_id":"ag","project":"/p","provider":"claude","action_summary":"Bash(ls)","decision":"deny","source":"session-closed","keystroke_sent":null,"signature_id":"sig"})json"
              "\n"
              R"json({"ts":1700000000123,"agent_id":"ag","project":"/p","provider":"claude","action_summary":"Bash(ls)","decision":"allow","source":"session-closed","keystroke_sent":"1","signature_id":"sig"})json"
              "\n");
    // A data root that cannot hold the file gives the OS error.
    const auto blocked = append_audit(audit_path(data_root) / "below", entry);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().text.find("(os error"), std::string::npos) << blocked.error().text;
}
