// Benchmarks of the back end's start and of its command round trip, on the real program:
//  - start: from spawning `tallowdesk --serve` to the printed address (set-up done, dispatcher
//    and loopback server ready), on a fresh data root and on one that already exists;
//  - round trip: a no-op command (app_version) through the loopback server, one at a time.
// Usage: tallowdesk_bench [starts] [round_trips]
#include "core/json.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <httplib.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Served {
    pid_t pid = -1;
    int port = 0;
    std::string token;
};

std::filesystem::path program_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tallowdesk";
}

Served serve(const std::filesystem::path& config)
{
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The start-up upload must not leave the machine: a closed port of its own.
        ::setenv("TBK_BACKEND_URL", "http://127.0.0.1:9/v1", 1);
        const auto program = program_path();
        ::execl(program.c_str(), "tallowdesk", "--serve", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    FILE* output = ::fdopen(ends[0], "r");
    char line[512] = {};
    Served served{pid, 0, {}};
    if (std::fgets(line, sizeof line, output)) {
        std::cmatch match;
        if (std::regex_search(line, match, std::regex(R"(127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+))"))) {
            served.port = std::stoi(match[1]);
            served.token = match[2];
        }
    }
    std::fclose(output);
    return served;
}

void stop(const Served& served)
{
    ::kill(served.pid, SIGTERM);
    int status = 0;
    ::waitpid(served.pid, &status, 0);
}

struct Summary {
    double min_ms, median_ms, p95_ms, max_ms;
};

Summary summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) { return samples[static_cast<std::size_t>(fraction * (samples.size() - 1))]; };
    return {samples.front(), at(0.5), at(0.95), samples.back()};
}

void print(const char* what, const Summary& summary, std::size_t count)
{
    std::printf("%-34s n=%-5zu min %8.3f ms  median %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", what, count, summary.min_ms,
                summary.median_ms, summary.p95_ms, summary.max_ms);
}

double elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
    const int round_trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const auto base = std::filesystem::temp_directory_path() / fmt::format("tbk-bench-{}", ::getpid());

    std::vector<double> fresh, existing;
    for (int run = 0; run < starts; ++run) {
        const auto config = base / fmt::format("run-{}", run);
        std::filesystem::create_directories(config);
        for (auto* samples : {&fresh, &existing}) {
            const auto began = Clock::now();
            const auto served = serve(config);
            samples->push_back(elapsed_ms(began));
            if (served.port == 0) {
                std::fprintf(stderr, "tallowdesk did not start\n");
                return 1;
            }
            stop(served);
        }
    }
    print("start to ready (fresh data root)", summarise(fresh), fresh.size());
    print("start to ready (existing root)", summarise(existing), existing.size());

    const auto served = serve(base / "round-trip");
    httplib::Client client("127.0.0.1", served.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers = {{"X-Tbk-Token", served.token}};
    std::vector<double> trips;
    trips.reserve(static_cast<std::size_t>(round_trips));
    for (int index = 0; index < round_trips; ++index) {
        const auto began = Clock::now();
        const auto response = client.Post("/invoke", headers, R"({"cmd":"app_version","args":{}})", "application/json");
        trips.push_back(elapsed_ms(began));
        if (!response || response->status != 200) {
            std::fprintf(stderr, "round trip failed\n");
            stop(served);
            return 1;
        }
    }
    print("no-op command round trip", summarise(trips), trips.size());
    stop(served);
    std::filesystem::remove_all(base);
    return 0;
}
