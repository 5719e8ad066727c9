// The engine tick's last step: which agents keep the machine awake, and the keep-awake state that
// hands only the changes of the wish to the platform.
#include "mission/keepawake.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using detect::AgentState;

namespace {

/// Records every wish the keep-awake state hands over.
class RecordingKeepAwake final : public platform::KeepAwake {
public:
    explicit RecordingKeepAwake(std::vector<bool>& requests) : m_requests(requests) {}
    void request(bool wanted) override { m_requests.push_back(wanted); }

private:
    std::vector<bool>& m_requests;
};

} // namespace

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
