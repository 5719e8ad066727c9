// The real program in loopback mode: started, asked, refused without its token, stopped.
#include "core/json.hpp"
#include "support/temp_folder.hpp"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace tbk;

namespace {

struct ServedProgram {
    pid_t pid = -1;
    FILE* output = nullptr;
};

ServedProgram start_serving(const std::filesystem::path& config)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::execl(TBK_TALLOWDESK_PATH, "tallowdesk", "--serve", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    return {pid, ::fdopen(pipe_ends[0], "r")};
}

} // namespace

TEST(TallowdeskServe, ServesCommandsBehindItsTokenAndStopsOnSigterm)
{
    tbk::testing::TempFolder config;
    auto program = start_serving(config.path());
    ASSERT_GT(program.pid, 0);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, program.output), nullptr);

    std::cmatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))"))) << line;
    const int port = std::stoi(match[1]);
    const std::string token = match[2];

    httplib::Client client("127.0.0.1", port);
    const std::string body = R"({"cmd":"app_version","args":{}})";
    const auto refused = client.Post("/invoke", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    const auto answered = client.Post("/invoke", {{"X-Tbk-Token", token}}, body, "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(Json::parse(answered->body), (Json{{"ok", true}, {"value", "4.5.0"}}));

    const auto settings = client.Post("/invoke", {{"X-Tbk-Token", token}}, R"({"cmd":"get_settings"})", "application/json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(Json::parse(settings->body)["value"]["locale"], "en");

    ::kill(program.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(program.pid, &status, 0), program.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fclose(program.output);
}
