// Usage-limit notices on hand-written screens: the phrases, the lines that never count, the
// window, and the reset time read "in" a duration or "at" a clock time (UTC).
#include "mission/rate_limit.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::rate_limit;
using Lines = std::vector<std::string>;

namespace {

constexpr std::int64_t a_day_ms = 86'400'000;
constexpr std::int64_t an_hour_ms = 3'600'000;
constexpr std::int64_t a_minute_ms = 60'000;
/// 2026-03-10 00:00:00 UTC.
constexpr std::int64_t reset_midnight = 1'773'100'800'000;

struct HitCase {
    std::string name;
    Lines lines;
    std::int64_t now;
    std::optional<std::string> phrase; ///< Nothing: no notice.
    std::optional<std::int64_t> reset_at;
};

void PrintTo(const HitCase& item, std::ostream* out) { *out << item.name; }

class UsageLimit : public ::testing::TestWithParam<HitCase> {};

Lines with_filler(Lines lines, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) lines.push_back("working on it " + std::to_string(index));
    return lines;
}

const std::int64_t ten = reset_midnight + 10 * an_hour_ms;

} // namespace

TEST_P(UsageLimit, FindsTheNoticeAndItsReset)
{
    const auto& c = GetParam();
    const auto hit = detect_usage_limit(c.lines, c.now);
    if (!c.phrase) {
        EXPECT_FALSE(hit.has_value());
        return;
    }
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->phrase, *c.phrase);
    EXPECT_EQ(hit->reset_at, c.reset_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageLimit, ::testing::ValuesIn(std::vector<HitCase>{
    // Phrases.
    {"ReachedYourUsageLimit", {"You've REACHED your usage limit."}, ten, "reached your usage limit", std::nullopt},
    {"FirstPhraseInTableOrder", {"usage limit reached: you reached your usage limit"}, ten, "usage limit reached", std::nullopt},
    {"WordAndRetry", {"Quota hit, try again later"}, ten, "try again later", std::nullopt},
    {"RetryWithoutLimitWord", {"Network error, try again in 5 minutes"}, ten, std::nullopt, std::nullopt},
    {"LimitWordWithoutRetry", {"The limit is 5 files"}, ten, std::nullopt, std::nullopt},
    {"InsufficientQuota", {"error: insufficient_quota"}, ten, "insufficient_quota", std::nullopt},
    // Lines that never count, neither for the notice nor for the reset.
    {"LinkLine", {"Usage limit reached, see https://example.com"}, ten, std::nullopt, std::nullopt},
    {"PercentLeftLine", {"rate limit reached · 0% left"}, ten, std::nullopt, std::nullopt},
    {"LinkLineHoldsNoReset", {"Usage limit reached", "details at 14:30 on http://x"}, ten, "usage limit reached", std::nullopt},
    // The window: the last 16 lines.
    {"NoticeAboveTheWindow", with_filler({"Usage limit reached"}, 16), ten, std::nullopt, std::nullopt},
    {"NoticeAtTheWindowTop", with_filler({"Usage limit reached"}, 15), ten, "usage limit reached", std::nullopt},
    // A message the agent wrapped itself: its continuation lines are part of it.
    {"RetryPhraseSplitByTheAgent", {"API Error: your key has exceeded its rate limit. Please try", "  again later."}, ten,
     "try again later", std::nullopt},
    {"UnindentedNextLineIsAnotherMessage", {"Your key has exceeded its rate limit. Please try", "again later."}, ten,
     std::nullopt, std::nullopt},
    // Relative resets.
    {"HoursAndMinutes", {"Usage limit reached, resets in 2 hours 15 minutes"}, ten, "usage limit reached",
     ten + 2 * an_hour_ms + 15 * a_minute_ms},
    {"MinutesShort", {"Quota used up, try again in 45m"}, ten, "try again in", ten + 45 * a_minute_ms},
    {"LettersAndSpaces", {"Limit resets in 2h 30 m"}, ten, "limit resets", ten + 2 * an_hour_ms + 30 * a_minute_ms},
    {"UnitMustEndTheWord", {"Limit resets in 3 hoursx 5 minsy"}, ten, "limit resets", std::nullopt},
    {"AmountOnAnotherLine", {"Usage limit reached.", "Back in 3 hours"}, ten, "usage limit reached", ten + 3 * an_hour_ms},
    {"ZeroFallsThroughToAt", {"Usage limit reached in 0 minutes, at 14:30"}, ten, "usage limit reached", reset_midnight + 14 * an_hour_ms + 30 * a_minute_ms},
    {"NoAmountFallsThroughToAt", {"Usage limit reached in a while, at 11:05"}, ten, "usage limit reached", reset_midnight + 11 * an_hour_ms + 5 * a_minute_ms},
    // Clock resets, UTC, today or tomorrow.
    {"AtLaterToday", {"Usage limit reached, resets at 14:30"}, ten, "usage limit reached", reset_midnight + 14 * an_hour_ms + 30 * a_minute_ms},
    {"AtPassedIsTomorrow", {"Usage limit reached, resets at 14:30"}, reset_midnight + 15 * an_hour_ms, "usage limit reached",
     reset_midnight + a_day_ms + 14 * an_hour_ms + 30 * a_minute_ms},
    {"AtNowExactlyIsTomorrow", {"Usage limit reached, resets at 14:30"}, reset_midnight + 14 * an_hour_ms + 30 * a_minute_ms,
     "usage limit reached", reset_midnight + a_day_ms + 14 * an_hour_ms + 30 * a_minute_ms},
    {"OutOfRangeSkipped", {"Usage limit reached at 25:00 or 3:15"}, ten, "usage limit reached", reset_midnight + a_day_ms + 3 * an_hour_ms + 15 * a_minute_ms},
    {"NoMinutes", {"Usage limit reached at 7: soon"}, ten, "usage limit reached", std::nullopt},
    {"HourWithoutColon", {"Usage limit reached at 7pm"}, ten, "usage limit reached", std::nullopt},
    {"DigitRunTooLong", {"Usage limit reached at 99999999999999999999:10"}, ten, "usage limit reached", std::nullopt},
    // The real program's twelve-hour clock.
    {"TwelveHourMorning", {"Usage limit reached · continuing at 1:54am"}, ten, "usage limit reached", reset_midnight + a_day_ms + an_hour_ms + 54 * a_minute_ms},
    {"TwelveHourAfternoon", {"Usage limit reached · continuing at 1:54pm"}, ten, "usage limit reached", reset_midnight + 13 * an_hour_ms + 54 * a_minute_ms},
    {"MidnightIsTwelveAm", {"Usage limit reached at 12:05am"}, ten, "usage limit reached", reset_midnight + a_day_ms + 5 * a_minute_ms},
    {"NoonIsTwelvePm", {"Usage limit reached at 12:05 pm"}, ten, "usage limit reached", reset_midnight + 12 * an_hour_ms + 5 * a_minute_ms},
    {"ThirteenAmIsNoTime", {"Usage limit reached at 13:05am"}, ten, "usage limit reached", std::nullopt},
    {"Empty", {}, ten, std::nullopt, std::nullopt},
}), [](const auto& info) { return info.param.name; });

TEST(UsageLimit, ExcerptIsTheLowerCasedLineCutAt160Characters)
{
    const std::string tail(200, 'x');
    const auto hit = detect_usage_limit({"Usage Limit Reached " + tail}, 0);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->excerpt, "usage limit reached " + std::string(140, 'x'));
}

TEST(UsageLimit, AnyScreenContentIsSafe)
{
    Lines huge(10000, std::string(300, 'y'));
    huge.push_back("\xff\xfe limit \xc3 try again in 99999999999999999999999 hours");
    huge.push_back(std::string(1, '\0'));
    const auto hit = detect_usage_limit(huge, 0);
    ASSERT_TRUE(hit.has_value());
    EXPECT_FALSE(hit->reset_at.has_value());
    EXPECT_FALSE(detect_usage_limit({"", "", ""}, 0).has_value());
}
