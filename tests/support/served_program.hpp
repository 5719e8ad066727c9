// The real program in loopback mode, for tests that drive it as the page does: started with its
// data under `config` and its backend at `backend`, stopped as a user would (SIGTERM).
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tbk::testing {

class ServedProgram {
public:
    /// Starts `program --serve extra_arguments...` and reads the address it prints.
    ServedProgram(const char* program, const std::filesystem::path& config, const std::string& backend,
                  const std::vector<std::string>& extra_arguments = {})
    {
        std::vector<std::string> arguments{"tallowdesk", "--serve"};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipe_ends[1], STDOUT_FILENO);
            ::close(pipe_ends[0]);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("TBK_BACKEND_URL", backend.c_str(), 1);
            ::execv(program, argv.data());
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        m_output = ::fdopen(pipe_ends[0], "r");
        // A program that never prints its address is reported as not serving, not waited for
        // until the test runner gives up on the whole suite.
        pollfd address{pipe_ends[0], POLLIN, 0};
        if (::poll(&address, 1, 60'000) <= 0) return;
        char line[512] = {};
        std::cmatch match;
        if (m_output && std::fgets(line, sizeof line, m_output)
            && std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))"))) {
            m_port = std::stoi(match[1]);
            m_token = match[2];
        }
    }
    ~ServedProgram() { stop(); }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    bool serving() const { return m_port > 0; }

    /// Ends the program as a user would (SIGTERM) and waits for it.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output) std::fclose(m_output);
        m_output = nullptr;
    }

    /// The page's answer to one command: {"ok", "value"} or {"ok", "error"}.
    Json invoke(const std::string& name, const Json& args = Json::object()) const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(std::chrono::seconds(120));
        const auto answer = client.Post("/invoke", {{"X-Tbk-Token", m_token}}, Json{{"cmd", name}, {"args", args}}.dump(),
                                        "application/json");
        if (!answer) return Json{{"ok", false}, {"error", "no answer"}};
        return Json::parse(answer->body);
    }

private:
    pid_t m_pid = -1;
    FILE* m_output = nullptr;
    int m_port = 0;
    std::string m_token;
};

} // namespace tbk::testing
