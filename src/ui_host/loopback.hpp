// The loopback mode: the same dispatcher and events as the window, served over HTTP on
// 127.0.0.1 only, for tests in a real browser and for development. Every request must carry the
// per-run token (header "X-Tbk-Token", cookie "tbk_token" or query "token"); a request from a
// page of another origin is refused.
//   GET  /, /index.html, /assets/*  the embedded page (HTML with its Content-Security-Policy); 404 elsewhere
//   POST /invoke   {"cmd": name, "args": {...}} -> {"ok": true, "value": ...} | {"ok": false, "error": text}
//   GET  /events?after=N -> a response that does not end: the events after number N, then every
//          new one, in batches of length-prefixed records (4-byte little-endian length, then bytes):
//          batch  := record(head) then, per event, record(event) record(bytes)
//          head   := JSON {"next": M, "missed": bool, "count": the events in this batch}
//          event  := JSON {"seq": n, "name": ..., "payload": ...[, "bytes": key]}
//          bytes  := the UTF-8 text of the payload's field `key`, taken out of the JSON (empty
//                    when the event has no "bytes"); terminal output travels this way, so the
//                    page hands it to the terminal without decoding it into a script string.
//          The first batch comes at once, events or not; a batch without events also follows
//          each quiet `event_heartbeat`, by which a closed connection is noticed.
#pragma once

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/thread_pool.hpp"
#include "shell/commands.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tbk::ui_host {

/// The longest quiet time on an event stream before an empty batch is sent.
inline constexpr std::chrono::seconds event_heartbeat{15};

struct LoopbackOptions {
    std::uint16_t port = 0; ///< 0: any free port.
};

/// A random token of 32 bytes in hexadecimal, from the system's secure source.
std::string make_token();

/// Thread: start and stop from the main thread; requests are served on the server's own threads
/// and kind S commands are run on `main_loop`.
class LoopbackServer {
public:
    /// Binds 127.0.0.1 and starts serving. The error says why the port could not be bound.
    [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> start(commands::Dispatcher& dispatcher, EventHub& events,
                                                                       Executor& main_loop, LoopbackOptions options = {});
    ~LoopbackServer();

    std::uint16_t port() const;
    const std::string& token() const;
    /// The address to open in a browser, token included.
    std::string address() const;

    void stop();

    struct Impl;

private:
    explicit LoopbackServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tbk::ui_host
