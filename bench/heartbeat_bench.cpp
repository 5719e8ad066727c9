// Benchmark of the heartbeat stage (not a test; it prints numbers): one stage over 1,000
// schedules (half due, so that turns fire and are decided every pass) and 1,000 finished turns
// whose report or acknowledgement files are on disk, reported per pass in wall and processor
// time. Each round starts from the same stores and files. The stage runs with a host that only
// counts what it is asked, so the numbers are the stage's own (decisions, file checks, saves).
// Usage: tallowdesk_heartbeat_bench [rounds, default 20]
#include "heartbeat/stage.hpp"
#include "heartbeat/turns.hpp"
#include "heartbeat/units.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

using namespace tbk;
using namespace tbk::heartbeat;

namespace {

double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class CountingHost final : public StageHost {
public:
    std::string locale() override { return "en"; }
    void close_session(const std::string&) override { ++calls; }
    void audit_fire(std::int64_t, const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        ++calls;
    }
    void enqueue_telemetry(std::string_view, const Json&) override { ++calls; }
    std::string short_hash(std::string_view) override { return "000000000000"; }
    void feed_memory(const std::string&, const std::string&, const std::string&, const std::string&) override { ++calls; }
    void emit(std::string_view) override { ++calls; }
    std::uint64_t calls = 0;
};

constexpr std::int64_t midnight = 1'704'067'200'000;

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::random_device random;
    const auto root = std::filesystem::temp_directory_path() / fmt::format("tbk-hb-bench-{}", random());
    const auto project = root / "project";
    const auto data = root / "data";
    std::filesystem::create_directories(project);

    std::vector<Schedule> schedules;
    std::vector<spool::Campaign> finished;
    for (int index = 0; index < 1000; ++index) {
        Schedule schedule;
        schedule.id = fmt::format("hb{}", index + 1);
        schedule.label = fmt::format("Task {}", index);
        schedule.project = project.string();
        schedule.provider = "claude";
        schedule.cadence = Every{3'600'000};
        schedule.scratch = "- check";
        schedule.output_dir = ".tbk/heartbeat";
        schedule.git_guard = true;
        schedule.feed_memory = index % 4 == 0;
        schedule.day_key = midnight / day_ms;
        schedule.next_run_at = index % 2 == 0 ? midnight : midnight + day_ms;
        schedule.max_turns_per_day = 0;
        schedules.push_back(schedule);

        auto turn = build_turn_campaign(schedule, midnight - 1000 - index, "en");
        turn.status = spool::CampaignStatus::Done;
        const spool::Unit unit{std::to_string(midnight - 1000 - index), std::nullopt, std::nullopt};
        (void)spool::ensure_output_dirs(turn);
        if (index % 2 == 0) std::ofstream(spool::unit_output_path(turn, unit)) << "Report of turn " << index << "\n";
        else std::ofstream(*spool::unit_ack_path(turn, unit));
        finished.push_back(std::move(turn));
    }

    StageSettings settings;
    settings.max_sessions_global = 1000;
    double wall_total = 0;
    double cpu_total = 0;
    double wall_best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        Guarded<std::vector<Schedule>> store(schedules);
        spool::Spool spool;
        spool.campaigns.replace(finished);
        CountingHost host;
        const ManualClock clock(midnight);
        StageStores stores{store, spool, data};
        const auto wall_start = std::chrono::steady_clock::now();
        const auto cpu_start = thread_cpu_ms();
        run_heartbeat_stage(stores, host, settings, midnight, clock);
        const double cpu = thread_cpu_ms() - cpu_start;
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
        wall_total += wall;
        cpu_total += cpu;
        wall_best = std::min(wall_best, wall);
        if (round == 0)
            fmt::print("first pass: {} turns left in the spool, {} host calls\n", spool.campaigns.copy().size(), host.calls);
    }
    fmt::print("heartbeat stage, 1,000 schedules (500 due) and 1,000 finished turns, {} rounds:\n", rounds);
    fmt::print("  per pass: {:.2f} ms wall (best {:.2f} ms), {:.2f} ms processor\n", wall_total / rounds, wall_best,
               cpu_total / rounds);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
