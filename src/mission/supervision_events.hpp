// What the supervision tells the page, whichever part of it runs (the engine's tick, the prompt
// handling, a human's resolution): events, and the decision queue with the kill switch as
// stored at that moment. Depends on core and mission/queue.
#pragma once

#include "core/json.hpp"
#include "mission/queue.hpp"

#include <string_view>

namespace tbk::mission {

/// Implemented once by the application for every host of the supervision. Thread: any.
class SupervisionEvents {
public:
    virtual ~SupervisionEvents() = default;
    /// The kill switch as stored now.
    virtual bool kill_switch() = 0;
    /// Sends one event to the page; failures are ignored.
    virtual void emit(std::string_view name, Json payload) = 0;

    /// Sends "mc:queue" with the queue as it is now.
    void publish_queue(const queue::DecisionQueue& queue) { emit("mc:queue", queue::queue_state(queue, kill_switch())); }
};

} // namespace tbk::mission
