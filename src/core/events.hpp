// Events from the back end to the page ("pty:data", "mc:queue", ...). Every emitter writes to
// the one EventHub of the application; each transport (the window, the loopback server)
// subscribes and delivers the events to its page in emission order. Depends on core/json.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tbk {

/// What a command or a background thread uses to tell the page something. Thread: any.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, Json payload) = 0;
};

/// Fans events out to the subscribed transports. Emissions are serialised so that every
/// listener sees one order; a listener runs under that emission lock, so it only queues the
/// event for its page and returns (it must not emit). Thread: any.
class EventHub final : public EventSink {
public:
    using Listener = std::function<void(const std::string& name, const Json& payload)>;

    /// Adds a listener; the returned id removes it.
    std::uint64_t subscribe(Listener listener);
    /// Removes a listener once any emission under way has finished: after it returns, the
    /// listener is not running and never runs again. Not from inside a listener.
    void unsubscribe(std::uint64_t id);

    void emit(std::string_view name, Json payload) override;

private:
    std::mutex m_listeners_mutex;
    std::vector<std::pair<std::uint64_t, Listener>> m_listeners;
    std::uint64_t m_next_id = 1;
    std::mutex m_emit_mutex;   // one emission at a time: every transport sees one order
};

} // namespace tbk
