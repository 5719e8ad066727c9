// Benchmark of the back end's events reaching a listener of the page, through each transport:
//  - loopback: the page in Debian's headless Chromium, events read from the event stream;
//  - window:   the page in the WebKitGTK window, events evaluated into it on the GTK main loop
//              (needs a display: run the program under xvfb-run).
// The program is linked with a page of its own (ui/bench, built into ui/dist-bench) whose
// listener counts the events and bytes of each round through the page's real transport and
// reports them with a command once the round's end marker arrives. The time of a round runs
// from its first emission to that report. The first round warms up and is not counted.
// Usage: tallowdesk_transport_bench [loopback|window|both] [events per round] [rounds] [time limit s]
//        tallowdesk_transport_bench xterm [dom|webgl] [megabytes]   (xterm.js alone in the window)
// Exit status 1 when a round did not finish or lost events or bytes: ctest runs it small as a check
// that every event reaches the page's listener whole through both transports.
#include "core/events.hpp"
#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "shell/lib.hpp"
#include "ui_host/context.hpp"
#include "ui_host/loopback.hpp"
#include "ui_host/window.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::chrono::seconds time_limit{300};
using Clock = std::chrono::steady_clock;
constexpr std::size_t payload_bytes = 8 * 1024;

struct RoundResult {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

/// The rounds of one transport: emitted from a thread of their own, ended by the page's report.
class Rounds {
public:
    Rounds(tbk::EventHub& events, std::uint64_t events_per_round, int rounds)
        : m_events(events), m_per_round(events_per_round), m_rounds(rounds)
    {
    }

    ~Rounds()
    {
        if (m_emitter.joinable()) m_emitter.join();
    }

    /// Called when the round `finished` was reported; `on_all_done` runs once after the last one.
    std::function<void()> on_all_done;

    void page_ready()
    {
        std::lock_guard lock(m_mutex);
        if (m_started) return; // a reloaded page does not restart the rounds
        m_started = true;
        start_round_locked(1);
    }

    void round_done(int round, std::uint64_t events, std::uint64_t bytes)
    {
        std::unique_lock lock(m_mutex);
        if (round != m_round) return;
        m_results.push_back({events, bytes, std::chrono::duration<double>(Clock::now() - m_round_start).count()});
        if (round < m_rounds) {
            start_round_locked(round + 1);
            return;
        }
        m_done = true;
        lock.unlock();
        m_finished.notify_all();
        if (on_all_done) on_all_done();
    }

    /// Waits until every round was reported or `limit` passed; false on the time limit.
    bool wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_finished.wait_for(lock, limit, [&] { return m_done; });
    }

    std::vector<RoundResult> results()
    {
        std::lock_guard lock(m_mutex);
        return m_results;
    }

    std::uint64_t per_round() const { return m_per_round; }

private:
    void start_round_locked(int round)
    {
        m_round = round;
        if (m_emitter.joinable()) m_emitter.join();
        m_round_start = Clock::now();
        m_emitter = std::thread([this, round] {
            // Shaped as terminal output, which is what moves in bulk: each transport carries it
            // its own way (the loopback stream as raw bytes).
            const tbk::Json payload = {{"id", "bench"}, {"data", std::string(payload_bytes, 'x')}};
            for (std::uint64_t i = 0; i < m_per_round; ++i) m_events.emit("pty:data", payload);
            m_events.emit("bench:end", tbk::Json{{"round", round}});
        });
    }

    tbk::EventHub& m_events;
    const std::uint64_t m_per_round;
    const int m_rounds;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::thread m_emitter;
    Clock::time_point m_round_start;
    std::vector<RoundResult> m_results;
    int m_round = 0;
    bool m_started = false;
    bool m_done = false;
};

/// The benchmark's two commands, the page's only way to report.
void add_bench_commands(tbk::commands::Dispatcher& dispatcher, Rounds*& current)
{
    using tbk::commands::Args;
    using tbk::commands::Kind;
    dispatcher.add({"bench_page_ready", Kind::Sync, [&current](tbk::AppState&, const Args&) -> tbk::Result<tbk::Json> {
                        if (current) current->page_ready();
                        return tbk::Json(nullptr);
                    }});
    dispatcher.add({"bench_round_done", Kind::Sync, [&current](tbk::AppState&, const Args& args) -> tbk::Result<tbk::Json> {
                        const int round = TRY(args.required<int>("round"));
                        const auto events = TRY(args.required<std::uint64_t>("events"));
                        const auto bytes = TRY(args.required<std::uint64_t>("bytes"));
                        if (current) current->round_done(round, events, bytes);
                        return tbk::Json(nullptr);
                    }});
}

/// Prints the measured rounds; false when a round is missing, lost events or lost bytes.
bool report(const char* transport, Rounds& rounds, int round_count)
{
    const auto results = rounds.results();
    if (results.size() < 2) {
        std::printf("%-8s  no measured round finished\n", transport);
        return false;
    }
    std::vector<double> rates;
    std::uint64_t lost = 0;
    std::uint64_t damaged = 0; ///< Rounds whose events did not bring all their bytes.
    for (std::size_t i = 1; i < results.size(); ++i) {
        rates.push_back(static_cast<double>(results[i].events) / results[i].seconds);
        lost += rounds.per_round() - std::min(rounds.per_round(), results[i].events);
        if (results[i].bytes != results[i].events * payload_bytes) ++damaged;
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    std::printf("%-8s  %zu rounds of %llu events of %zu bytes: median %.0f events/s, %.1f MB/s "
                "(slowest round %.0f, fastest %.0f events/s); events not delivered: %llu; rounds with bytes "
                "missing: %llu\n",
                transport, rates.size(), static_cast<unsigned long long>(rounds.per_round()), payload_bytes, median,
                median * static_cast<double>(payload_bytes) / 1e6, rates.front(), rates.back(),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(damaged));
    return lost == 0 && damaged == 0 && results.size() == static_cast<std::size_t>(round_count);
}

pid_t start_chromium(const std::string& address, const std::filesystem::path& profile)
{
    const char* chromium = std::getenv("TBK_CHROMIUM");
    const std::string program = chromium ? chromium : "/usr/bin/chromium";
    const std::string profile_arg = "--user-data-dir=" + profile.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
        }
        ::execl(program.c_str(), "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-quic", profile_arg.c_str(), address.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool run_loopback(tbk::Application& app, Rounds*& current, std::uint64_t per_round, int round_count,
                  const std::filesystem::path& scratch)
{
    Rounds rounds(app.state().events, per_round, round_count);
    tbk::SerialLoop main_loop;
    auto server = tbk::ui_host::LoopbackServer::start(app.dispatcher(), app.state().events, main_loop);
    if (!server) {
        std::fprintf(stderr, "loopback: %s\n", server.error().text.c_str());
        return false;
    }
    current = &rounds;
    std::thread loop([&main_loop] { main_loop.run(); });
    const pid_t browser = start_chromium((*server)->address(), scratch / "chromium");
    if (!rounds.wait(time_limit)) std::fprintf(stderr, "loopback: the page did not finish in time\n");
    ::kill(-browser, SIGKILL);
    ::waitpid(browser, nullptr, 0);
    main_loop.stop();
    loop.join();
    (*server)->stop();
    current = nullptr;
    return report("loopback", rounds, round_count);
}

bool run_window(tbk::Application& app, Rounds*& current, std::uint64_t per_round, int round_count)
{
    if (!tbk::ui_host::open_display()) {
        std::printf("window    skipped: no display (run under xvfb-run)\n");
        return true;
    }
    Rounds rounds(app.state().events, per_round, round_count);
    tbk::ui_host::GtkMainLoop main_loop;
    rounds.on_all_done = [&main_loop] { main_loop.post([] { gtk_main_quit(); }); };
    current = &rounds;
    std::thread watchdog([&] {
        if (rounds.wait(time_limit)) return;
        std::fprintf(stderr, "window: the page did not finish in time\n");
        main_loop.post([] { gtk_main_quit(); });
    });
    const auto context = tbk::ui_host::generated_context();
    tbk::ui_host::run_window(context, app.dispatcher(), app.state().events, main_loop);
    watchdog.join();
    current = nullptr;
    return report("window", rounds, round_count);
}

/// xterm.js alone in the window (the benchmark page xterm-alone.html): the seconds the page
/// reported for `lines` lines of 100 characters drawn by `renderer`.
bool run_xterm_window(tbk::Application& app, const std::string& renderer, std::uint64_t lines)
{
    if (!tbk::ui_host::open_display()) {
        std::printf("xterm     skipped: no display (run under xvfb-run)\n");
        return true;
    }
    tbk::ui_host::GtkMainLoop main_loop;
    std::optional<tbk::Json> result;
    app.dispatcher().add({"bench_xterm_done", tbk::commands::Kind::Sync,
                          [&](tbk::AppState&, const tbk::commands::Args& args) -> tbk::Result<tbk::Json> {
                              const double seconds = TRY(args.required<double>("seconds"));
                              const auto drawn = TRY(args.required<std::string>("renderer"));
                              result = tbk::Json{{"seconds", seconds}, {"renderer", drawn}};
                              main_loop.post([] { gtk_main_quit(); });
                              return tbk::Json(nullptr);
                          }});
    std::thread watchdog([&] {
        std::this_thread::sleep_for(time_limit);
        main_loop.post([] { gtk_main_quit(); });
    });
    watchdog.detach();
    auto context = tbk::ui_host::generated_context();
    context.main_window.url =
        fmt::format("tbk://app/xterm-alone.html?renderer={}&lines={}&width=1100&height=640", renderer, lines);
    tbk::ui_host::run_window(context, app.dispatcher(), app.state().events, main_loop);
    if (!result || !result->contains("seconds")) {
        std::printf("xterm     %s: the page did not finish\n", renderer.c_str());
        return false;
    }
    const double seconds = (*result)["seconds"].get<double>();
    const double megabytes = static_cast<double>(lines) * 100 / 1e6;
    std::printf("xterm     xterm.js alone in the window, asked for %s, drew with %s: %.0f MB in %.2f s = %.1f MB/s\n",
                renderer.c_str(), (*result)["renderer"].get<std::string>().c_str(), megabytes, seconds,
                megabytes / seconds);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "both";
    if (mode == "xterm") {
        // tallowdesk_transport_bench xterm [dom|webgl] [megabytes]
        const std::string renderer = argc > 2 ? argv[2] : "dom";
        const std::uint64_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
        char scratch_template[] = "/tmp/tbk-xterm-bench-XXXXXX";
        if (!::mkdtemp(scratch_template)) return 1;
        ::setenv("XDG_CONFIG_HOME", scratch_template, 1);
        ::setenv("HOME", scratch_template, 1);
        auto app = tbk::setup();
        const bool finished = run_xterm_window(*app, renderer, megabytes * 10000);
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(scratch_template, ignored);
        return finished ? 0 : 1;
    }
    const std::uint64_t per_round = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const int round_count = argc > 3 ? std::atoi(argv[3]) : 6;
    if (argc > 4) time_limit = std::chrono::seconds(std::max(1, std::atoi(argv[4])));
    if ((mode != "loopback" && mode != "window" && mode != "both") || per_round == 0 || round_count < 2) {
        std::fputs("usage: tallowdesk_transport_bench [loopback|window|both] [events per round] [rounds >= 2] [time limit s]\n",
                   stderr);
        return 2;
    }

    // A data root and HOME of the benchmark's own: nothing of the user's is read or written.
    char scratch_template[] = "/tmp/tbk-transport-bench-XXXXXX";
    if (!::mkdtemp(scratch_template)) return 1;
    const std::filesystem::path scratch = scratch_template;
    ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);
    ::setenv("HOME", scratch.c_str(), 1);

    Rounds* current = nullptr;
    auto app = tbk::setup();
    add_bench_commands(app->dispatcher(), current);
    bool delivered = true;
    if (mode != "window") delivered = run_loopback(*app, current, per_round, round_count, scratch) && delivered;
    if (mode != "loopback") delivered = run_window(*app, current, per_round, round_count) && delivered;
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return delivered ? 0 : 1;
}
