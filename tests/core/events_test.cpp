// The event hub's promise to a transport that goes away: once unsubscribe returns, its listener
// is neither running nor called again.
#include "core/events.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace tbk;
using namespace std::chrono_literals;

TEST(EventHub, UnsubscribeWaitsForTheEmissionUnderWay)
{
    EventHub hub;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished = false;
    const auto id = hub.subscribe([&](const std::string&, const Json&) {
        entered.set_value();
        released.wait();
        finished = true;
    });

    std::thread emitter([&hub] { hub.emit("pty:data", Json::object()); });
    entered.get_future().wait();
    bool finished_when_unsubscribed = false;
    std::thread leaver([&] {
        hub.unsubscribe(id);
        finished_when_unsubscribed = finished;
    });
    // Long enough for unsubscribe to have returned early if it did not wait.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    leaver.join();
    emitter.join();
    EXPECT_TRUE(finished_when_unsubscribed);
}

TEST(EventHub, EveryListenerSeesEventsInOneOrderAndARemovedOneNoMore)
{
    EventHub hub;
    std::vector<std::string> first;
    std::vector<std::string> second;
    const auto first_id = hub.subscribe([&](const std::string& name, const Json&) { first.push_back(name); });
    hub.subscribe([&](const std::string& name, const Json&) { second.push_back(name); });
    hub.emit("a", Json::object());
    hub.emit("b", Json::object());
    hub.unsubscribe(first_id);
    hub.emit("c", Json::object());
    EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(second, (std::vector<std::string>{"a", "b", "c"}));
}
