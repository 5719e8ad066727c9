// The page's terminal commands through the dispatcher, on real pseudo terminals.
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <condition_variable>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using namespace std::chrono_literals;

namespace {

class TerminalCommandsTest : public ::testing::Test {
protected:
    TerminalCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        register_commands(dispatcher);
        state.data_root = root.path();
        subscription = state.events.subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard lock(mutex);
            if (name == "pty:data") text[payload["id"].get<std::string>()] += payload["data"].get<std::string>();
            if (name == "pty:exit") exits.push_back(payload.get<std::string>());
            changed.notify_all();
        });
    }
    ~TerminalCommandsTest() override { state.events.unsubscribe(subscription); }

    Result<Json> call(std::string_view name, Json args)
    {
        Result<Json> answer = fail("no reply");
        EXPECT_TRUE(dispatcher.invoke(name, std::move(args), [&](Result<Json> result) { answer = std::move(result); }));
        return answer;
    }
    bool wait_for_text(const std::string& id, const std::string& part)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return text[id].find(part) != std::string::npos; });
    }
    std::size_t exit_count()
    {
        std::lock_guard lock(mutex);
        return exits.size();
    }
    Json start_args(const std::string& id) const
    {
        return Json{{"id", id}, {"cwd", root.path().string()}, {"target", nullptr}, {"cols", 80}, {"rows", 24}};
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> text;
    std::vector<std::string> exits;
    std::uint64_t subscription = 0;
};

} // namespace

TEST_F(TerminalCommandsTest, ShellStartsInTheProjectAndTakesInput)
{
    const auto started = call("shell_start", start_args("t1"));
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_TRUE(started->is_null());
    ASSERT_TRUE(call("pty_write", Json{{"id", "t1"}, {"data", "echo \"sum=$((40+2))\"; pwd\n"}}).has_value());
    EXPECT_TRUE(wait_for_text("t1", "sum=42"));
    EXPECT_TRUE(wait_for_text("t1", root.path().string()));

    // A second start with the same id starts nothing and succeeds.
    EXPECT_TRUE(call("shell_start", start_args("t1")).has_value());
    ASSERT_TRUE(call("pty_resize", Json{{"id", "t1"}, {"cols", 100}, {"rows", 30}}).has_value());
    ASSERT_TRUE(call("pty_write", Json{{"id", "t1"}, {"data", "stty size\n"}}).has_value());
    EXPECT_TRUE(wait_for_text("t1", "30 100"));
    EXPECT_TRUE(call("pty_kill", Json{{"id", "t1"}}).has_value());
}

TEST_F(TerminalCommandsTest, UnknownSessionsAndBadArguments)
{
    const std::vector<std::pair<std::string, Json>> unknown = {
        {"pty_write", Json{{"id", "nope"}, {"data", "x"}}},
        {"pty_write", Json{{"id", "nope"}, {"data", ""}}},
        {"pty_resize", Json{{"id", "nope"}, {"cols", 10}, {"rows", 0}}},
    };
    for (const auto& [name, args] : unknown) {
        SCOPED_TRACE(name + args.dump());
        const auto result = call(name, args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "session PTY inconnue");
    }
    EXPECT_TRUE(call("pty_kill", Json{{"id", "nope"}}).value().is_null());
    // Parsed as the page's message is: the size is an unsigned 16-bit number.
    const auto too_wide = call("pty_resize", Json::parse(R"({"id":"x","cols":70000,"rows":1})"));
    ASSERT_FALSE(too_wide.has_value());
    EXPECT_EQ(too_wide.error().text, "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16");
}

TEST_F(TerminalCommandsTest, KillAllPrintsTheCountOfSessionsItEnded)
{
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(call("pty_kill_all", Json::object()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(call("shell_start", start_args(id)).has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(call("pty_kill_all", Json::object()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[pty] reset au boot : 3 session(s) PTY orpheline(s) tuée(s)\n");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return exits.size() == 3; }));
}

TEST_F(TerminalCommandsTest, QueuedPromptKeepsOnlyTheLastNonBlankText)
{
    EXPECT_TRUE(call("pty_queue_prompt", Json{{"id", "p"}, {"text", " \t\n"}, {"submit", true}}).has_value());
    EXPECT_FALSE(state.terminals.pending_prompt("p").has_value());
    EXPECT_TRUE(call("pty_queue_prompt", Json{{"id", "p"}, {"text", "one"}, {"submit", true}}).has_value());
    EXPECT_TRUE(call("pty_queue_prompt", Json{{"id", "p"}, {"text", " two "}, {"submit", false}}).has_value());
    EXPECT_EQ(state.terminals.pending_prompt("p"), (terminals::PendingPrompt{" two ", false}));
}

TEST_F(TerminalCommandsTest, ProviderSpecsListsTheSevenProvidersInOrder)
{
    const auto specs = call("provider_specs", Json::object());
    ASSERT_TRUE(specs.has_value()) << specs.error().text;
    std::vector<std::string> providers;
    std::vector<std::size_t> counts;
    for (const auto& spec : *specs) {
        providers.push_back(spec["provider"].get<std::string>());
        counts.push_back(spec["fields"].size());
    }
    EXPECT_EQ(providers, (std::vector<std::string>{"claude", "codex", "opencode", "antigravity", "vibe", "kimi", "cursor"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{13, 13, 6, 12, 6, 7, 2}));
}
