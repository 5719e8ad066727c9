// Slot arithmetic: the next slot of each cadence in local time, the active-hours window, the
// missed-slot count, the time-zone offset and the interval floor.
#include "heartbeat/heartbeat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

using namespace tbk;
using namespace tbk::heartbeat;

namespace {

// 1 January 2024, 00:00 UTC, a Monday.
constexpr std::int64_t monday = 1'704'067'200'000;

/// UTC time `days` after that Monday, at `hour`:`minute`.
constexpr std::int64_t at(std::int64_t days, std::int64_t hour, std::int64_t minute = 0)
{
    return monday + days * day_ms + hour * hour_ms + minute * minute_ms;
}

Cadence daily(std::vector<TimeOfDay> times)
{
    return DailyAt{std::move(times)};
}

Cadence weekly(std::vector<std::uint8_t> days, std::vector<TimeOfDay> times)
{
    return WeeklyAt{std::move(days), std::move(times)};
}

Cadence every(std::int64_t ms)
{
    return Every{ms};
}

struct NextCase {
    std::string_view name;
    Cadence cadence;
    std::int64_t base;
    std::optional<ActiveHours> window;
    std::int64_t floor;
    std::int64_t offset;
    std::int64_t expected;
};

class NextRunAt : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextRunAt, PlacesTheNextSlot)
{
    const auto& c = GetParam();
    EXPECT_EQ(next_run_at(c.cadence, c.base, c.window, c.floor, c.offset), c.expected);
}

constexpr std::int64_t no_floor = 1;
constexpr std::int64_t utc = 0;
const std::optional<ActiveHours> no_window;
constexpr ActiveHours office{9, 17};
constexpr ActiveHours night{22, 6};

INSTANTIATE_TEST_SUITE_P(
    Cases, NextRunAt,
    ::testing::ValuesIn(std::vector<NextCase>{
        // Daily: the earliest listed time strictly after the base, in local time.
        {"DailyAtTheListedTimeGoesToNextDay", daily({{9, 0}}), at(0, 9), no_window, no_floor, utc, at(1, 9)},
        {"DailyJustBeforeTheListedTime", daily({{9, 0}}), at(0, 9) - 1, no_window, no_floor, utc, at(0, 9)},
        {"DailyEarliestOfUnorderedTimesAtNoon", daily({{18, 0}, {7, 30}}), at(0, 12), no_window, no_floor, utc,
         at(0, 18)},
        {"DailyEarliestOfUnorderedTimesInEvening", daily({{18, 0}, {7, 30}}), at(0, 20), no_window, no_floor, utc,
         at(1, 7, 30)},
        {"DailyPositiveOffset", daily({{9, 0}}), at(0, 0), no_window, no_floor, 120 * minute_ms, at(0, 7)},
        {"DailyNegativeOffsetStillPreviousLocalDay", daily({{9, 0}}), at(0, 2), no_window, no_floor, -300 * minute_ms,
         at(0, 14)},
        {"DailyBeforeEpochRoundsDayDown", daily({{23, 30}}), -hour_ms, no_window, no_floor, utc, -30 * minute_ms},
        {"DailyWithoutTimesWaitsOneDay", daily({}), at(0, 10, 7), no_window, no_floor, utc, at(1, 10, 7)},
        {"DailyIgnoresTheFloor", daily({{9, 0}}), at(0, 8, 59), no_window, day_ms, utc, at(0, 9)},
        // Weekly: today and the seven following days.
        {"WeeklyMondayAfterTheTime", weekly({0}, {{9, 0}}), at(0, 10), no_window, no_floor, utc, at(7, 9)},
        {"WeeklyMondayBeforeTheTime", weekly({0}, {{9, 0}}), at(0, 8), no_window, no_floor, utc, at(0, 9)},
        {"WeeklyMondayAtTheTime", weekly({0}, {{9, 0}}), at(0, 9), no_window, no_floor, utc, at(7, 9)},
        {"WeeklyLaterThisWeek", weekly({4}, {{9, 0}}), at(0, 10), no_window, no_floor, utc, at(4, 9)},
        {"WeeklyEarliestOfSeveralDays", weekly({6, 2}, {{8, 0}}), at(0, 10), no_window, no_floor, utc, at(2, 8)},
        {"WeeklySundayToMonday", weekly({0}, {{9, 0}}), at(6, 12), no_window, no_floor, utc, at(7, 9)},
        // Sunday 23:00 UTC is already Monday 01:00 at +2 h: this Monday's 00:30 has passed.
        {"WeeklyWeekdayOfLocalDay", weekly({0}, {{0, 30}}), at(6, 23), no_window, no_floor, 120 * minute_ms,
         at(13, 22, 30)},
        {"WeeklyOnlyDaysAboveSix", weekly({7, 9}, {{9, 0}}), at(0, 10), no_window, no_floor, utc, at(7, 10)},
        {"WeeklyWithoutTimes", weekly({0, 1}, {}), at(0, 10), no_window, no_floor, utc, at(7, 10)},
        // Every: from the base, never sooner than the floor.
        {"EveryRaisedToTheFloor", every(60'000), at(0, 10), no_window, 300'000, utc, at(0, 10, 5)},
        {"EveryAboveTheFloor", every(hour_ms), at(0, 10, 1), no_window, 300'000, utc, at(0, 11, 1)},
        // Windows.
        {"WindowKeepsACandidateInside", every(59 * minute_ms), at(0, 16), office, no_floor, utc, at(0, 16, 59)},
        {"WindowMovesItsEndToNextOpening", every(hour_ms), at(0, 16), office, no_floor, utc, at(1, 9)},
        {"WindowMovesEarlyCandidateToOpening", every(15 * minute_ms), at(0, 8), office, no_floor, utc, at(0, 9)},
        {"WrappingWindowKeepsLateEvening", every(30 * minute_ms), at(0, 23), night, no_floor, utc, at(0, 23, 30)},
        {"WrappingWindowKeepsEarlyMorning", every(minute_ms), at(0, 5, 58), night, no_floor, utc, at(0, 5, 59)},
        {"WrappingWindowMovesNoonToEvening", every(hour_ms), at(0, 11), night, no_floor, utc, at(0, 22)},
        {"EqualBoundsAreNoWindow", every(hour_ms), at(0, 2), ActiveHours{8, 8}, no_floor, utc, at(0, 3)},
        {"DailyBeforeWindowGoesToOpening", daily({{7, 0}}), at(0, 6), office, no_floor, utc, at(0, 9)},
        {"WindowInLocalTime", every(hour_ms), at(0, 5), office, no_floor, 120 * minute_ms, at(0, 7)},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct MissedCase {
    std::string_view name;
    Cadence cadence;
    std::int64_t next_run_at;
    std::int64_t now;
    std::int64_t floor;
    std::uint32_t expected;
};

class MissedSlotCount : public ::testing::TestWithParam<MissedCase> {};

TEST_P(MissedSlotCount, CountsSlotsThatFellWhileAway)
{
    const auto& c = GetParam();
    EXPECT_EQ(missed_slot_count(c.cadence, c.next_run_at, c.now, c.floor), c.expected);
}

constexpr std::int64_t missed_at = at(10, 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, MissedSlotCount,
    ::testing::ValuesIn(std::vector<MissedCase>{
        {"EveryHourTwoAndAHalfHoursAgo", every(hour_ms), missed_at - 5 * hour_ms / 2, missed_at, 300'000, 3},
        {"DailyTwoTimesThreeDaysAndAnHourAgo", daily({{9, 0}, {18, 0}}), missed_at - 3 * day_ms - hour_ms, missed_at, 300'000, 7},
        {"WeeklyCountsTimesNotDays", weekly({0, 1, 2, 3}, {{9, 0}, {18, 0}}), missed_at - 15 * day_ms, missed_at, 1, 5},
        {"DailyWithoutTimesCountsOnePerDay", daily({}), missed_at - 2 * day_ms - 5 * hour_ms, missed_at, 1, 3},
        {"EveryBelowTheFloorUsesTheFloor", every(60'000), missed_at - 10 * minute_ms, missed_at, 300'000, 3},
        {"LongAbsenceIsCapped", every(60'000), 1, missed_at, 1, 100'001},
        {"JustMissed", every(hour_ms), missed_at - 1, missed_at, 1, 1},
        {"NeverArmed", every(hour_ms), 0, missed_at, 1, 0},
        {"NegativeNextRun", every(hour_ms), -5, missed_at, 1, 0},
        {"DueExactlyNow", every(hour_ms), missed_at, missed_at, 1, 0},
        {"DueLater", every(hour_ms), missed_at + 1, missed_at, 1, 0},
    }),
    [](const auto& info) { return std::string(info.param.name); });

/// Sets or clears TBK_TZ_OFFSET_MIN for one scope and puts the previous value back.
class OffsetVariable {
public:
    explicit OffsetVariable(std::optional<std::string_view> value)
    {
        if (const char* previous = std::getenv(name)) m_previous = previous;
        if (value) ::setenv(name, std::string(*value).c_str(), 1);
        else ::unsetenv(name);
    }
    ~OffsetVariable()
    {
        if (m_previous) ::setenv(name, m_previous->c_str(), 1);
        else ::unsetenv(name);
    }
    OffsetVariable(const OffsetVariable&) = delete;
    OffsetVariable& operator=(const OffsetVariable&) = delete;

private:
    static constexpr const char* name = "TBK_TZ_OFFSET_MIN";
    std::optional<std::string> m_previous;
};

struct OffsetCase {
    std::string_view name;
    std::optional<std::string_view> variable;
    std::optional<std::int64_t> settings_minutes;
    std::int64_t expected;
};

class TzOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(TzOffset, PrefersAValidVariableThenSettings)
{
    const auto& c = GetParam();
    OffsetVariable variable(c.variable);
    EXPECT_EQ(tz_offset_ms(c.settings_minutes), c.expected);
}

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, TzOffset,
    ::testing::ValuesIn(std::vector<OffsetCase>{
        // A valid variable wins over the settings.
        {"NegativeVariable", "-300", 60, -18'000'000},
        {"PlusSignVariable", "+60", std::nullopt, 3'600'000},
        {"PlainVariable", "15", -60, 900'000},
        {"ZeroVariable", "0", 120, 0},
        {"LeadingZeros", "-007", 120, -420'000},
        // An invalid variable is ignored: the settings decide.
        {"EmptyVariable", "", 120, 7'200'000},
        {"LoneMinus", "-", 120, 7'200'000},
        {"LonePlus", "+", 120, 7'200'000},
        {"LeadingSpace", " 5", 120, 7'200'000},
        {"TrailingSpace", "5 ", 120, 7'200'000},
        {"Fraction", "1.5", 120, 7'200'000},
        {"TwoSigns", "+-5", 120, 7'200'000},
        {"Hexadecimal", "0x10", 120, 7'200'000},
        {"Letters", "UTC", 120, 7'200'000},
        {"BeyondSixtyFourBits", "9223372036854775808", 120, 7'200'000},
        {"TooLargeInMilliseconds", "153722867280912931", 120, 7'200'000},
        {"LowestInMinutes", "-9223372036854775808", 120, 7'200'000},
        {"InvalidVariableWithoutSettings", "abc", std::nullopt, 0},
        // No variable.
        {"SettingsOnly", std::nullopt, -90, -5'400'000},
        {"NothingSet", std::nullopt, std::nullopt, 0},
        {"SettingsTooLarge", std::nullopt, highest, 0},
        {"SettingsTooSmall", std::nullopt, lowest, 0},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntervalFloor, TakesTheLargerSettingAndAtLeastOne)
{
    struct Case {
        std::int64_t min_interval;
        std::uint64_t tick;
        std::int64_t expected;
    };
    for (const auto& c : std::vector<Case>{
             {300'000, 1'000, 300'000},
             {500, 2'000, 2'000},
             {2, 0, 2},
             {1, 1, 1},
             {0, 0, 1},
             {-5, 0, 1},
             {lowest, 0, 1},
             {0, std::numeric_limits<std::uint64_t>::max(), highest},
         }) {
        SCOPED_TRACE(fmt::format("min_interval={} tick={}", c.min_interval, c.tick));
        EXPECT_EQ(interval_floor(c.min_interval, c.tick), c.expected);
    }
}

} // namespace
