// Reading the loopback server's event stream as tests want it: {"events": [{"seq", "name",
// "payload"}...], "next", "missed"}, with a field that travelled as raw bytes put back into its
// payload as text. Written apart from the server's encoder, from the format alone, so that the
// tests reading events also check it. A malformed stream throws, which fails the test.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <httplib.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tbk::testing {

/// Length-prefixed records (4-byte little-endian length, then the bytes) from the front of a text.
class StreamRecords {
public:
    explicit StreamRecords(std::string_view text) : m_rest(text) {}

    bool done() const { return m_rest.empty(); }
    /// Bytes read so far.
    std::size_t used(std::string_view text) const { return text.size() - m_rest.size(); }

    /// The next record, or none when the text ends before it does.
    std::optional<std::string_view> next()
    {
        if (m_rest.size() < 4) return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(m_rest[static_cast<std::size_t>(i)]);
        if (m_rest.size() - 4 < length) return std::nullopt;
        const auto record = m_rest.substr(4, length);
        m_rest.remove_prefix(4 + length);
        return record;
    }

private:
    std::string_view m_rest;
};

/// The event as the server emitted it, from its record and the bytes record after it.
inline Json read_streamed_event(std::string_view record, std::string_view bytes)
{
    Json event = Json::parse(record);
    if (event.contains("bytes")) {
        event["payload"][event["bytes"].get<std::string>()] = std::string(bytes);
        event.erase("bytes");
    } else if (!bytes.empty()) {
        throw std::runtime_error("event stream: bytes after an event that names no field for them");
    }
    return event;
}

/// Takes the whole batches at the front of `pending` (an event stream as read so far), each as
/// its head with the events it counts under "events", and gives them to `on_batch`; what is left
/// is the start of a batch still to come. False as soon as `on_batch` returns false.
template <typename OnBatch>
bool take_batches(std::string& pending, OnBatch&& on_batch)
{
    for (;;) {
        StreamRecords records(pending);
        const auto head = records.next();
        if (!head) return true;
        Json batch = Json::parse(*head);
        batch["events"] = Json::array();
        for (std::uint64_t i = 0; i < batch.at("count").get<std::uint64_t>(); ++i) {
            const auto event = records.next();
            const auto bytes = event ? records.next() : std::nullopt;
            if (!bytes) return true;
            batch["events"].push_back(read_streamed_event(*event, *bytes));
        }
        const auto taken = pending.substr(0, records.used(pending));
        pending.erase(0, taken.size());
        if (!on_batch(std::move(batch), taken)) return false;
    }
}

/// The events after `after`: the stream's batches are read until one brings events or `wait`
/// passes without any (the first batch, which comes at once, gives `next` and `missed`).
inline Json read_events(std::uint16_t port, const std::string& token, std::uint64_t after,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(0))
{
    Json reply = {{"events", Json::array()}};
    std::string pending;
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers headers = {{"X-Tbk-Token", token}};
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(wait + std::chrono::milliseconds(200)));
    const auto path = "/events?after=" + std::to_string(after);
    client.Get(path, headers, [&](const char* data, std::size_t length) {
        pending.append(data, length);
        return take_batches(pending, [&](Json batch, std::string_view) {
            reply["next"] = batch["next"];
            reply["missed"] = batch["missed"];
            for (auto& event : batch["events"]) reply["events"].push_back(std::move(event));
            return reply["events"].empty() && wait.count() > 0;
        });
    });
    if (!reply.contains("next")) throw std::runtime_error("event stream: no batch from " + path);
    return reply;
}

} // namespace tbk::testing
