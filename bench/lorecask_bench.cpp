// Start-up of the memory server: the time from starting lorecask_mcp to its first reply, as an
// agent session sees it when it starts the server and sends `initialize`. Every agent session
// pays it, so the server must not load the window's libraries.
//
// Usage: lorecask_mcp_bench [rounds, default 50] [mcp | project-mcp | line, default mcp]
// The server is the lorecask_mcp beside this program; its database lives in a temporary folder
// (created by the first round, opened by the others).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;

/// Starts the server, sends one request and waits for the first byte of its reply line; the
/// milliseconds from before the fork to the reply's line feed, or a negative value on failure.
double time_to_first_reply(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::string& request)
{
    int input_pipe[2];
    int output_pipe[2];
    if (::pipe(input_pipe) != 0 || ::pipe(output_pipe) != 0) return -1;
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> owned = arguments;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const auto start = BenchClock::now();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::dup2(input_pipe[0], STDIN_FILENO);
        ::dup2(output_pipe[1], STDOUT_FILENO);
        ::close(input_pipe[1]);
        ::close(output_pipe[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input_pipe[0]);
    ::close(output_pipe[1]);
    // The request waits in the pipe: the server reads it as soon as it is ready.
    (void)!::write(input_pipe[1], request.data(), request.size());
    std::string reply;
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
        const auto got = ::read(output_pipe[0], buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    const auto elapsed = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
    ::close(input_pipe[1]);
    ::close(output_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (reply.find('\n') == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return elapsed;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const std::string mode = argc > 2 ? argv[2] : "mcp";
    std::error_code ignored;
    const auto program = std::filesystem::canonical("/proc/self/exe", ignored).parent_path() / "lorecask_mcp";
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("lorecask-bench-{}", ::getpid());
    std::vector<std::string> arguments;
    std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n";
    if (mode == "project-mcp") {
        arguments = {"project-mcp", "--db", (folder / "project-memory" / std::string(64, 'a') / "memory.db").string()};
    } else if (mode == "line") {
        arguments = {"--db", (folder / "memory.db").string()};
        request = R"({"id":1,"method":"initialize"})" "\n";
    } else {
        arguments = {"mcp", "--db", (folder / "memory.db").string()};
    }

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const double elapsed = time_to_first_reply(program, arguments, request);
        if (elapsed < 0) {
            std::fprintf(stderr, "lorecask_mcp_bench: %s gave no reply (round %d)\n", program.c_str(), round);
            std::filesystem::remove_all(folder, ignored);
            return 1;
        }
        times.push_back(elapsed);
    }
    std::filesystem::remove_all(folder, ignored);
    // The first round creates the database; the others open an existing one, as agents do.
    fmt::print("lorecask_mcp {} start to first reply, {} rounds: first {:.2f} ms, median {:.2f} ms, p95 {:.2f} ms, min {:.2f} ms\n",
               mode, rounds, times.front(), percentile(times, 0.5), percentile(times, 0.95), percentile(times, 0.0));
    return 0;
}
