// Start-up re-arm of the schedules: every schedule moves to its next slot after now, records the
// slots it missed without running them, and the store is saved; the missed total is reported.
#include "heartbeat/hb_library.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/store_files.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::heartbeat;
using namespace tbk::store_files;

namespace {

// Thursday 11 January 2024, 12:00 UTC.
constexpr std::int64_t now = 1'704'974'400'000;
constexpr std::int64_t floor_ms = 300'000;

Schedule schedule(std::string id, Cadence cadence, std::int64_t next_run)
{
    Schedule item;
    item.id = std::move(id);
    item.label = "Task";
    item.project = "/p";
    item.provider = "claude";
    item.cadence = std::move(cadence);
    item.output_dir = ".tbk/heartbeat";
    item.next_run_at = next_run;
    item.last_decision = "running";
    item.missed_slots = 9;
    item.runs_today = 2;
    item.last_run_at = next_run - 1;
    return item;
}

std::string missed_line(std::uint32_t total)
{
    return fmt::format("[heartbeat] {} créneau(x) manqué(s) au boot — NON rejoués (protection quota)\n", total);
}

TEST(Rearm, MovesEveryScheduleAndCountsMissedSlots)
{
    const std::int64_t offset = 60 * minute_ms;
    auto paused = schedule("hb2", DailyAt{{{9, 0}, {18, 0}}}, now - 3 * day_ms - hour_ms);
    paused.status = ScheduleStatus::Paused;
    auto windowed = schedule("hb4", Every{hour_ms}, now + day_ms);
    windowed.active_hours = ActiveHours{20, 22};
    const std::vector<Schedule> before{
        schedule("hb1", Every{hour_ms}, now - 5 * hour_ms / 2),
        paused,
        schedule("hb3", Every{60'000}, 0),
        windowed,
    };
    struct Expected {
        std::uint32_t missed;
        std::int64_t next_run;
    };
    const std::vector<Expected> expected{
        {3, now + hour_ms},
        // 13:00 local (+1 h): the next listed time is 18:00 local, 17:00 UTC.
        {7, now + 5 * hour_ms},
        // Never armed: nothing missed; the interval is raised to the floor.
        {0, now + floor_ms},
        // Due later: nothing missed; 13:00 UTC is 14:00 local, outside [20, 22): 20:00 local, 19:00 UTC.
        {0, now + 7 * hour_ms},
    };
    Guarded<std::vector<Schedule>> store(before);
    TempRoot root;

    ::testing::internal::CaptureStderr();
    rearm_schedules(store, root.path(), now, floor_ms, offset);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), missed_line(10));

    const auto after = store.copy();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t index = 0; index < after.size(); ++index) {
        SCOPED_TRACE(before[index].id);
        auto wanted = before[index];
        wanted.missed_slots = expected[index].missed;
        wanted.next_run_at = expected[index].next_run;
        wanted.last_decision = "idle";
        EXPECT_EQ(encode(after[index]), encode(wanted));
    }
    EXPECT_EQ(load_schedules(root.path()), after);
}

TEST(Rearm, CountsAtMostOneHundredThousandAndOnePerSchedule)
{
    Guarded<std::vector<Schedule>> store(std::vector<Schedule>{
        schedule("hb1", Every{60'000}, 1),
        schedule("hb2", DailyAt{{{9, 0}}}, 1),
    });
    TempRoot root;

    ::testing::internal::CaptureStderr();
    rearm_schedules(store, root.path(), now, 1, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), missed_line(100'001 + 19'733 + 1));

    const auto after = store.copy();
    EXPECT_EQ(after[0].missed_slots, 100'001u);
    // 19,733 whole days from 1 ms after the epoch to 11 January 2024 noon, one time a day.
    EXPECT_EQ(after[1].missed_slots, 19'734u);
}

TEST(Rearm, SavesSilentlyWhenNothingWasMissed)
{
    Guarded<std::vector<Schedule>> store(std::vector<Schedule>{schedule("hb1", Every{hour_ms}, now + 1)});
    TempRoot root;

    ::testing::internal::CaptureStderr();
    rearm_schedules(store, root.path(), now, floor_ms, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto after = store.copy();
    EXPECT_EQ(after[0].missed_slots, 0u);
    EXPECT_EQ(after[0].last_decision, "idle");
    EXPECT_EQ(load_schedules(root.path()), after);
}

TEST(Rearm, WritesNothingForAnEmptyStore)
{
    Guarded<std::vector<Schedule>> store;
    TempRoot root;

    ::testing::internal::CaptureStderr();
    rearm_schedules(store, root.path(), now, floor_ms, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(store.copy().empty());
    EXPECT_TRUE(entry_names(root.path()).empty());
}

TEST(FindSchedule, MatchesTheIdExactlyAndTakesTheFirst)
{
    auto first = schedule("hb1", Every{hour_ms}, 1);
    auto second = schedule("hb1", Every{hour_ms}, 2);
    const Guarded<std::vector<Schedule>> store(
        std::vector<Schedule>{schedule("hb0", Every{hour_ms}, 0), first, second});

    const auto found = find_schedule(store, "hb1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, first);
    EXPECT_FALSE(find_schedule(store, "HB1").has_value());
    EXPECT_FALSE(find_schedule(store, "hb").has_value());
}

} // namespace
