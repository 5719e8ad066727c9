// The session commands through the dispatcher, as the page calls them.
#include "shell/commands.hpp"

#include "core/files.hpp"
#include "shell/state.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;

namespace {

class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        register_commands(dispatcher);
    }

    Result<Json> call(std::string_view name, const char* args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        const bool known = dispatcher.invoke(name, Json::parse(args), [answer](Result<Json> result) { answer->set_value(std::move(result)); });
        if (!known) return fail(not_found_text(name));
        return future.get();
    }

    tbk::testing::TempFolder root;
    tbk::testing::ScopedVariable home_variable{"HOME", (root.path() / "home").string()};
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(SessionCommandsTest, SavedTabsGoThroughTheFileOfTheProject)
{
    auto saved = call("save_sessions", R"({"cwd":"C:\\Proj","sessions":[{"uuid":"u","provider":"claude","name":"Claude Code"},["v","codex","Codex",12]]})");
    ASSERT_TRUE(saved.has_value()) << saved.error().text;
    EXPECT_TRUE(saved->is_null());
    EXPECT_TRUE(std::filesystem::exists(state.data_root / "sessions" / "C--Proj.json"));
    const auto listed = call("list_sessions", R"({"cwd":"C:\\Proj"})");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    EXPECT_EQ(*listed, Json::parse(R"([{"uuid":"u","provider":"claude","name":"Claude Code","modified":null},
                                      {"uuid":"v","provider":"codex","name":"Codex","modified":12}])"));
    EXPECT_EQ(call("list_sessions", R"({"cwd":"C:\\Other"})").value(), Json::array());
}

TEST_F(SessionCommandsTest, AMalformedTabWritesNothing)
{
    ASSERT_TRUE(call("save_sessions", R"({"cwd":"/p","sessions":[{"uuid":"u","provider":"claude","name":"N"}]})").has_value());
    const auto before = read_file_text(state.data_root / "sessions" / "-p.json").value();
    const auto refused = call("save_sessions", R"({"cwd":"/p","sessions":[{"uuid":"a","provider":"claude","name":"A"},{"provider":"claude","name":"B"}]})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid args `sessions` for command `save_sessions`: missing field `uuid`");
    EXPECT_EQ(read_file_text(state.data_root / "sessions" / "-p.json").value(), before);
    const auto missing = call("save_sessions", R"({"sessions":[]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "invalid args `cwd` for command `save_sessions`: command save_sessions missing required key cwd");
}

TEST_F(SessionCommandsTest, PastConversationsAndTheirChecksAnswerFromTheHomeFolder)
{
    const auto folder = root.path() / "home/.claude/projects/-home-me-app";
    std::filesystem::create_directories(folder);
    const std::string uuid = "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a7c";
    ASSERT_TRUE(write_file_atomically(folder / (uuid + ".jsonl"), R"({"type":"user","message":{"content":"Hello"}})").has_value());

    const auto listed = call("list_past_conversations", R"({"cwd":"/home/me/app","target":{"kind":"local"}})");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    ASSERT_EQ(listed->size(), 1u);
    const auto& first = (*listed)[0];
    EXPECT_EQ(first["uuid"], uuid);
    EXPECT_EQ(first["provider"], "claude");
    EXPECT_EQ(first["name"], "Hello");
    EXPECT_TRUE(first["modified"].is_number_unsigned());
    EXPECT_EQ(call("list_past_conversations", R"({"cwd":"/home/me/other"})").value(), Json::array());

    EXPECT_EQ(call("claude_session_exists", (R"({"cwd":"/home/me/app","uuid":")" + uuid + R"("})").c_str()).value(), true);
    EXPECT_EQ(call("claude_session_exists", R"({"cwd":"/home/me/app","uuid":"0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a70"})").value(), false);
    EXPECT_EQ(call("claude_session_exists", R"({"cwd":"/home/me/app","uuid":"../../../etc/passwd"})").value(), true);
    const auto refused = call("claude_session_exists", R"({"cwd":"/home/me/app"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid args `uuid` for command `claude_session_exists`: command claude_session_exists missing required key uuid");

    EXPECT_EQ(call("antigravity_auth_status", "{}").value(), Json::parse(R"({"authenticated":false,"account":null,"method":null})"));
}

TEST_F(SessionCommandsTest, ToolsAreLookedUpOnThePathForALocalProject)
{
    const tbk::testing::ScopedVariable no_login_shell{"SHELL", ""};
    tbk::testing::FakePrograms fakes(tbk::testing::PathMode::Only);
    fakes.install("claude", "");
    fakes.install("agent", "");

    EXPECT_EQ(call("provider_available", R"({"provider":"claude","target":{"kind":"local"}})").value(), true);
    EXPECT_EQ(call("provider_available", R"({"provider":"cursor"})").value(), true); // cursor's program is agent
    EXPECT_EQ(call("provider_available", R"({"provider":"codex"})").value(), false);
    EXPECT_EQ(call("provider_available", R"({"provider":"nope"})").value(), false);
    // Names are matched exactly, and only the known tools are looked up at all.
    fakes.install("git", "");
    EXPECT_EQ(call("probe_tools", R"({"tools":["claude","Claude","git","codex","agent"]})").value(),
              Json::parse("[true,false,false,false,true]"));
    EXPECT_EQ(call("probe_tools", R"({"tools":[]})").value(), Json::array());
    EXPECT_FALSE(call("probe_tools", R"({"tools":"claude"})").has_value());
}

TEST_F(SessionCommandsTest, ADistributionIsAskedThroughWslOnly)
{
    tbk::testing::FakePrograms fakes;
    fakes.install("claude", ""); // on this machine: must not count for a WSL project
    fakes.install("wsl.exe", "", 1);
    EXPECT_EQ(call("provider_available", R"({"provider":"claude","target":{"kind":"wsl","distro":"Ubuntu"}})").value(), false);
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "bash", "-lic", "command -v claude"}));
    fakes.install("wsl.exe", "/usr/bin/node\n");
    EXPECT_EQ(call("probe_tools", R"({"tools":["node","git"],"target":{"kind":"wsl","distro":"Ubuntu"}})").value(),
              Json::parse("[true,false]"));
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "bash", "-lic", "command -v node"}));
}

TEST_F(SessionCommandsTest, AWslProjectReadsTheDistributionsHomeFromThisSide)
{
    tbk::testing::FakePrograms fakes;
    const auto reachable = root.path() / "distro-home";
    const std::string uuid = "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a7c";
    std::filesystem::create_directories(reachable / ".claude/projects/-home-dev-app");
    ASSERT_TRUE(write_file_atomically(reachable / ".claude/projects/-home-dev-app" / (uuid + ".jsonl"),
                                      R"({"type":"user","message":{"content":"Inside"}})").has_value());
    const auto answer_with = [&](const std::string& windows_path) {
        fakes.install("wsl.exe", "", 0, "case \"$*\" in *HOME*) printf /home/dev ;; *wslpath*) printf '%s' '" + windows_path + "' ;; esac");
    };
    const char* wsl_project = R"({"cwd":"/home/dev/app","target":{"kind":"wsl","distro":"Ubuntu"}})";
    const std::string exists = R"({"cwd":"/home/dev/app","target":{"kind":"wsl","distro":"Ubuntu"},"uuid":")";

    answer_with(reachable.string());
    const auto listed = call("list_past_conversations", wsl_project).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Inside");
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "wslpath", "-w", "/home/dev"}));
    EXPECT_EQ(call("claude_session_exists", (exists + "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a70\"}").c_str()).value(), false);

    // A share path this machine cannot open is no home: nothing listed, existence not denied.
    answer_with("\\\\wsl.localhost\\Ubuntu\\home\\dev");
    EXPECT_EQ(call("list_past_conversations", wsl_project).value(), Json::array());
    EXPECT_EQ(call("claude_session_exists", (exists + "0b5e2c1a-9f7d-4e3b-8a6c-2d1f0e9b8a70\"}").c_str()).value(), true);
}
