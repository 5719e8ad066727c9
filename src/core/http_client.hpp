// One HTTP request with a limit on the whole exchange, for the short checks and calls the back
// end makes to outside services (the probes of MCP servers and of the notes vault). Redirects
// are never followed: a credential sent with a request must reach no other address than the one
// the user gave. Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tbk::http {

struct Request {
    std::string method = "GET"; ///< "GET" or "POST".
    std::string url;            ///< "http://" or "https://" address; a fragment is not sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;           ///< POST only.
    std::string content_type;   ///< POST only.
    /// The limit of the whole request, from connecting to the last byte of the answer.
    std::chrono::milliseconds limit{30000};
};

struct Response {
    int status = 0;
    std::string body;
};

/// Sends `request` and waits for its answer, at most its limit. Any status is a response; the
/// error is the client's text (address unusable, connection refused, time-out...), which names
/// the address. Thread: any; nothing is shared between calls.
[[nodiscard]] Result<Response> send(const Request& request);

/// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>". Pure.
std::string_view reason_phrase(int status);

} // namespace tbk::http
