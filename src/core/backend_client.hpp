// The one client of the product's backend service: JSON requests under one base address, an
// optional bearer token, one time limit over each whole request, no redirects followed, TLS
// certificates checked. A failed answer becomes a text the user can read. The client knows no
// endpoint's meaning; its callers (telemetry uploads, the tier verdict, the skills catalog) do.
// A thin layer over http::send with the service's own error texts. Stateless: every request
// builds its own connection. Depends on core/http_client, core/json and core/result.
#pragma once

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tbk::auth {

/// The environment variable that points the program at another backend (a staging service, the
/// stand-in of the tests): a whole base address such as "https://staging.example/v1".
inline constexpr const char* backend_url_variable = "TBK_BACKEND_URL";

/// The service's origin built into the program (the build setting TBK_BACKEND_ORIGIN, which is
/// also the page's connect-src).
std::string_view backend_origin();

/// The base address of every request: $TBK_BACKEND_URL when set and not empty, else the built-in
/// origin followed by "/v1"; trailing "/" removed. Thread: any.
std::string api_base_url();

/// The error of a backend call. Its text is shown to the user as it stands: a transport failure,
/// or the message read from a failed answer (read_api_error). It never holds a bearer token.
using ApiError = Error;

enum class Method {
    Get,
    Post,
};

/// Lets another thread end requests early: once stop() came, a request in flight ends at once
/// and later ones fail without connecting.
using StopSource = http::StopSource;

/// The bounds of one request.
struct RequestLimits {
    /// The whole request: from the start of the connection until the body has been read.
    std::chrono::milliseconds timeout{30'000};
    /// A longer answer body is not read (the response comes back without a body).
    std::size_t max_body_bytes = 4 * 1024 * 1024;
    /// Ends the request early when it stops; none by default.
    StopSource* stop = nullptr;
};

/// An answer of the service, whatever its status.
struct Response {
    int status = 0;
    /// The whole body; nothing when it could not be read whole (cut off, too long, out of time).
    std::optional<std::string> body;
    /// Why the body could not be read, when it could not.
    std::string body_error;
    /// The body was longer than RequestLimits::max_body_bytes (declared or streamed) and not read.
    bool body_too_long = false;
    /// The request's bearer token, replaced by "***" in every error text made from this answer
    /// (a service may echo the header it refused).
    std::optional<std::string> token;
};

/// Sends one request to `url` with "Content-Type: application/json", "Authorization: Bearer
/// <token>" when a token is given, and `body` as compact JSON when given. Returns the answer
/// whatever its status (a redirect is returned, not followed), or the transport's error text
/// (address, connection, TLS, time limit). Thread: any; blocks until the answer or the limit.
Result<Response> send_json_request(Method method, std::string_view url, const std::optional<std::string>& token,
                                   const std::optional<Json>& body, const RequestLimits& limits = {});

/// send_json_request to api_base_url() followed by `path` (which begins with "/").
Result<Response> send_authed(Method method, std::string_view path, const std::optional<Json>& body,
                             const std::optional<std::string>& token, const RequestLimits& limits = {});

/// Success for a status from 200 to 299; otherwise the text of read_api_error.
Result<void> check_response(const Response& response);

/// The error of a failed answer: the text of the body's JSON member "message" when the body is
/// an object with a text "message"; else the body when it is not empty; else "HTTP <status>
/// <reason phrase>" (also when the body could not be read).
ApiError read_api_error(const Response& response);

} // namespace tbk::auth
