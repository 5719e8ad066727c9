// The supervision against an agent that redraws the way Claude Code does: a while after it
// reads an answer (0 to 500 ms here), and at the terminal's new width after every resize. A
// prompt is answered at most once whatever the delay, two prompts in a row that read alike are
// each decided, and a resize does not cost the human's answer. The stand-in logs every key it
// takes and for which prompt, so a double key (it answers the next prompt) shows in its log.
#include "support/files.hpp"
#include "support/loopback_backend.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using namespace std::chrono_literals;

namespace {

/// One agent session of the redrawing stand-in, started through the back end's launch command.
class RedrawingClaude {
public:
    RedrawingClaude(int delay_ms, const Json& prompts)
        : m_path("PATH", m_bin.path().string() + ":/usr/bin:/bin"), m_backend(m_data.path())
    {
        const auto stand_in = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "mission" / "data" / "redrawing_claude.py";
        std::ofstream(m_bin / "script.json") << Json{{"delay_ms", delay_ms}, {"prompts", prompts}}.dump();
        std::ofstream(m_bin / "claude") << "#!/bin/sh\nexec /usr/bin/python3 '" << stand_in.string() << "' '"
                                        << (m_bin / "script.json").string() << "' '" << log_file().string() << "'\n";
        std::filesystem::permissions(m_bin / "claude", std::filesystem::perms::owner_all);
    }

    void start()
    {
        const Json start = {{"id", "agent-1"}, {"cwd", m_project.path().string()}, {"provider", "claude"},
                            {"resume", false}, {"cols", 100}, {"rows", 40}};
        ASSERT_EQ(page().invoke("pty_start", start), (Json{{"ok", true}, {"value", nullptr}}));
    }

    tbk::testing::LoopbackPage& page() { return *m_backend.page; }
    AppState& state() { return *m_backend.state; }
    std::size_t notifications() const { return m_backend.notifier->shown().size(); }

    /// What the stand-in logged, line by line.
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        std::ifstream file(log_file());
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    /// Waits until the stand-in logged `line`.
    bool logged(const std::string& line)
    {
        return tbk::testing::eventually([&] {
            const auto lines = log();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    /// The actions of the queued items, in listing order.
    std::vector<std::string> queued_actions()
    {
        std::vector<std::string> actions;
        for (const auto& item : state().decisions->snapshot()) actions.push_back(item.confirmation.action_summary);
        return actions;
    }

    Json audit() { return page().invoke("mc_list_audit", {{"filter", Json::object()}})["value"]; }

private:
    std::filesystem::path log_file() const { return m_bin / "keys.log"; }

    tbk::testing::TempFolder m_data;
    tbk::testing::TempFolder m_bin;
    tbk::testing::TempFolder m_project;
    tbk::testing::ScopedVariable m_shell{"SHELL", ""};
    tbk::testing::ScopedVariable m_path;
    tbk::testing::LoopbackBackend m_backend;
};

Json bash_prompt(const std::string& command, const std::string& about)
{
    return {{"kind", "bash"}, {"command", command}, {"about", about}};
}

Json edit_prompt(const std::string& file, const std::vector<std::string>& diff)
{
    return {{"kind", "edit"}, {"file", file}, {"diff", diff}};
}

/// Long enough for the slowest redraw and a few engine ticks after it.
std::chrono::milliseconds settle_time(int delay_ms)
{
    return std::chrono::milliseconds(delay_ms) + 1200ms;
}

class RedrawDelay : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(RedrawDelay, ARememberedHumanAnswerIsTypedOnceAndTheNextPromptWaitsForItsOwnDecision)
{
    RedrawingClaude agent(GetParam(), Json::array({bash_prompt("cat /etc/hostname", "Show the host name"),
                                                   bash_prompt("git push origin main", "Publish the branch")}));
    agent.start();
    const auto queued = agent.page().wait_for("mc:queue", [](const Json& state) { return state["items"].size() == 1; });
    ASSERT_TRUE(queued.has_value()) << agent.page().output();
    const auto item_id = (*queued)["items"][0]["item_id"];
    ASSERT_EQ((*queued)["items"][0]["confirmation"]["action_summary"], "Bash(cat /etc/hostname)");

    // The remembered rule would approve the prompt still on screen, were it taken for a new one.
    const Json remember = {{"itemId", item_id}, {"action", {{"kind", "approve_remember"}, {"opts", {{"generalize", "exact"}}}}}};
    const auto answered = agent.page().invoke("mc_resolve", remember);
    ASSERT_EQ(answered["ok"], true) << answered;
    ASSERT_TRUE(agent.logged("shown 1")) << agent.page().output();
    agent.page().read_for(settle_time(GetParam()));

    EXPECT_EQ(agent.log(), (std::vector<std::string>{"shown 0", "answer 0 1", "shown 1"}));
    EXPECT_EQ(agent.queued_actions(), (std::vector<std::string>{"Bash(git push origin main)"}));
    const auto audit = agent.audit();
    ASSERT_EQ(audit.size(), 1u) << audit;
    EXPECT_EQ(audit[0]["source"], "human");
    EXPECT_EQ(audit[0]["keystroke_sent"], "1");
}

TEST_P(RedrawDelay, PromptsInARowThatReadAlikeAreEachDecidedOnce)
{
    // Two edits of one file, then the same command twice: each pair shares its prompt key, and
    // the agent goes from one to the next without a screen free of prompts.
    RedrawingClaude agent(GetParam(), Json::array({edit_prompt("notes.txt", {"- alpha", "+ omega"}),
                                                   edit_prompt("notes.txt", {"- beta", "+ gamma"}),
                                                   bash_prompt("npm test", "Run the tests"),
                                                   bash_prompt("npm test", "Run the tests")}));
    ASSERT_EQ(agent.page().invoke("mc_set_auto_level", {{"level", "broad"}})["ok"], true);
    agent.start();
    ASSERT_TRUE(agent.logged("answer 3 1")) << agent.page().output();
    agent.page().read_for(settle_time(GetParam()));

    EXPECT_EQ(agent.log(), (std::vector<std::string>{"shown 0", "answer 0 1", "shown 1", "answer 1 1", "shown 2",
                                                     "answer 2 1", "shown 3", "answer 3 1"}));
    EXPECT_TRUE(agent.queued_actions().empty());
    const auto audit = agent.audit();
    ASSERT_EQ(audit.size(), 4u) << audit;
    for (const auto& entry : audit) EXPECT_EQ(entry["source"], "level:broad") << entry;
}

INSTANTIATE_TEST_SUITE_P(Delays, RedrawDelay, ::testing::Values(0, 50, 100, 500),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

TEST(EngineRedraw, APromptRedrawnAtAnotherWidthIsStillTheOneTheHumanAnswers)
{
    RedrawingClaude agent(100, Json::array({bash_prompt("cat /etc/hostname", "Show the host name"),
                                            bash_prompt("ls", "List the files")}));
    agent.start();
    const auto queued = agent.page().wait_for("mc:queue", [](const Json& state) { return state["items"].size() == 1; });
    ASSERT_TRUE(queued.has_value()) << agent.page().output();

    // Opening the queue tab or the side pane mounts the agent's terminal at another size: the
    // agent redraws its box at the new width, rules and all.
    for (const auto columns : {140, 72}) {
        ASSERT_EQ(agent.page().invoke("pty_resize", {{"id", "agent-1"}, {"cols", columns}, {"rows", 40}})["ok"], true);
        agent.page().read_for(400ms);
    }
    EXPECT_EQ(agent.queued_actions(), (std::vector<std::string>{"Bash(cat /etc/hostname)"}));
    EXPECT_EQ(agent.notifications(), 1u);

    const auto answered = agent.page().invoke("mc_resolve", {{"itemId", (*queued)["items"][0]["item_id"]}, {"action", {{"kind", "approve"}}}});
    EXPECT_EQ(answered, (Json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(agent.logged("shown 1")) << agent.page().output();
    agent.page().read_for(settle_time(100));
    EXPECT_EQ(agent.log(), (std::vector<std::string>{"shown 0", "answer 0 1", "shown 1"}));
    EXPECT_EQ(agent.queued_actions(), (std::vector<std::string>{"Bash(ls)"}));
    const auto audit = agent.audit();
    ASSERT_EQ(audit.size(), 1u) << audit;
    EXPECT_EQ(audit[0]["decision"], "allow");
    EXPECT_EQ(audit[0]["keystroke_sent"], "1");
}

TEST(EngineRedraw, AnAnswerToAPromptThatWentAwayTypesNothingIntoTheNextOne)
{
    RedrawingClaude agent(100, Json::array({bash_prompt("cat /etc/hostname", "Show the host name"),
                                            bash_prompt("git push origin main", "Publish the branch")}));
    agent.start();
    const auto queued = agent.page().wait_for("mc:queue", [](const Json& state) { return state["items"].size() == 1; });
    ASSERT_TRUE(queued.has_value()) << agent.page().output();

    // The first prompt is answered elsewhere and the second takes its place; the human's answer
    // to the first, whenever it lands, must not reach the second.
    ASSERT_EQ(agent.page().invoke("pty_write", {{"id", "agent-1"}, {"data", "g"}})["ok"], true);
    // Once the back end has read the new screen: before that, no check of the screen can know.
    ASSERT_TRUE(tbk::testing::eventually([&] {
        const auto screen = agent.state().screens->read("agent-1");
        return screen && std::any_of(screen->lines.begin(), screen->lines.end(),
                                     [](const std::string& line) { return line.find("git push") != std::string::npos; });
    }));
    const auto answered = agent.page().invoke("mc_resolve", {{"itemId", (*queued)["items"][0]["item_id"]}, {"action", {{"kind", "approve"}}}});
    EXPECT_EQ(answered["ok"], false) << answered;
    agent.page().read_for(settle_time(100));

    EXPECT_EQ(agent.log(), (std::vector<std::string>{"shown 0", "skip 0", "shown 1"}));
    EXPECT_EQ(agent.queued_actions(), (std::vector<std::string>{"Bash(git push origin main)"}));
    for (const auto& entry : agent.audit()) EXPECT_NE(entry["decision"], "allow") << entry;
}
