// Benchmark of the supervision engine (not a test; it prints numbers): agent sessions in real
// pseudo terminals whose stand-in agents keep redrawing an Ink-like screen (a conversation, a
// spinner, an input box and a status line, redrawn in place ten times a second), and the
// engine's tick over all of them every 200 ms, as the engine thread runs it. Reports the first
// tick's time (every agent is new: each one's provider use is stamped), the tick's median,
// 99th-percentile and longest time, the tick's own processor time (first and longest), and the
// engine thread's CPU time as a share of one core.
// Usage: tallowdesk_engine_bench [sessions=50] [seconds=10]
#include "shell/engine_host.hpp"
#include "shell/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tbk;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t rows = 40;
constexpr std::uint16_t columns = 120;

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// The conversation printed once, then one frame of the live area: moved up over the last
/// frame, erased line by line and drawn again, as Ink does.
void write_frames(const std::filesystem::path& folder)
{
    std::ofstream history(folder / "history");
    history << "\x1b[38;5;208m ▐▛███▜▌\x1b[39m   Claude Code\r\n\r\n";
    for (int turn = 0; turn < 12; ++turn) {
        history << fmt::format("\x1b[1m❯\x1b[22m fix the failing test number {}\r\n\r\n", turn);
        history << fmt::format("\x1b[32m●\x1b[0m Read src/module_{}.cpp (120 lines) and updated the assertion so that "
                               "it compares the whole list\r\n",
                               turn);
        history << "  ⎿  Updated 3 lines: 1. the setup, 2. the call, 3. the check\r\n\r\n";
    }
    constexpr int live_lines = 7;
    constexpr std::string_view spinner[] = {"✻", "✽", "✶", "✳"};
    std::string rule;
    for (int column = 0; column < columns; ++column) rule += "─";
    for (int frame = 0; frame < 8; ++frame) {
        std::ofstream out(folder / fmt::format("frame{}", frame));
        std::string text;
        for (int line = 0; line < live_lines; ++line) text += "\x1b[2K\x1b[1A";
        text += "\x1b[2K\x1b[G";
        text += fmt::format("\x1b[38;5;208m{}\x1b[39m Thinking… \x1b[2m({}s · ↓ {} tokens · esc to interrupt)\x1b[22m\r\n",
                            spinner[frame % 4], frame, frame * 37);
        text += "\r\n";
        text += rule + "\r\n";
        text += fmt::format("❯ 修正 the failing test in src/module_{}.cpp\r\n", frame);
        text += rule + "\r\n";
        text += "  ⏸ manual mode on · esc to interrupt · ← for agents\r\n";
        text += "\r\n";
        out << text;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (sessions <= 0 || seconds <= 0) {
        fmt::print(stderr, "usage: tallowdesk_engine_bench [sessions=50] [seconds=10]\n");
        return 2;
    }

    char folder_template[] = "/tmp/tbk-engine-bench-XXXXXX";
    const char* made = mkdtemp(folder_template);
    if (!made) return 1;
    const std::filesystem::path folder = made;
    write_frames(folder);

    auto state = std::make_shared<AppState>();
    state->data_root = folder / "data";
    state->settings.with([](settings::AppSettings& settings) { settings.routing.enabled = false; });

    const std::string agent = fmt::format(
        "cd '{}'; cat history; i=0; while :; do cat frame$i; i=$(( (i + 1) % 8 )); sleep 0.1; done", folder.string());
    for (int index = 0; index < sessions; ++index) {
        terminals::AgentSessionSpec spec;
        spec.id = fmt::format("agent-{}", index);
        spec.provider = index % 5 == 4 ? "codex" : "claude";
        spec.project = (folder / fmt::format("project-{}", index)).string();
        spec.command.argv = {"/bin/sh", "-c", agent};
        spec.size = {rows, columns};
        if (auto started = state->terminals.start_agent(spec); !started) {
            fmt::print(stderr, "session {} did not start: {}\n", index, started.error().text);
            return 1;
        }
    }
    // Let every agent draw its conversation first.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> tick_ms;
    // The tick's own processor time: on a loaded machine its wall time also counts waiting for one.
    std::vector<double> tick_cpu_ms;
    double cpu_seconds = 0;
    double wall_seconds = 0;
    std::thread engine([&] {
        mission::SchedulerTimer timer;
        const auto start = SteadyClock::now();
        const double cpu_start = thread_cpu_seconds();
        const auto end = start + std::chrono::seconds(seconds);
        mission::engine_loop(
            [&] {
                const auto tick_start = SteadyClock::now();
                const double tick_cpu_start = thread_cpu_seconds();
                engine_tick(*state, timer, system_clock());
                tick_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - tick_start).count());
                tick_cpu_ms.push_back((thread_cpu_seconds() - tick_cpu_start) * 1e3);
                return SteadyClock::now() < end;
            },
            [](std::chrono::milliseconds period) {
                std::this_thread::sleep_for(period);
                return true;
            });
        cpu_seconds = thread_cpu_seconds() - cpu_start;
        wall_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    });
    engine.join();

    const auto published = state->agents->snapshots();
    state->terminals.kill_all();
    state->saves.flush();
    const double first_ms = tick_ms.front();
    const double first_cpu_ms = tick_cpu_ms.front();
    std::sort(tick_ms.begin(), tick_ms.end());
    std::sort(tick_cpu_ms.begin(), tick_cpu_ms.end());
    const auto at = [&](double share) { return tick_ms[static_cast<std::size_t>(share * static_cast<double>(tick_ms.size() - 1))]; };
    fmt::print("engine: {} sessions ({} rows x {} columns, redrawn 10 times a second), {} ticks in {:.1f} s\n", sessions,
               rows, columns, tick_ms.size(), wall_seconds);
    fmt::print("tick: first {:.3f} ms, median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", first_ms, at(0.5), at(0.99),
               tick_ms.back());
    fmt::print("tick CPU: first {:.3f} ms, max {:.3f} ms\n", first_cpu_ms, tick_cpu_ms.back());
    fmt::print("engine thread CPU: {:.3f} s = {:.2f}% of one core\n", cpu_seconds, 100.0 * cpu_seconds / wall_seconds);
    fmt::print("published snapshots: {}\n", published.size());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
