#include "core/backend_client.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <httplib.h>
#include <thread>
#include <utility>

#ifndef TBK_BACKEND_ORIGIN
#define TBK_BACKEND_ORIGIN "https://api.tallowbrook.dev"
#endif

namespace tbk::auth {

namespace {

struct BackendUrl {
    std::string origin; ///< scheme://host[:port], what the HTTP library connects to.
    std::string target; ///< From the first "/" after the authority, query included.
};

bool is_loopback_authority_host(std::string_view host)
{
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

/// Splits an absolute address. Only HTTPS is accepted, and plain HTTP to this machine (a stand-in
/// service): a bearer token must never cross the network in the clear.
Result<BackendUrl> split_backend_url(std::string_view url)
{
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return fail(fmt::format("adresse du service invalide : {}", url));
    const auto scheme = url.substr(0, separator);
    const auto rest = url.substr(separator + 3);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find_first_of(" \t\r\n") != std::string_view::npos)
        return fail(fmt::format("adresse du service invalide : {}", url));
    const auto host = authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':'));
    if (scheme != "https" && !(scheme == "http" && is_loopback_authority_host(host)))
        return fail(fmt::format("adresse du service refusée (HTTPS requis) : {}", url));
    return BackendUrl{fmt::format("{}://{}", scheme, authority),
                      slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash))};
}

/// `text` with every occurrence of `token` replaced by "***".
std::string without_token(std::string text, const std::optional<std::string>& token)
{
    if (!token || token->empty()) return text;
    for (auto found = text.find(*token); found != std::string::npos; found = text.find(*token, found + 3))
        text.replace(found, token->size(), "***");
    return text;
}

const char* method_name(Method method)
{
    switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    }
    return "GET";
}

} // namespace

void StopSource::stop()
{
    notify_all([this] { m_stopped = true; });
}

bool StopSource::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

std::string_view backend_origin()
{
    return TBK_BACKEND_ORIGIN;
}

std::string api_base_url()
{
    const char* configured = std::getenv(backend_url_variable);
    std::string base = configured && configured[0] ? std::string(configured) : fmt::format("{}/v1", backend_origin());
    while (base.ends_with('/')) base.pop_back();
    return base;
}

Result<Response> send_json_request(Method method, std::string_view url, const std::optional<std::string>& token,
                                   const std::optional<Json>& body, const RequestLimits& limits)
{
    const auto address = TRY(split_backend_url(url));
    StopSource own_stop;
    StopSource& stop = limits.stop ? *limits.stop : own_stop;
    if (stop.stopped()) return fail("requête annulée : arrêt du programme");

    httplib::Client client(address.origin);
    if (!client.is_valid()) return fail(fmt::format("adresse du service invalide : {}", url));
    // The library's own limits apply to each step (connect, each read, each write); the watcher
    // below holds the whole request to `limits.timeout`.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout);
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(limits.timeout - seconds);
    client.set_connection_timeout(seconds.count(), microseconds.count());
    client.set_read_timeout(seconds.count(), microseconds.count());
    client.set_write_timeout(seconds.count(), microseconds.count());
    client.set_follow_location(false);
    client.enable_server_certificate_verification(true);

    httplib::Request request;
    request.method = method_name(method);
    request.path = address.target;
    request.headers.emplace("Content-Type", "application/json");
    if (token) request.headers.emplace("Authorization", fmt::format("Bearer {}", *token));
    if (body) request.body = to_compact_json(*body);

    Response answer;
    answer.token = token;
    bool headers_read = false;
    std::string received;
    bool too_long = false;
    request.response_handler = [&](const httplib::Response& response) {
        headers_read = true;
        answer.status = response.status;
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
        if (received.size() + length > limits.max_body_bytes) {
            too_long = true;
            return false;
        }
        received.append(data, length);
        return true;
    };

    // The watcher ends the connection at the deadline or when the stop source stops.
    bool finished = false;
    std::atomic<bool> timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    std::thread watcher([&] {
        if (stop.wait_until(deadline, [&] { return finished; })) return;
        timed_out = !stop.stopped();
        client.stop();
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(request, response, error);
    stop.notify_all([&] { finished = true; });
    watcher.join();

    // The library's own step limits equal the whole limit: whichever saw the deadline first, a
    // request that failed past it failed for time.
    const bool out_of_time = timed_out || (!sent && std::chrono::steady_clock::now() >= deadline);
    const bool cancelled = !sent && stop.stopped();
    if (headers_read && (sent || (!out_of_time && !cancelled))) {
        if (sent) {
            answer.body = std::move(received);
        } else {
            answer.body_error = too_long ? fmt::format("corps de réponse trop long (plus de {} octets)", limits.max_body_bytes)
                                         : fmt::format("corps de réponse illisible : {}", httplib::to_string(error));
        }
        return answer;
    }
    if (out_of_time) return fail(fmt::format("délai dépassé : pas de réponse complète en {} ms", limits.timeout.count()));
    if (cancelled) return fail("requête annulée : arrêt du programme");
    return fail(without_token(httplib::to_string(error), token));
}

Result<Response> send_authed(Method method, std::string_view path, const std::optional<Json>& body,
                             const std::optional<std::string>& token, const RequestLimits& limits)
{
    return send_json_request(method, api_base_url() + std::string(path), token, body, limits);
}

Result<void> check_response(const Response& response)
{
    if (response.status >= 200 && response.status <= 299) return {};
    return std::unexpected(read_api_error(response));
}

ApiError read_api_error(const Response& response)
{
    if (!response.body || response.body->empty())
        return ApiError{fmt::format("HTTP {} {}", response.status, reason_phrase(response.status))};
    if (const auto parsed = parse_json(*response.body); parsed && parsed->is_object()) {
        const auto message = parsed->find("message");
        if (message != parsed->end() && message->is_string())
            return ApiError{without_token(message->get<std::string>(), response.token)};
    }
    return ApiError{without_token(*response.body, response.token)};
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

} // namespace tbk::auth
