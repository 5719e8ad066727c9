#include "shell/commands.hpp"

#include "shell/state.hpp"
#include "support/fake_program.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using tbk::testing::FakePrograms;

namespace {

class WslCommands : public ::testing::Test {
protected:
    WslCommands() : async_pool("test-async", 1), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        register_commands(dispatcher);
    }

    Result<Json> call(std::string_view name, const char* args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        const bool known = dispatcher.invoke(name, parse_json(args).value(),
                                             [answer](Result<Json> result) { answer->set_value(std::move(result)); });
        if (!known) return fail(not_found_text(name));
        return future.get();
    }

    FakePrograms fakes;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

TEST_F(WslCommands, AnswerThroughTheDispatcher)
{
    fakes.install("wsl.exe", std::string("U\0b\0u\0n\0t\0u\0\r\0\n\0", 16));
    EXPECT_EQ(call("wsl_list_distros", "{}").value(), Json::array({"Ubuntu"}));

    fakes.install("wsl.exe", "/mnt/c/Users/me\n");
    EXPECT_EQ(call("wsl_to_linux", R"({"distro":"Ubuntu","winPath":"C:\\Users\\me"})").value(), Json("/mnt/c/Users/me"));
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "wslpath", "-u", "C:\\Users\\me"}));

    fakes.install("wsl.exe", "\\\\wsl.localhost\\Ubuntu\\srv\n");
    EXPECT_EQ(call("wsl_to_unc", R"({"distro":"Ubuntu","linuxPath":"/srv"})").value(), Json("\\\\wsl.localhost\\Ubuntu\\srv"));
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "wslpath", "-w", "/srv"}));

    fakes.install("wsl.exe", "", 1);
    EXPECT_EQ(call("wsl_list_distros", "{}").error().text, "errors.wslEnumFailed");
    EXPECT_EQ(call("wsl_to_unc", R"({"distro":"Ubuntu","linuxPath":"/gone"})").error().text, "errors.wslPathFailed|/gone");
}

TEST_F(WslCommands, ArgumentErrorsNameTheKey)
{
    EXPECT_EQ(call("wsl_to_linux", R"({"distro":"Ubuntu"})").error().text,
              "invalid args `winPath` for command `wsl_to_linux`: command wsl_to_linux missing required key winPath");
    EXPECT_EQ(call("wsl_to_unc", R"({"linuxPath":"/srv"})").error().text,
              "invalid args `distro` for command `wsl_to_unc`: command wsl_to_unc missing required key distro");
}

} // namespace
