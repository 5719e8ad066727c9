// Benchmark of usage collection (not a test; it prints numbers): a home with about 1 GiB of
// agent transcripts for one project (Claude Code sessions in their record format, and Codex
// sessions), then the first collection, which reads it all, and a refresh with nothing new,
// which only looks at each transcript's size. Reported as MiB/s and ms, in wall and processor
// time, with the Claude and the estimated readers also timed on their own.
// Usage: tallowdesk_usage_bench [MiB, default 1024] [sessions per agent, default 64]
#include "core/agent_transcripts.hpp"
#include "core/sqlite.hpp"
#include "shell/usage_commands.hpp"
#include "usage/collect_subscription.hpp"
#include "usage/usage_db.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

using namespace tbk;
using namespace tbk::usage;

namespace {

double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double wall_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/// One Claude Code session of about `bytes`: user prompts, tool results of varied length and
/// assistant records with their token usage, as the program writes them.
void write_claude_session(const std::filesystem::path& file, std::size_t bytes, std::mt19937& random)
{
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    std::uniform_int_distribution<int> output_length(50, 4000);
    std::string filler;
    for (int turn = 0; written < bytes; ++turn) {
        const std::string uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", turn, static_cast<unsigned>(random()));
        filler.assign(static_cast<std::size_t>(output_length(random)), 'x');
        for (std::size_t at = 40; at < filler.size(); at += 41) filler[at] = ' ';
        const std::string user = fmt::format(
            R"({{"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/bench/project","sessionId":"s","version":"2.1.351","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}\n\u00e9t\u00e9 done","is_error":false}}]}},"uuid":"{}","timestamp":"2026-12-17T17:33:27.000Z"}})",
            turn, filler, uuid);
        const std::string assistant = fmt::format(
            R"({{"parentUuid":"{}","isSidechain":false,"userType":"external","cwd":"/bench/project","sessionId":"s","version":"2.1.351","message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[{{"type":"text","text":"Ran the command; {} lines of output, nothing failed."}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":4000,"output_tokens":57,"service_tier":"standard"}}}},"type":"assistant","uuid":"a{}","timestamp":"2026-12-17T17:33:28.000Z"}})",
            uuid, turn, turn % 97, uuid);
        out << user << '\n' << assistant << '\n';
        written += user.size() + assistant.size() + 2;
    }
}

/// One Codex session of about `bytes` for the project.
void write_codex_session(const std::filesystem::path& file, std::size_t bytes, std::mt19937& random)
{
    std::ofstream out(file, std::ios::binary);
    std::string line = R"({"timestamp":"2026-12-17T17:33:27.000Z","type":"session_meta","payload":{"id":")" + file.stem().string()
                       + R"(","cwd":"/bench/project","originator":"codex_cli_rs","cli_version":"0.177.3"}})";
    out << line << '\n';
    std::size_t written = line.size() + 1;
    std::uniform_int_distribution<int> output_length(50, 4000);
    while (written < bytes) {
        std::string output(static_cast<std::size_t>(output_length(random)), 'y');
        line = R"({"timestamp":"2026-12-17T17:33:29.000Z","type":"event_msg","payload":{"type":"user_message","message":"run it"}})"
               "\n"
               R"({"timestamp":"2026-12-17T17:33:30.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")"
               + output + R"("}})";
        out << line << '\n';
        written += line.size() + 1;
    }
}

struct Timed {
    double wall = 0;
    double cpu = 0;
};

template <class Work>
Timed timed(Work&& work)
{
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    work();
    return {wall_ms(wall_start), thread_cpu_ms() - cpu_start};
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 64;
    const std::size_t session_bytes = (total_mib << 20) / (2 * static_cast<std::size_t>(sessions));
    const std::string project = "/bench/project";

    const auto home = std::filesystem::temp_directory_path() / fmt::format("tbk-usage-bench-{}", ::getpid());
    ::setenv("HOME", home.c_str(), 1);
    const auto claude_dir = transcripts::claude_projects_dir(home, project);
    const auto codex_dir = transcripts::codex_sessions_dir(home) / "2026" / "12" / "17";
    std::filesystem::create_directories(claude_dir);
    std::filesystem::create_directories(codex_dir);
    std::mt19937 random(7);
    std::uintmax_t claude_bytes = 0, codex_bytes = 0;
    for (int index = 0; index < sessions; ++index) {
        const auto claude = claude_dir / fmt::format("{:08x}-bench-{:04}.jsonl", index, index);
        write_claude_session(claude, session_bytes, random);
        claude_bytes += std::filesystem::file_size(claude);
        const auto codex = codex_dir / fmt::format("rollout-2026-12-17T17-33-27-bench-{:04}.jsonl", index);
        write_codex_session(codex, session_bytes, random);
        codex_bytes += std::filesystem::file_size(codex);
    }
    const double mib = static_cast<double>(claude_bytes + codex_bytes) / (1 << 20);
    fmt::print("transcripts: {} Claude + {} Codex sessions, {:.0f} MiB ({:.0f} + {:.0f})\n", sessions, sessions, mib,
               static_cast<double>(claude_bytes) / (1 << 20), static_cast<double>(codex_bytes) / (1 << 20));

    // The readers on their own, over the files as the page cache now holds them.
    const auto claude_only = timed([&] {
        for (const auto& entry : std::filesystem::directory_iterator(claude_dir)) (void)collect_subscription::collect_claude(entry.path(), 0);
    });
    const auto codex_only = timed([&] {
        for (const auto& entry : std::filesystem::directory_iterator(codex_dir))
            (void)collect_subscription::collect_estimated("codex", entry.path(), 0);
    });
    fmt::print("claude reader:    {:8.1f} MiB/s wall, {:8.1f} MiB/s processor\n",
               static_cast<double>(claude_bytes) / (1 << 20) / claude_only.wall * 1e3,
               static_cast<double>(claude_bytes) / (1 << 20) / claude_only.cpu * 1e3);
    fmt::print("estimate reader:  {:8.1f} MiB/s wall, {:8.1f} MiB/s processor\n",
               static_cast<double>(codex_bytes) / (1 << 20) / codex_only.wall * 1e3,
               static_cast<double>(codex_bytes) / (1 << 20) / codex_only.cpu * 1e3);

    const auto db_folder = home / "data";
    auto db = open_usage_db(db_folder).value();
    std::int64_t rows = 0;
    // Each refresh finds the transcripts anew, as the usage refresh does.
    const auto first = timed([&] {
        rows = collect_subscription::collect(db.get(), project, commands::usage_transcripts(project)).value();
    });
    fmt::print("first collection: {:8.1f} ms, {:8.1f} MiB/s wall ({:.1f} ms processor), {} rows\n", first.wall,
               mib / first.wall * 1e3, first.cpu, rows);
    for (int round = 0; round < 5; ++round) {
        const auto again = timed([&] {
            rows = collect_subscription::collect(db.get(), project, commands::usage_transcripts(project)).value();
        });
        fmt::print("no-change refresh: {:7.2f} ms wall ({:.2f} ms processor), {} rows\n", again.wall, again.cpu, rows);
    }
    db.reset();
    std::filesystem::remove_all(home);
    return 0;
}
