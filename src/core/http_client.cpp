#include "core/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fmt/format.h>
#include <httplib.h>
#include <thread>

namespace tbk::http {

namespace {

struct SplitAddress {
    std::string origin; ///< Lower-case scheme, "://" and the authority.
    std::string target; ///< Path and query; "/" when the address has none.
};

Result<SplitAddress> split_address(const std::string& url)
{
    std::string scheme;
    for (const char* candidate : {"http", "https"}) {
        const std::string prefix = std::string(candidate) + "://";
        if (url.size() >= prefix.size()
            && std::equal(prefix.begin(), prefix.end(), url.begin(),
                          [](char wanted, char given) { return wanted == std::tolower(static_cast<unsigned char>(given)); }))
            scheme = candidate;
    }
    if (scheme.empty()) return fail(fmt::format("adresse invalide : {}", url));
    const auto rest = std::string_view(url).substr(scheme.size() + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authority_end);
    if (authority.empty()) return fail(fmt::format("adresse invalide : {}", url));
    std::string target(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
    if (const auto fragment = target.find('#'); fragment != std::string::npos) target.resize(fragment);
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    return SplitAddress{scheme + "://" + std::string(authority), std::move(target)};
}

std::string limit_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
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

std::expected<Response, Failure> exchange(const Request& request)
{
    StopSource own_stop;
    StopSource& stop = request.stop ? *request.stop : own_stop;
    if (stop.stopped()) return std::unexpected(Failure{Failure::Kind::Stopped, std::string(stopped_text)});

    const auto address = split_address(request.url);
    if (!address) return std::unexpected(Failure{Failure::Kind::Address, address.error().text});
    httplib::Client client(address->origin);
    if (!client.is_valid())
        return std::unexpected(Failure{Failure::Kind::Address, fmt::format("adresse invalide : {}", request.url)});
    client.set_follow_location(false);
    client.enable_server_certificate_verification(true);
    const auto limit_seconds = static_cast<time_t>(request.limit.count() / 1000);
    const auto limit_microseconds = static_cast<time_t>((request.limit.count() % 1000) * 1000);
    client.set_connection_timeout(limit_seconds, limit_microseconds);
    client.set_read_timeout(limit_seconds, limit_microseconds);
    client.set_write_timeout(limit_seconds, limit_microseconds);

    httplib::Request sent_request;
    sent_request.method = request.method;
    sent_request.path = address->target;
    sent_request.headers = httplib::Headers(request.headers.begin(), request.headers.end());
    if (!request.content_type.empty()) sent_request.headers.emplace("Content-Type", request.content_type);
    sent_request.body = request.body;

    Response answer;
    bool headers_read = false;
    bool too_long = false;
    sent_request.response_handler = [&](const httplib::Response& response) {
        headers_read = true;
        answer.status = response.status;
        // A declared length over the cap ends the request before any of the body is read; a
        // declared length within it sizes the buffer once.
        if (request.max_body_bytes != 0 && response.has_header("Content-Length")) {
            const auto declared = response.get_header_value<std::uint64_t>("Content-Length");
            if (declared > request.max_body_bytes) {
                too_long = true;
                return false;
            }
            answer.body.reserve(static_cast<std::size_t>(declared));
        }
        return true;
    };
    sent_request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
        if (request.max_body_bytes != 0 && answer.body.size() + length > request.max_body_bytes) {
            too_long = true;
            return false;
        }
        answer.body.append(data, length);
        return true;
    };

    // The client's own time-outs bound each wait, not the whole exchange: a server that trickles
    // its answer byte by byte would hold the request forever. Past the deadline, or once the stop
    // source stops, a watchdog shuts the socket down, again and again until the request gives up
    // (a connection that was still being set up at the first shutdown is caught by the next one).
    const auto deadline = std::chrono::steady_clock::now() + request.limit;
    bool done = false;
    std::atomic<bool> expired = false;
    std::thread watchdog([&] {
        if (stop.wait_until(deadline, [&] { return done; })) return;
        expired = !stop.stopped();
        while (true) {
            client.stop();
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            if (stop.wait_until(next, [&] { return done; }, false)) return;
        }
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(sent_request, response, error);
    stop.notify_all([&] { done = true; });
    watchdog.join();

    // The library's own step limits equal the whole limit: whichever saw the deadline first, a
    // request that failed past it failed for time.
    const bool timed_out = expired || (!sent && (error == httplib::Error::ConnectionTimeout
                                                 || std::chrono::steady_clock::now() >= deadline));
    const bool stopped = !sent && stop.stopped();
    if (sent) return answer;
    const auto body_error = too_long
        ? fmt::format("corps de réponse trop long (plus de {} octets)", request.max_body_bytes)
        : fmt::format("corps de réponse illisible : {}", httplib::to_string(error));
    if (headers_read && !timed_out && !stopped && request.keep_status_without_body) {
        answer.body.clear();
        answer.body_error = body_error;
        answer.body_too_long = too_long;
        return answer;
    }
    if (timed_out) return std::unexpected(Failure{Failure::Kind::TimedOut, {}});
    if (stopped) return std::unexpected(Failure{Failure::Kind::Stopped, std::string(stopped_text)});
    return std::unexpected(Failure{Failure::Kind::Transport, too_long ? body_error : httplib::to_string(error)});
}

Result<Response> send(const Request& request)
{
    auto response = exchange(request);
    if (response) return std::move(*response);
    switch (response.error().kind) {
    case Failure::Kind::TimedOut:
        return fail(fmt::format("requête vers {} : pas de réponse en {}", request.url, limit_text(request.limit)));
    case Failure::Kind::Transport:
        return fail(fmt::format("requête vers {} impossible : {}", request.url, response.error().text));
    case Failure::Kind::Address:
    case Failure::Kind::Stopped: break;
    }
    return fail(std::move(response.error().text));
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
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
    case 425: return "Too Early";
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

} // namespace tbk::http
