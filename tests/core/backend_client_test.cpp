// The backend client against a stand-in service on 127.0.0.1: what a request carries, how failed
// answers read, redirects, long bodies, a service that never answers, a refused port, a TLS
// certificate that does not check out, and a stop from another thread.
#include "core/backend_client.hpp"

#include "core/fake_backend.hpp"
#include "core/process.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tbk;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;

namespace {

/// A port of this machine on which nothing listens, for as long as the test program runs: a
/// socket bound to it and never listening makes every connection to it refused.
int refusing_loopback_port()
{
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 1;
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// No test of this program may reach the real service: unless a test points the client at a
// stand-in of its own, every request (start-up and engine uploads included, and those of the
// programs the tests start) goes to a refused port of this machine.
const bool backend_client_kept_local = [] {
    ::setenv(auth::backend_url_variable, fmt::format("http://127.0.0.1:{}/v1", refusing_loopback_port()).c_str(), 1);
    return true;
}();

struct ApiErrorCase {
    std::string_view name;
    int status;
    std::optional<std::string> body;
    std::string expected;
};

class BackendReadApiError : public ::testing::TestWithParam<ApiErrorCase> {};

} // namespace

TEST_P(BackendReadApiError, GivesTheMessageTheBodyOrTheStatus)
{
    const auto& c = GetParam();
    auth::Response response{.status = c.status, .body = c.body};
    EXPECT_EQ(auth::read_api_error(response).text, c.expected);
    EXPECT_FALSE(auth::check_response(response).has_value());
    EXPECT_EQ(auth::check_response(response).error().text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendReadApiError,
    ::testing::ValuesIn(std::vector<ApiErrorCase>{
        {"JsonMessage", 500, R"({"message":"quota dépassé","code":7})", "quota dépassé"},
        {"EmptyBody", 500, "", "HTTP 500 Internal Server Error"},
        {"PlainText", 500, "upstream down", "upstream down"},
        {"MessageNotText", 404, R"({"message":3})", R"({"message":3})"},
        {"NotFoundEmpty", 404, "", "HTTP 404 Not Found"},
        {"JsonArray", 400, R"(["message"])", R"(["message"])"},
        {"BrokenJson", 502, R"({"message":"x")", R"({"message":"x")"},
        {"UnreadableBody", 503, std::nullopt, "HTTP 503 Service Unavailable"},
        {"Redirect", 302, "", "HTTP 302 Found"},
        {"UnknownStatus", 599, "", "HTTP 599 <unknown status code>"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendCheckResponse, EverySuccessStatusPasses)
{
    for (const int status : {200, 201, 204, 299}) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(auth::check_response({.status = status, .body = "not json"}).has_value());
    }
    for (const int status : {199, 300, 301, 304, 401}) {
        SCOPED_TRACE(status);
        EXPECT_FALSE(auth::check_response({.status = status, .body = ""}).has_value());
    }
}

TEST(BackendBaseUrl, DropsTrailingSlashesAndJoinsPathsWithOne)
{
    FakeBackend service;
    const struct {
        std::string configured;
        std::string expected_base;
    } cases[] = {
        {service.base_url(), service.base_url()},
        {service.base_url() + "/", service.base_url()},
        {service.base_url() + "///", service.base_url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        ScopedVariable variable(auth::backend_url_variable, c.configured);
        EXPECT_EQ(auth::api_base_url(), c.expected_base);
        ASSERT_TRUE(auth::send_authed(auth::Method::Post, "/telemetry/events", std::nullopt, std::nullopt).has_value());
        EXPECT_EQ(service.requests().back().path, "/v1/telemetry/events");
    }
    // Without the variable, the built-in origin (also the page's connect-src) under "/v1".
    ScopedVariable unset(auth::backend_url_variable, std::nullopt);
    EXPECT_EQ(auth::api_base_url(), fmt::format("{}/v1", TBK_BACKEND_ORIGIN));
}

TEST(BackendRequest, CarriesTheJsonTypeTheTokenAndTheCompactBody)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    const struct {
        const char* name;
        auth::Method method;
        std::optional<Json> body;
        std::optional<std::string> token;
        const char* method_seen;
        std::string body_seen;
        std::optional<std::string> authorization;
    } cases[] = {
        {"BodyAndToken", auth::Method::Post, Json{{"brief", "fix it"}, {"installId", "abc"}}, "t0k3n", "POST",
         R"({"brief":"fix it","installId":"abc"})", "Bearer t0k3n"},
        // No body and no token: still the JSON content type, and no Authorization header at all.
        {"Neither", auth::Method::Post, std::nullopt, std::nullopt, "POST", "", std::nullopt},
        {"Get", auth::Method::Get, std::nullopt, "k", "GET", "", "Bearer k"},
        {"NestedBody", auth::Method::Post, Json{{"events", Json::array({Json{{"ts", 1}}})}}, std::nullopt, "POST",
         R"({"events":[{"ts":1}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = auth::send_authed(c.method, "/llm/routing.tier", c.body, c.token);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "{}");
        const auto seen = service.requests().back();
        EXPECT_EQ(seen.method, c.method_seen);
        EXPECT_EQ(seen.path, "/v1/llm/routing.tier");
        EXPECT_EQ(seen.content_type, "application/json");
        EXPECT_EQ(seen.authorization, c.authorization);
        EXPECT_EQ(seen.body, c.body_seen);
    }
}

TEST(BackendRequest, ReturnsFailedAnswersAsTheyCame)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    const struct {
        const char* name;
        FakeBackend::Answer answer;
        std::string error;
    } cases[] = {
        {"ServerErrorEmpty", {500, "", "text/plain"}, "HTTP 500 Internal Server Error"},
        {"NotFound", {404, "", "text/plain"}, "HTTP 404 Not Found"},
        {"NotJson", {502, "<html>bad gateway</html>", "text/html"}, "<html>bad gateway</html>"},
        {"JsonMessage", {503, R"({"message":"maintenance"})"}, "maintenance"},
        // A redirect is not followed: it is a failed answer of its own.
        {"Redirect", {302, "", "text/plain", "/v1/elsewhere"}, "HTTP 302 Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer_with(c.answer);
        const auto before = service.request_count();
        const auto response = auth::send_authed(auth::Method::Post, "/telemetry/events", Json::object(), std::nullopt);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ(response->status, c.answer.status);
        EXPECT_EQ(auth::check_response(*response).error().text, c.error);
        // One request each: nothing retried, no redirect followed.
        EXPECT_EQ(service.request_count(), before + 1);
    }
}

TEST(BackendRequest, LeavesABodyLongerThanTheLimitUnread)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    service.answer_with({500, std::string(5000, 'x'), "text/plain"});
    const auto response = auth::send_authed(auth::Method::Post, "/telemetry/events", std::nullopt, std::nullopt,
                                            {.max_body_bytes = 1000});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 500);
    EXPECT_FALSE(response->body.has_value());
    EXPECT_NE(response->body_error.find("trop long"), std::string::npos) << response->body_error;
    EXPECT_EQ(auth::read_api_error(*response).text, "HTTP 500 Internal Server Error");

    // At the limit it is read whole.
    service.answer_with({200, std::string(1000, 'y'), "text/plain"});
    const auto whole = auth::send_authed(auth::Method::Post, "/telemetry/events", std::nullopt, std::nullopt,
                                         {.max_body_bytes = 1000});
    ASSERT_TRUE(whole.has_value()) << whole.error().text;
    EXPECT_EQ(whole->body, std::string(1000, 'y'));
}

TEST(BackendRequest, NeverPutsTheTokenInAnErrorText)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    const std::string token = "sk-live-5ecr3t";
    for (const auto& body : {R"({"message":"jeton refusé : sk-live-5ecr3t"})", "Bearer sk-live-5ecr3t rejected"}) {
        SCOPED_TRACE(body);
        service.answer_with({401, body, "application/json"});
        const auto response = auth::send_authed(auth::Method::Get, "/catalog/agents", std::nullopt, token);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        const auto text = auth::read_api_error(*response).text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
}

TEST(BackendRequest, FailsWhenTheServiceNeverAnswers)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    service.hold();
    const auto response = auth::send_authed(auth::Method::Post, "/telemetry/events", Json::object(), std::nullopt,
                                            {.timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, "délai dépassé : pas de réponse complète en 300 ms");
    EXPECT_EQ(service.request_count(), 1U);
}

TEST(BackendRequest, EndsARequestInFlightWhenStopped)
{
    FakeBackend service;
    ScopedVariable variable(auth::backend_url_variable, service.base_url());
    service.hold();
    auth::StopSource stop;
    auto pending = std::async(std::launch::async, [&] {
        return auth::send_authed(auth::Method::Post, "/telemetry/events", Json::object(), std::nullopt,
                                 {.timeout = std::chrono::minutes(10), .stop = &stop});
    });
    ASSERT_TRUE(service.wait_for_requests(1));
    stop.stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto response = pending.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, "requête annulée : arrêt du programme");
    // Once stopped, nothing more leaves.
    EXPECT_FALSE(auth::send_authed(auth::Method::Post, "/x", std::nullopt, std::nullopt, {.stop = &stop}).has_value());
    EXPECT_EQ(service.request_count(), 1U);
}

TEST(BackendRequest, ReportsARefusedConnectionWithTheLibrarysText)
{
    const auto response = auth::send_json_request(
        auth::Method::Post, fmt::format("http://127.0.0.1:{}/v1/telemetry/events", refusing_loopback_port()),
        std::string("tok"), Json::object());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, httplib::to_string(httplib::Error::Connection));
}

TEST(BackendRequest, RefusesPlainHttpOffThisMachineAndMalformedAddresses)
{
    const struct {
        const char* url;
        const char* error_start;
    } cases[] = {
        {"http://api.example.com/v1/x", "adresse du service refusée (HTTPS requis)"},
        {"ftp://127.0.0.1/v1/x", "adresse du service refusée (HTTPS requis)"},
        {"https://user:pw@api.example.com/v1/x", "adresse du service invalide"},
        {"api.example.com/v1/x", "adresse du service invalide"},
        {"https:///v1/x", "adresse du service invalide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto response = auth::send_json_request(auth::Method::Get, c.url, std::nullopt, std::nullopt);
        ASSERT_FALSE(response.has_value());
        EXPECT_TRUE(response.error().text.starts_with(c.error_start)) << response.error().text;
    }
}

TEST(BackendRequest, ChecksTheServersCertificate)
{
    tbk::testing::TempFolder folder;
    const auto key = folder / "key.pem";
    const auto certificate = folder / "cert.pem";
    const auto made = run_process({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                            "-keyout", key.string(), "-out", certificate.string()},
                                   .time_limit = std::chrono::seconds(60)});
    if (!made || made->exit_code != 0) GTEST_SKIP() << "openssl could not make a test certificate";

    httplib::SSLServer server(certificate.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> answered = 0;
    server.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++answered;
        response.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    tbk::testing::eventually([&] { return server.is_running(); });

    const auto response = auth::send_json_request(auth::Method::Post, fmt::format("https://127.0.0.1:{}/v1/x", port),
                                                  std::nullopt, Json::object());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, httplib::to_string(httplib::Error::SSLServerVerification));
    EXPECT_EQ(answered.load(), 0);

    // The same server answers a client that trusts its certificate: the refusal above was the
    // certificate check, not a broken server.
    httplib::SSLClient trusting("127.0.0.1", port);
    trusting.set_ca_cert_path(certificate.c_str());
    trusting.enable_server_certificate_verification(true);
    const auto trusted = trusting.Post("/v1/x", "{}", "application/json");
    EXPECT_TRUE(trusted && trusted->status == 200) << httplib::to_string(trusted.error());

    server.stop();
    serving.join();
}
