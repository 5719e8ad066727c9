// One HTTP request with a limit on the whole exchange: the short checks the back end makes of
// outside services (the probes of MCP servers and of the notes vault) and, under its own texts,
// the product's backend client. Redirects are never followed: a credential sent with a request
// must reach no other address than the one the user gave. TLS certificates are checked.
// Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::http {

/// Lets another thread end requests early (the program is closing): once stop() came, a request
/// in flight ends at once (as far as the connection allows; a connection being opened ends at
/// its time limit) and later ones fail without connecting. Thread: any.
class StopSource {
public:
    void stop();
    bool stopped() const;

    /// Waits until `deadline` or `done` holding after a notify_all(), and also until stop() when
    /// `until_stopped`; true when it returned for `done`.
    template <class Predicate>
    bool wait_until(std::chrono::steady_clock::time_point deadline, Predicate done, bool until_stopped = true)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return (until_stopped && m_stopped) || done(); });
        return done();
    }

    /// Runs `change` under the source's lock, then wakes every waiter.
    template <class Change>
    void notify_all(Change change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

struct Request {
    std::string method = "GET"; ///< "GET" or "POST".
    std::string url;            ///< "http://" or "https://" address; a fragment is not sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;           ///< Sent when not empty.
    std::string content_type;   ///< The Content-Type header, when not empty.
    /// The limit of the whole request, from connecting to the last byte of the answer.
    std::chrono::milliseconds limit{30000};
    /// A longer answer body is not read; 0 for no cap.
    std::size_t max_body_bytes = 0;
    /// Ends the request early when it stops; none by default.
    StopSource* stop = nullptr;
    /// When the status came but the body could not be read whole (cut off, over the cap), the
    /// response still comes back, without a body and with `body_error`; otherwise that is a
    /// failure of the request.
    bool keep_status_without_body = false;
};

struct Response {
    int status = 0;
    std::string body;
    /// Why the body could not be read whole (then `body` is empty); only with
    /// Request::keep_status_without_body.
    std::string body_error;
    /// The body was not read because it was longer than Request::max_body_bytes, whether its
    /// Content-Length said so before reading or the stream went past the cap.
    bool body_too_long = false;
};

/// Why a request brought no response, for callers that word the failure their own way.
struct Failure {
    enum class Kind {
        Address,   ///< The address cannot be used.
        Transport, ///< Connection, TLS, reading: `text` is the client library's own text.
        TimedOut,  ///< No complete answer within the limit.
        Stopped,   ///< The stop source stopped.
    };
    Kind kind = Kind::Transport;
    std::string text;
};

/// Sends `request` and waits for its answer, at most its limit. Any status is a response.
/// Thread: any; nothing is shared between calls but the request's stop source.
[[nodiscard]] std::expected<Response, Failure> exchange(const Request& request);

/// exchange() with the failure as the client's text (address unusable, connection refused,
/// time-out...), which names the address.
[[nodiscard]] Result<Response> send(const Request& request);

/// The text of a request ended by its stop source.
inline constexpr std::string_view stopped_text = "requête annulée : arrêt du programme";

/// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>". Pure.
std::string_view reason_phrase(int status);

} // namespace tbk::http
