// The engine tick's last steps: the scheduler pass at its interval (engine_tick_ms, never below
// 200 ms, the first tick at once), which agents keep the machine awake, and the keep-awake state
// that hands only the changes of the wish to the platform.
#include "mission/keepawake.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using detect::AgentState;

namespace {

constexpr std::int64_t keepawake_start_ms = 1'773'136'800'000;

/// Records every wish the keep-awake state hands over.
class RecordingKeepAwake final : public platform::KeepAwake {
public:
    explicit RecordingKeepAwake(std::vector<bool>& requests) : m_requests(requests) {}
    void request(bool wanted) override { m_requests.push_back(wanted); }

private:
    std::vector<bool>& m_requests;
};

} // namespace

TEST(SchedulerTimer, RunsAtOnceThenEveryIntervalOfAtLeast200Ms)
{
    struct IntervalCase {
        std::uint64_t engine_tick_ms;
        std::int64_t interval_ms;
    };
    for (const auto& c : {IntervalCase{0, 200}, IntervalCase{100, 200}, IntervalCase{200, 200},
                          IntervalCase{1000, 1000}, IntervalCase{1500, 1500}}) {
        SCOPED_TRACE(c.engine_tick_ms);
        keepawake::SchedulerTimer timer;
        // The first tick after start-up runs the pass.
        ASSERT_TRUE(timer.take_due(keepawake_start_ms, c.engine_tick_ms));
        // Ticks come every 200 ms; the pass runs on the first one at least an interval later.
        std::vector<std::int64_t> runs;
        for (std::int64_t tick = 1; tick <= 15; ++tick) {
            const auto now = keepawake_start_ms + tick * 200;
            if (timer.take_due(now, c.engine_tick_ms)) runs.push_back(now - keepawake_start_ms);
        }
        std::vector<std::int64_t> expected;
        const auto step = (c.interval_ms + 199) / 200 * 200;
        for (std::int64_t at = step; at <= 15 * 200; at += step) expected.push_back(at);
        EXPECT_EQ(runs, expected);
    }
}

TEST(SchedulerTimer, AnIntervalIsMeasuredFromThePassStartNotFromTheTick)
{
    keepawake::SchedulerTimer timer;
    ASSERT_TRUE(timer.take_due(keepawake_start_ms, 1000));
    // A late tick (the previous pass took long) runs the pass, and the next interval counts
    // from that late start.
    EXPECT_TRUE(timer.take_due(keepawake_start_ms + 1700, 1000));
    EXPECT_EQ(timer.last_run(), keepawake_start_ms + 1700);
    EXPECT_FALSE(timer.take_due(keepawake_start_ms + 2600, 1000));
    EXPECT_TRUE(timer.take_due(keepawake_start_ms + 2700, 1000));
}

TEST(AgentsKeepAwake, WorkingWaitingForAConfirmationOrRateLimited)
{
    struct StateCase {
        AgentState state;
        bool keeps_awake;
    };
    for (const auto& c : {StateCase{AgentState::Working, true}, StateCase{AgentState::WaitingConfirmation, true},
                          StateCase{AgentState::RateLimited, true}, StateCase{AgentState::Idle, false},
                          StateCase{AgentState::WaitingInput, false}, StateCase{AgentState::Error, false}}) {
        SCOPED_TRACE(std::string(detect::agent_state_name(c.state)));
        mission::AgentSnapshot quiet;
        quiet.id = "a";
        quiet.state = AgentState::Idle;
        mission::AgentSnapshot other = quiet;
        other.id = "b";
        other.state = c.state;
        EXPECT_EQ(keepawake::agents_keep_awake({quiet, other}), c.keeps_awake);
    }
    EXPECT_FALSE(keepawake::agents_keep_awake({}));
}

TEST(KeepAwakeState, HandsOnlyChangesToThePlatform)
{
    std::vector<bool> requests;
    keepawake::KeepAwakeState state(std::make_unique<RecordingKeepAwake>(requests));
    EXPECT_FALSE(state.requested());
    // Released at start: a first "not wanted" changes nothing.
    state.set_keep_awake(false);
    state.set_keep_awake(true);
    state.set_keep_awake(true);
    EXPECT_TRUE(state.requested());
    state.set_keep_awake(false);
    state.set_keep_awake(false);
    state.set_keep_awake(true);
    EXPECT_EQ(requests, (std::vector<bool>{true, false, true}));
}
