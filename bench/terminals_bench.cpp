// Benchmarks of the terminal sessions (not tests; they print numbers):
//  - feed: the screen model's feed rate in MB/s on an agent-like stream (Ink redraws with
//    cursor-up and erase-line, colours, box drawing, wide characters), on a 120 x 40 screen;
//  - lines: the cost of screen::lines for a full 120 x 40 screen;
//  - cat: end-to-end throughput of `cat` of a large file through a session to an event sink
//    that counts the bytes, beside the same `cat` into /dev/null as the limit.
// Usage: tallowdesk_terminals_bench [megabytes_for_cat]
#include "core/process.hpp"
#include "terminals/screen.hpp"
#include "terminals/sessions.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

using namespace tbk;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// About what an Ink interface prints while an agent works: a frame of a few lines redrawn in
/// place, with colours, box drawing and some wide characters, then a line of finished output.
std::string agent_stream(std::size_t frames)
{
    std::string stream;
    std::mt19937 random(7);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        if (frame > 0) stream += "\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[G";
        stream += fmt::format("\x1b[38;5;208m✻\x1b[39m Thinking… \x1b[2m({}s · esc to interrupt)\x1b[22m\r\n", frame % 97);
        stream += "╭──────────────────────────────────────────────────────────────╮\r\n";
        stream += fmt::format("│ > 修正 the failing test in src/module_{}.cpp                    │\r\n", random() % 1000);
        stream += "╰──────────────────────────────────────────────────────────────╯\r\n";
        if (frame % 8 == 7) {
            stream += "\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[G";
            stream += fmt::format("\x1b[32m●\x1b[0m Read {} lines from src/module_{}.cpp and updated the assertion "
                                  "so that it compares the whole list\r\n\r\n\r\n\r\n",
                                  random() % 500, random() % 1000);
        }
    }
    return stream;
}

void bench_feed()
{
    const auto stream = agent_stream(20000);
    screen::Store store;
    store.register_session("s", "claude", "/p", 40, 120);
    const auto start = Clock::now();
    constexpr std::size_t chunk = 8192;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk)
        store.feed("s", std::string_view(stream).substr(offset, chunk));
    const double elapsed = seconds_since(start);
    fmt::print("feed: {:.1f} MB in {:.3f} s = {:.1f} MB/s (120 x 40, 8 KiB chunks)\n", stream.size() / 1e6, elapsed,
               stream.size() / 1e6 / elapsed);
}

void bench_lines()
{
    screen::Store store;
    store.register_session("s", "claude", "/p", 40, 120);
    std::string fill;
    for (int row = 0; row < 40; ++row) {
        fill += fmt::format("{:03} ", row);
        for (int column = 4; column < 120; ++column) fill.push_back(static_cast<char>('a' + (row + column) % 26));
        if (row < 39) fill += "\r\n";
    }
    store.feed("s", fill);
    constexpr int calls = 20000;
    std::size_t total = 0;
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) total += store.lines("s").size();
    const double elapsed = seconds_since(start);
    fmt::print("lines: {:.2f} us per call on a full 120 x 40 screen ({} lines)\n", elapsed / calls * 1e6, total / calls);
}

/// Counts "pty:data" bytes and waits for "pty:exit".
class CountingHost final : public terminals::Host {
public:
    void emit(std::string_view name, Json payload) override
    {
        if (name == "pty:data") {
            bytes += payload["data"].get_ref<const std::string&>().size();
            return;
        }
        std::lock_guard lock(m_mutex);
        m_exited = true;
        m_changed.notify_all();
    }
    std::filesystem::path data_root() const override { return "/tmp"; }
    bool kill_switch() const override { return false; }
    bool auto_distill_on_close() const override { return false; }
    void start_memory_capture(const terminals::MemoryCapture&) override {}
    void wait_for_exit()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_exited; });
    }

    std::atomic<std::size_t> bytes = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_exited = false;
};

void bench_cat(std::size_t megabytes)
{
    const auto file = std::filesystem::temp_directory_path() / fmt::format("tbk-bench-{}.txt", ::getpid());
    {
        std::ofstream out(file, std::ios::binary);
        std::string line;
        for (int column = 0; column < 99; ++column) line.push_back(static_cast<char>('!' + column % 90));
        line.push_back('\n');
        for (std::size_t written = 0; written < megabytes * 1000000; written += line.size()) out << line;
    }
    const double size_mb = std::filesystem::file_size(file) / 1e6;

    ProcessSpec limit;
    limit.argv = {"sh", "-c", "cat \"$1\" > /dev/null", "sh", file.string()};
    auto start = Clock::now();
    (void)run_process(limit);
    const double limit_seconds = seconds_since(start);

    CountingHost host;
    {
        terminals::Terminals sessions(host, std::make_shared<screen::Store>(), std::make_shared<mission::Registry>(),
                                      std::make_shared<queue::DecisionQueue>());
        start = Clock::now();
        const auto started = sessions.start_shell("cat", {{"cat", file.string()}, std::nullopt, {}}, {40, 120});
        if (!started) {
            fmt::print(stderr, "cat: {}\n", started.error().text);
            return;
        }
        host.wait_for_exit();
    }
    const double session_seconds = seconds_since(start);
    std::filesystem::remove(file);
    fmt::print("cat: {:.0f} MB through a session to the event sink in {:.2f} s = {:.0f} MB/s ({:.0f} MB of text "
               "after the terminal's line endings)\n",
               size_mb, session_seconds, size_mb / session_seconds, host.bytes.load() / 1e6);
    fmt::print("cat: the same file into /dev/null in {:.3f} s = {:.0f} MB/s (the limit)\n", limit_seconds,
               size_mb / limit_seconds);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    bench_feed();
    bench_lines();
    bench_cat(megabytes);
    return 0;
}
