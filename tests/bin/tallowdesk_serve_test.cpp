// The real program in loopback mode: started, asked, refused without its token, stopped.
#include "core/json.hpp"
#include "support/build_facts.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <httplib.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tbk;

namespace {

using tbk::testing::eventually;
using tbk::testing::pid_in;
using tbk::testing::process_gone;

struct ServedProgram {
    pid_t pid = -1;
    FILE* output = nullptr;
};

ServedProgram start_serving(const std::filesystem::path& config, const std::string& path = "")
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
        ::execl(tbk::testing::tallowdesk_path(), "tallowdesk", "--serve", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    return {pid, ::fdopen(pipe_ends[0], "r")};
}

/// The port and token of the address the program prints when it serves.
std::optional<std::pair<int, std::string>> served_address(FILE* output)
{
    char line[512] = {};
    if (!std::fgets(line, sizeof line, output)) return std::nullopt;
    std::cmatch match;
    if (!std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))"))) return std::nullopt;
    return std::pair{std::stoi(match[1]), std::string(match[2])};
}

} // namespace

TEST(TallowdeskServe, StopsPromptlyWhileACloneIsStillRunning)
{
    tbk::testing::TempFolder config;
    tbk::testing::TempFolder work;
    // A git whose clone would take ten minutes.
    const auto git_pid = work / "git.pid";
    std::filesystem::create_directories(work / "bin");
    std::ofstream(work / "bin" / "git") << "#!/bin/sh\necho $$ > '" << git_pid.string() << "'\nexec sleep 600\n";
    std::filesystem::permissions(work / "bin" / "git", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(work / "projects");

    auto program = start_serving(config.path(), (work / "bin").string() + ":/usr/bin:/bin");
    ASSERT_GT(program.pid, 0);
    const auto address = served_address(program.output);
    ASSERT_TRUE(address.has_value());
    const auto& [port, token] = *address;

    const std::string clone = Json{{"cmd", "clone_repo"},
                                   {"args", {{"url", "https://example.invalid/team/app.git"}, {"destParent", (work / "projects").string()}}}}
                                  .dump();
    std::thread caller([port = port, token = token, clone] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(300));
        (void)client.Post("/invoke", {{"X-Tbk-Token", token}}, clone, "application/json");
    });
    const bool clone_started = eventually([&] { return pid_in(git_pid) > 0; });

    ::kill(program.pid, SIGTERM);
    int status = 0;
    const bool exited = eventually([&] { return ::waitpid(program.pid, &status, WNOHANG) == program.pid; }, 6000);
    if (!exited) {
        ::kill(program.pid, SIGKILL);
        ::waitpid(program.pid, &status, 0);
    }
    const auto git = pid_in(git_pid);
    const bool git_gone = git > 0 && eventually([&] { return process_gone(git); });
    if (git > 0 && !git_gone) ::kill(git, SIGKILL);
    caller.join();
    std::fclose(program.output);

    ASSERT_TRUE(clone_started);
    EXPECT_TRUE(exited) << "the program was still running a minute after it was asked to stop";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(git_gone) << "the clone's git outlived the program";
}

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

namespace {

/// Exit status and error output of the program run with `arguments` until it ends by itself.
std::pair<int, std::string> run_refused(const std::filesystem::path& config, const std::vector<std::string>& arguments)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDERR_FILENO);
        ::close(pipe_ends[0]);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("tallowdesk")};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(tbk::testing::tallowdesk_path(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string errors;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

} // namespace

TEST(TallowdeskServe, RefusesCatalogTrustKeysOutsideTheLoopbackModeOrUnreadable)
{
    tbk::testing::TempFolder config;
    tbk::testing::TempFolder work;
    std::ofstream(work / "not-keys.json") << R"({"k":"bm90IGEga2V5"})";
    const auto missing = (work / "missing.json").string();
    const auto invalid = (work / "not-keys.json").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // Each must be refused before anything starts (no address, exit status 2).
    const std::vector<Case> cases{
        {{"--catalog-trust-keys", invalid}, "--catalog-trust-keys ne vaut qu'avec --serve"},
        {{"--serve", "--catalog-trust-keys", missing}, missing},
        {{"--serve", "--catalog-trust-keys", invalid}, "err:catalog_key"},
    };
    for (const auto& test : cases) {
        const auto [status, errors] = run_refused(config.path(), test.arguments);
        EXPECT_EQ(status, 2) << test.arguments.back() << ": " << errors;
        EXPECT_NE(errors.find(test.error), std::string::npos) << errors;
    }
}
