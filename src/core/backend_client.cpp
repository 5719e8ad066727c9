#include "core/backend_client.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#ifndef TBK_BACKEND_ORIGIN
#define TBK_BACKEND_ORIGIN "https://api.tallowbrook.dev"
#endif

namespace tbk::auth {

namespace {

bool is_loopback_authority_host(std::string_view host)
{
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

/// Checks an absolute address. Only HTTPS is accepted, and plain HTTP to this machine (a stand-in
/// service): a bearer token must never cross the network in the clear.
Result<void> check_backend_url(std::string_view url)
{
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return fail(fmt::format("adresse du service invalide : {}", url));
    const auto scheme = url.substr(0, separator);
    const auto rest = url.substr(separator + 3);
    const auto authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find_first_of(" \t\r\n") != std::string_view::npos)
        return fail(fmt::format("adresse du service invalide : {}", url));
    const auto host = authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':'));
    if (scheme != "https" && !(scheme == "http" && is_loopback_authority_host(host)))
        return fail(fmt::format("adresse du service refusée (HTTPS requis) : {}", url));
    return {};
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
    TRY(check_backend_url(url));
    http::Request request;
    request.method = method_name(method);
    request.url = std::string(url);
    // Also on a GET: the service reads the type of every request.
    request.content_type = "application/json";
    if (token) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    if (body) request.body = to_compact_json(*body);
    request.limit = limits.timeout;
    request.max_body_bytes = limits.max_body_bytes;
    request.stop = limits.stop;
    request.keep_status_without_body = true;

    auto sent = http::exchange(request);
    if (!sent) {
        switch (sent.error().kind) {
        case http::Failure::Kind::Address: return fail(fmt::format("adresse du service invalide : {}", url));
        case http::Failure::Kind::TimedOut:
            return fail(fmt::format("délai dépassé : pas de réponse complète en {} ms", limits.timeout.count()));
        case http::Failure::Kind::Stopped:
        case http::Failure::Kind::Transport: break;
        }
        return fail(without_token(std::move(sent.error().text), token));
    }
    Response answer;
    answer.status = sent->status;
    answer.token = token;
    if (sent->body_error.empty()) answer.body = std::move(sent->body);
    else answer.body_error = std::move(sent->body_error);
    answer.body_too_long = sent->body_too_long;
    return answer;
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
        return ApiError{fmt::format("HTTP {} {}", response.status, http::reason_phrase(response.status))};
    if (const auto parsed = parse_json(*response.body); parsed && parsed->is_object()) {
        const auto message = parsed->find("message");
        if (message != parsed->end() && message->is_string())
            return ApiError{without_token(message->get<std::string>(), response.token)};
    }
    return ApiError{without_token(*response.body, response.token)};
}

} // namespace tbk::auth
