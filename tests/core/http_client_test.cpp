// The HTTP client's options against a stand-in server on 127.0.0.1: the cap on the answer body,
// the status kept when the body cannot be read, and the stop source that ends a request.
#include "core/http_client.hpp"

#include "core/fake_backend.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using tbk::test_support::FakeBackend;

namespace {

http::Request http_client_request_to(const FakeBackend& server)
{
    http::Request request;
    request.method = "POST";
    request.url = server.base_url() + "/events";
    request.body = "{}";
    request.content_type = "application/json";
    return request;
}

} // namespace

TEST(HttpSend, CapsTheAnswerBodyAndKeepsTheStatusOnlyWhenAsked)
{
    FakeBackend server;
    const struct {
        const char* name;
        std::size_t body_size;
        std::size_t cap;
        bool keep_status;
        bool answered;       ///< A response rather than a failure.
        bool body_read;      ///< The whole body in the response.
        std::string error;   ///< Found in the failure's text or in body_error.
    } cases[] = {
        {"UnderTheCap", 999, 1000, false, true, true, ""},
        {"AtTheCap", 1000, 1000, false, true, true, ""},
        {"NoCap", 50000, 0, false, true, true, ""},
        {"OverTheCapKept", 1001, 1000, true, true, false, "corps de réponse trop long (plus de 1000 octets)"},
        {"OverTheCapFails", 5000, 1000, false, false, false,
         "impossible : corps de réponse trop long (plus de 1000 octets)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.body_size, 'x');
        server.answer_with({503, body, "text/plain"});
        auto request = http_client_request_to(server);
        request.max_body_bytes = c.cap;
        request.keep_status_without_body = c.keep_status;
        const auto response = http::send(request);
        ASSERT_EQ(response.has_value(), c.answered) << (response ? response->body_error : response.error().text);
        if (!c.answered) {
            EXPECT_NE(response.error().text.find(c.error), std::string::npos) << response.error().text;
            EXPECT_NE(response.error().text.find(request.url), std::string::npos) << response.error().text;
            continue;
        }
        EXPECT_EQ(response->status, 503);
        EXPECT_EQ(response->body, c.body_read ? body : std::string());
        EXPECT_EQ(response->body_error, c.error);
    }
}

TEST(HttpSend, CarriesTheContentTypeOnEveryMethod)
{
    FakeBackend server;
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto request = http_client_request_to(server);
        request.method = method;
        request.body.clear();
        const auto response = http::send(request);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.content_type, "application/json");
    }
}

TEST(HttpSend, EndsARequestInFlightWhenStoppedAndSendsNothingAfter)
{
    FakeBackend server;
    server.hold();
    http::StopSource stop;
    auto request = http_client_request_to(server);
    request.limit = std::chrono::minutes(10);
    request.stop = &stop;
    auto pending = std::async(std::launch::async, [&] { return http::send(request); });
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto response = pending.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, http::stopped_text);

    server.release();
    const auto later = http::exchange(request);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, http::Failure::Kind::Stopped);
    EXPECT_EQ(server.request_count(), 1U);
}

TEST(HttpSend, NamesTheAddressInItsFailures)
{
    FakeBackend server;
    server.hold();
    auto request = http_client_request_to(server);
    request.limit = std::chrono::milliseconds(300);
    const auto timed_out = http::send(request);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text, fmt::format("requête vers {} : pas de réponse en 300 ms", request.url));
    EXPECT_EQ(http::exchange(request).error().kind, http::Failure::Kind::TimedOut);

    request.url = "ftp://127.0.0.1/x";
    const auto unusable = http::exchange(request);
    ASSERT_FALSE(unusable.has_value());
    EXPECT_EQ(unusable.error().kind, http::Failure::Kind::Address);
    EXPECT_EQ(unusable.error().text, "adresse invalide : ftp://127.0.0.1/x");
}
