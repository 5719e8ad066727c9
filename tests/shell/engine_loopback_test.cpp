// The supervision engine end to end, the page's way: a stand-in claude program in a real pseudo
// terminal prints a recorded permission prompt of the real program; the engine thread publishes
// "agent:state" through the loopback transport, follows the agent back to working and idle
// once the prompt is answered in the terminal, types a queued prompt into the idle agent, and
// mc_list_agents lists the snapshots. Then a queued prompt answered by a human from the page,
// whose remembered answer lets the engine answer the same prompt by itself the next time.
#include "support/files.hpp"
#include "support/loopback_backend.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using namespace std::chrono_literals;
using tbk::testing::ScopedVariable;

namespace {

/// Shows the recorded prompt, waits for one key, clears the screen and reports; then reads one
/// line and echoes it back.
std::string fake_claude(const std::filesystem::path& fixture)
{
    return "#!/bin/bash\n"
           "stty -echo -icanon\n"
           "cat '" + fixture.string() + "'\n"
           "dd bs=1 count=1 >/dev/null 2>&1\n"
           "printf '\\033[2J\\033[HRemoved the build folder.\\r\\n'\n"
           "stty icanon\n"
           "IFS= read -r line\n"
           "printf 'got[%s]\\r\\n' \"$line\"\n"
           "exec cat >/dev/null\n";
}

/// Shows the recorded prompt and appends the key that answers it to `record`; then waits for
/// the key "g" before showing the same prompt again and recording its answer.
std::string fake_claude_asking_twice(const std::filesystem::path& fixture, const std::filesystem::path& record)
{
    const auto show = "cat '" + fixture.string() + "'\n";
    const auto answer = "dd bs=1 count=1 2>/dev/null >> '" + record.string() + "'\n";
    return "#!/bin/bash\n"
           "stty -echo -icanon\n" + show + answer +
           "printf '\\033[2J\\033[HRead it.\\r\\n'\n"
           // Only "g" shows the prompt again; any other key (a stray answer) is dropped.
           "until [ \"$(dd bs=1 count=1 2>/dev/null)\" = g ]; do :; done\n" + show + answer +
           "printf '\\033[2J\\033[HRead it again.\\r\\n'\n"
           "exec cat >/dev/null\n";
}

} // namespace

TEST(EngineLoopback, PublishesPromptsFollowsTheAgentAndTypesQueuedPrompts)
{
    tbk::testing::TempFolder data;
    tbk::testing::TempFolder bin;
    tbk::testing::TempFolder project;
    const auto fixture = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "mission" / "data" / "screens" / "claude_bash.bin";
    std::ofstream(bin / "claude") << fake_claude(fixture);
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    ScopedVariable no_login_shell{"SHELL", ""};
    ScopedVariable path{"PATH", bin.path().string() + ":/usr/bin:/bin"};

    tbk::testing::LoopbackBackend backend(data.path());
    auto& state = backend.state;
    auto& page = *backend.page;

    EXPECT_EQ(page.invoke("mc_list_agents", Json::object()), (Json{{"ok", true}, {"value", Json::array()}}));
    const Json start = {{"id", "agent-1"}, {"cwd", project.path().string()}, {"provider", "claude"}, {"resume", false},
                        {"cols", 100}, {"rows", 30}};
    ASSERT_EQ(page.invoke("pty_start", start), (Json{{"ok", true}, {"value", nullptr}}));

    // The prompt, with what it is about.
    const auto waiting = page.wait_for("agent:state", [](const Json& snapshot) {
        return snapshot["id"] == "agent-1" && snapshot["state"] == "waiting_confirmation";
    });
    ASSERT_TRUE(waiting.has_value()) << page.output();
    EXPECT_EQ((*waiting)["provider"], "claude");
    EXPECT_EQ((*waiting)["project"], project.path().string());
    EXPECT_EQ((*waiting)["title"], "Claude Code");
    const auto& confirmation = (*waiting)["confirmation"];
    EXPECT_EQ(confirmation["prompt_excerpt"], "Do you want to proceed?");
    EXPECT_EQ(confirmation["action_summary"], "Bash(rm -rf build)");
    ASSERT_EQ(confirmation["choices"].size(), 4u);
    EXPECT_EQ(confirmation["choices"][3], (Json{{"key", "4"}, {"label", "No"}, {"kind", "reject"}}));
    EXPECT_EQ(confirmation["signature_id"], "claude/numbered-prompt@v3");

    const auto listed = page.invoke("mc_list_agents", Json::object());
    ASSERT_EQ(listed["value"].size(), 1u) << listed;
    EXPECT_EQ(listed["value"][0]["id"], "agent-1");
    EXPECT_EQ(listed["value"][0]["state"], "waiting_confirmation");

    // Answered in the terminal: the prompt leaves, the agent works, then falls quiet.
    ASSERT_EQ(page.invoke("pty_write", {{"id", "agent-1"}, {"data", "1"}}), (Json{{"ok", true}, {"value", nullptr}}));
    const auto working = page.wait_for("agent:state", [](const Json& snapshot) { return snapshot["state"] == "working"; });
    ASSERT_TRUE(working.has_value()) << page.output();
    EXPECT_TRUE((*working)["confirmation"].is_null());
    EXPECT_EQ((*working)["tail"], (Json{"Removed the build folder."}));
    ASSERT_TRUE(page.wait_for("agent:state", [](const Json& snapshot) { return snapshot["state"] == "idle"; }).has_value());

    // A prompt queued for the idle agent is typed, then submitted.
    ASSERT_EQ(page.invoke("pty_queue_prompt", {{"id", "agent-1"}, {"text", "hello agent"}, {"submit", true}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    const auto echoed = page.wait_for("pty:data", [&](const Json&) { return page.output().find("got[hello agent]") != std::string::npos; });
    ASSERT_TRUE(echoed.has_value()) << page.output();
    // Kept until a later idle tick sees it gone from the input line.
    EXPECT_TRUE(tbk::testing::eventually([&] { return !state->terminals.pending_prompt("agent-1").has_value(); }));

}

TEST(EngineLoopback, AHumanAnswersAQueuedPromptAndARememberedAnswerIsThenAutomatic)
{
    tbk::testing::TempFolder data;
    tbk::testing::TempFolder bin;
    tbk::testing::TempFolder project;
    const auto fixture = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "mission" / "data" / "screens" / "claude_read.bin";
    const auto record = bin / "answers";
    std::ofstream(bin / "claude") << fake_claude_asking_twice(fixture, record);
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    ScopedVariable no_login_shell{"SHELL", ""};
    ScopedVariable path{"PATH", bin.path().string() + ":/usr/bin:/bin"};

    tbk::testing::LoopbackBackend backend(data.path());
    auto& state = backend.state;
    auto& page = *backend.page;
    auto* notifications = backend.notifier;

    const Json start = {{"id", "agent-1"}, {"cwd", project.path().string()}, {"provider", "claude"}, {"resume", false},
                        {"cols", 100}, {"rows", 30}};
    ASSERT_EQ(page.invoke("pty_start", start), (Json{{"ok", true}, {"value", nullptr}}));

    // No rule: the prompt waits for a human, and the desktop is told.
    const auto queued = page.wait_for("mc:queue", [](const Json& state) { return state["items"].size() == 1; });
    ASSERT_TRUE(queued.has_value()) << page.output();
    const auto& item = (*queued)["items"][0];
    EXPECT_EQ(item["agent_id"], "agent-1");
    EXPECT_EQ(item["confirmation"]["action_summary"], "Read(/etc/hostname)");
    EXPECT_EQ(item["deny_flagged"], false);
    EXPECT_FALSE(item.contains("from_schedule"));
    EXPECT_EQ((*queued)["kill_switch"], false);
    // The desktop notice is shown right after the queue is published, on the engine's thread.
    ASSERT_TRUE(tbk::testing::eventually([&] { return !notifications->shown().empty(); }));
    ASSERT_EQ(notifications->shown().size(), 1u);
    EXPECT_EQ(notifications->shown()[0],
              (platform::Notification{"com.tallowbrook.ide", "Mission Control", "claude attend une confirmation"}));

    // The human approves and remembers the exact action.
    const Json resolve = {{"itemId", item["item_id"]},
                          {"action", {{"kind", "approve_remember"}, {"opts", {{"generalize", "exact"}}}}}};
    ASSERT_EQ(page.invoke("mc_resolve", resolve), (Json{{"ok", true}, {"value", {{"learned", "added"}}}}));
    EXPECT_TRUE(tbk::testing::eventually([&] { return tbk::testing::read_text(record) == "1"; }))
        << tbk::testing::read_text(record);
    const auto emptied = page.wait_for("mc:queue", [](const Json& state) { return state["items"].empty(); });
    ASSERT_TRUE(emptied.has_value());
    const auto audit = page.invoke("mc_list_audit", {{"filter", {{"source_kind", "human"}}}});
    ASSERT_EQ(audit["value"].size(), 1u) << audit;
    EXPECT_EQ(audit["value"][0]["decision"], "allow");
    EXPECT_EQ(audit["value"][0]["keystroke_sent"], "1");
    EXPECT_EQ(audit["value"][0]["action_summary"], "Read(/etc/hostname)");
    const auto policies = page.invoke("mc_list_policies", Json::object());
    ASSERT_EQ(policies["value"].size(), 1u) << policies;
    const auto rule_id = policies["value"][0]["id"].get<std::string>();
    EXPECT_EQ(policies["value"][0]["matcher"], (Json{{"type", "action_exact"}, {"value", "Read(/etc/hostname)"}}));

    // The same prompt again once the engine saw it gone: answered by the rule, without a human.
    ASSERT_TRUE(page.wait_for("agent:state", [](const Json& snapshot) { return snapshot["confirmation"].is_null(); }));
    ASSERT_EQ(page.invoke("pty_write", {{"id", "agent-1"}, {"data", "g"}}), (Json{{"ok", true}, {"value", nullptr}}));
    const auto automatic = page.wait_for("mc:audit", [&](const Json& entry) { return entry["source"] == "rule:" + rule_id; });
    ASSERT_TRUE(automatic.has_value()) << page.output();
    EXPECT_EQ((*automatic)["decision"], "allow");
    EXPECT_EQ((*automatic)["keystroke_sent"], "1");
    EXPECT_TRUE(tbk::testing::eventually([&] { return tbk::testing::read_text(record) == "11"; }))
        << tbk::testing::read_text(record);
    EXPECT_EQ(notifications->shown().size(), 1u);
    EXPECT_TRUE(state->decisions->snapshot().empty());

}
