#include "ui_host/loopback.hpp"

#include "shell/state.hpp"
#include "support/event_stream.hpp"
#include "support/waiting.hpp"
#include "ui_host/embedded.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace tbk;

namespace {

/// A loopback server over a small dispatcher, its main loop on a thread of its own.
class LoopbackTest : public ::testing::Test {
protected:
    LoopbackTest() : pool("test-pool", 2), dispatcher(state, pool, pool)
    {
        dispatcher.add({"echo", commands::Kind::Sync, [](AppState&, const commands::Args& args) -> Result<Json> {
                            return Json(TRY(args.required<std::string>("text")));
                        }});
        dispatcher.add({"announce", commands::Kind::Async, [](AppState& app, const commands::Args&) -> Result<Json> {
                            app.events.emit("fs:changed", Json{{"n", 1}});
                            app.events.emit("fs:changed", Json{{"n", 2}});
                            return Json(nullptr);
                        }});
        loop_thread = std::thread([this] { loop.run(); });
        server = ui_host::LoopbackServer::start(dispatcher, state.events, loop).value();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    ~LoopbackTest() override
    {
        server->stop();
        loop.stop();
        loop_thread.join();
    }

    httplib::Headers with_token() const { return {{"X-Tbk-Token", server->token()}}; }

    struct StreamStart {
        httplib::Headers headers;
        std::string bytes;               ///< The whole batches received.
        std::vector<Json> batches;       ///< Their heads.
        std::vector<std::size_t> sizes;  ///< Their sizes in bytes.
    };

    /// The first `batches` whole batches of the event stream at `path`, with the response's headers.
    StreamStart read_stream(const std::string& path, const httplib::Headers& headers, std::size_t batches)
    {
        StreamStart start;
        std::string pending;
        httplib::Client stream("127.0.0.1", server->port());
        stream.set_decompress(false);
        stream.Get(
            path, headers,
            [&](const httplib::Response& response) {
                start.headers = response.headers;
                return true;
            },
            [&](const char* data, std::size_t length) {
                pending.append(data, length);
                return tbk::testing::take_batches(pending, [&](Json batch, std::string_view taken) {
                    start.bytes += taken;
                    start.sizes.push_back(taken.size());
                    batch.erase("events");
                    start.batches.push_back(std::move(batch));
                    return start.batches.size() < batches;
                });
            });
        return start;
    }

    AppState state;
    ThreadPool pool;
    commands::Dispatcher dispatcher;
    SerialLoop loop;
    std::thread loop_thread;
    std::unique_ptr<ui_host::LoopbackServer> server;
    std::unique_ptr<httplib::Client> client;
};

} // namespace

TEST_F(LoopbackTest, RefusesRequestsWithoutTheToken)
{
    const std::string body = R"({"cmd":"echo","args":{"text":"hi"}})";
    struct Attempt {
        const char* name;
        httplib::Headers headers;
    };
    const std::vector<Attempt> refused = {
        {"NoToken", {}},
        {"WrongToken", {{"X-Tbk-Token", std::string(64, '0')}}},
        {"PrefixOfToken", {{"X-Tbk-Token", server->token().substr(0, 10)}}},
    };
    for (const auto& attempt : refused) {
        SCOPED_TRACE(attempt.name);
        const auto response = client->Post("/invoke", attempt.headers, body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 401);
    }
    for (const char* path : {"/", "/events"}) {
        const auto response = client->Get(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 401) << path;
    }
}

TEST_F(LoopbackTest, RefusesAForeignOriginEvenWithTheToken)
{
    auto headers = with_token();
    headers.emplace("Origin", "http://evil.example");
    const auto response = client->Post("/invoke", headers, R"({"cmd":"echo","args":{"text":"hi"}})", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);

    auto own = with_token();
    own.emplace("Origin", "http://127.0.0.1:" + std::to_string(server->port()));
    const auto accepted = client->Post("/invoke", own, R"({"cmd":"echo","args":{"text":"hi"}})", "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
}

TEST_F(LoopbackTest, AnswersCommandsWithValuesOrErrorTexts)
{
    struct Case {
        const char* body;
        const char* reply;
        int status = 200;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"echo","args":{"text":"hi"}})", R"({"ok":true,"value":"hi"})"},
        {R"({"cmd":"echo","args":{}})", R"({"ok":false,"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
        {R"({"cmd":"Echo"})", R"({"ok":false,"error":"Command Echo not found"})"},
        {R"({"cmd":"app_version"})", R"({"ok":false,"error":"Command app_version not found"})"},
        // A repeated argument key is refused before the command runs, not settled by its last value.
        {R"({"cmd":"echo","args":{"text":"hi","text":"ho"}})",
         R"({"ok":false,"error":"invalid args `text` for command `echo`: duplicate field `text`"})", 400},
        {R"({"cmd":"echo","cmd":"announce"})", R"({"ok":false,"error":"requête invalide : {\"cmd\", \"args\"} attendu"})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = client->Post("/invoke", with_token(), c.body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.reply);
    }
}

TEST_F(LoopbackTest, TokenInTheAddressBecomesACookieForThePage)
{
    const auto page = client->Get("/?token=" + server->token());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Set-Cookie").find("tbk_token=" + server->token()), std::string::npos);
    const auto with_cookie = client->Post("/invoke", {{"Cookie", "other=1; tbk_token=" + server->token()}},
                                          R"({"cmd":"echo","args":{"text":"c"}})", "application/json");
    ASSERT_TRUE(with_cookie);
    EXPECT_EQ(with_cookie->status, 200);
}

TEST_F(LoopbackTest, ServesTheEmbeddedPageWithItsSecurityPolicy)
{
    const auto index = ui_host::lookup("/index.html");
    ASSERT_TRUE(index);
    const std::string cookie = "tbk_token=" + server->token();
    for (const char* path : {"/", "/index.html"}) {
        SCOPED_TRACE(path);
        const auto page = client->Get(path, {{"Cookie", cookie}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body, index->bytes);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page->get_header_value("Content-Security-Policy"), ui_host::page_security_policy());
    }
    int assets = 0;
    for (const auto& file : ui_host::embedded_files()) {
        if (!file.path.starts_with("/assets/")) continue;
        SCOPED_TRACE(file.path);
        const auto asset = client->Get(std::string(file.path), {{"Cookie", cookie}});
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 200);
        EXPECT_EQ(asset->body, ui_host::lookup(file.path)->bytes);
        EXPECT_EQ(asset->get_header_value("Content-Type"), file.content_type);
        EXPECT_FALSE(asset->has_header("Content-Security-Policy"));
        ++assets;
    }
    EXPECT_GT(assets, 0);
}

TEST_F(LoopbackTest, SendsBodiesUncompressedWhateverTheBrowserAccepts)
{
    // Browsers accept brotli; compressing on a connection that stays on this machine only costs
    // time (seconds for the editor's large scripts).
    const httplib::Headers accepting = {{"X-Tbk-Token", server->token()}, {"Accept-Encoding", "gzip, deflate, br"}};
    client->set_decompress(false);
    const auto index = ui_host::lookup("/index.html");
    ASSERT_TRUE(index);
    const auto page = client->Get("/index.html", accepting);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->has_header("Content-Encoding"));
    EXPECT_EQ(page->body, index->bytes);

    const auto invoked = client->Post("/invoke", accepting, R"({"cmd":"announce"})", "application/json");
    ASSERT_TRUE(invoked);
    EXPECT_FALSE(invoked->has_header("Content-Encoding"));
    const auto events = read_stream("/events?after=0", accepting, 1);
    EXPECT_FALSE(events.headers.contains("Content-Encoding"));
    EXPECT_EQ(events.batches.at(0)["count"], 2);
}

TEST_F(LoopbackTest, AnswersUnknownPagePathsWith404AndEveryPathWithoutTokenWith401)
{
    struct Case {
        const char* path;
        bool with_token;
        int status;
    };
    const std::vector<Case> cases = {
        {"/assets/missing.js", true, 404},
        {"/other.html", true, 404},
        {"/assets/", true, 404},
        {"/index.html", false, 401},
        {"/assets/missing.js", false, 401},
        {"/other.html", false, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.with_token ? " with token" : " without token"));
        const auto response = c.with_token ? client->Get(c.path, with_token()) : client->Get(c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_FALSE(response->has_header("Content-Security-Policy"));
    }
}

TEST_F(LoopbackTest, DeliversEventsInEmissionOrder)
{
    const auto invoked = client->Post("/invoke", with_token(), R"({"cmd":"announce"})", "application/json");
    ASSERT_TRUE(invoked);
    const auto reply = tbk::testing::read_events(server->port(), server->token(), 0, std::chrono::seconds(5));
    ASSERT_EQ(reply["events"].size(), 2u);
    EXPECT_EQ(reply["events"][0]["name"], "fs:changed");
    EXPECT_EQ(reply["events"][0]["payload"]["n"], 1);
    EXPECT_EQ(reply["events"][1]["payload"]["n"], 2);
    EXPECT_EQ(reply["next"], 2);
    EXPECT_EQ(reply["missed"], false);

    // Nothing after the last one: the first batch, which comes at once, is empty.
    const auto later = tbk::testing::read_events(server->port(), server->token(), 2);
    EXPECT_TRUE(later["events"].empty());
    EXPECT_EQ(later["next"], 2);
}

TEST_F(LoopbackTest, NewEventsFollowOnTheSameStreamUntilTheServerStops)
{
    std::mutex mutex;
    std::vector<Json> batches;
    std::string pending;
    bool ended = false;
    std::thread reader([&] {
        httplib::Client stream("127.0.0.1", server->port());
        stream.set_read_timeout(std::chrono::seconds(60));
        stream.Get("/events?after=0", with_token(), [&](const char* data, std::size_t length) {
            std::lock_guard lock(mutex);
            pending.append(data, length);
            return tbk::testing::take_batches(pending, [&](Json batch, std::string_view) {
                batches.push_back(std::move(batch));
                return true;
            });
        });
        std::lock_guard lock(mutex);
        ended = true;
    });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return batches.size();
    };
    ASSERT_TRUE(tbk::testing::eventually([&] { return count() == 1; }));
    state.events.emit("pty:data", Json{{"id", "s1"}, {"data", "one"}});
    ASSERT_TRUE(tbk::testing::eventually([&] { return count() == 2; }));
    state.events.emit("pty:exit", Json("s1"));
    ASSERT_TRUE(tbk::testing::eventually([&] { return count() == 3; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(batches[0], Json::parse(R"({"next":0,"missed":false,"count":0,"events":[]})"));
        EXPECT_EQ(batches[1]["events"], Json::parse(R"([{"seq":1,"name":"pty:data","payload":{"id":"s1","data":"one"}}])"));
        EXPECT_EQ(batches[2]["events"], Json::parse(R"([{"seq":2,"name":"pty:exit","payload":"s1"}])"));
        EXPECT_FALSE(ended);
    }
    // Stopping the server ends the stream rather than leaving the page's request hanging.
    server->stop();
    reader.join();
    EXPECT_TRUE(ended);
}

TEST_F(LoopbackTest, EventsFromManyThreadsAreNumberedInTheOrderEachSentThem)
{
    constexpr int senders = 4;
    constexpr int each = 500;
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([this, sender] {
            for (int n = 0; n < each; ++n)
                state.events.emit("bench:data", Json{{"sender", sender}, {"n", n}, {"text", std::string(n % 50, 'x')}});
        });
    }
    for (auto& thread : threads) thread.join();

    // Everything after `after`, in as many batches as the server makes of it.
    const auto events_after = [this](std::uint64_t after) {
        Json events = Json::array();
        for (int batch = 0; batch < senders * each && after < senders * each; ++batch) {
            const auto reply = tbk::testing::read_events(server->port(), server->token(), after, std::chrono::seconds(5));
            for (const auto& event : reply["events"]) events.push_back(event);
            after = reply["next"].get<std::uint64_t>();
        }
        return events;
    };
    const auto all = events_after(0);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(senders * each));
    std::vector<int> next_of(senders, 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& event = all[i];
        ASSERT_EQ(event["seq"], i + 1);
        const int sender = event["payload"]["sender"].get<int>();
        ASSERT_EQ(event["payload"]["n"], next_of[sender]) << "sender " << sender;
        ++next_of[sender];
    }
    // A later stream starts where it asked, with the same numbers.
    const auto rest = events_after(1500);
    ASSERT_EQ(rest.size(), 500u);
    EXPECT_EQ(rest[0], all[1500]);
}

TEST_F(LoopbackTest, TerminalOutputTravelsAsItsOwnBytesAfterItsRecord)
{
    // Text the terminal really gets: escapes, line ends, accents, a four-byte character, a quote.
    const std::string output = "\x1b[1mgras\x1b[0m \"é\" 🙂\r\n\t\\";
    state.events.emit("pty:data", Json{{"id", "s1"}, {"data", output}});
    state.events.emit("fs:changed", Json{{"data", "stays in the JSON"}});

    const auto stream = read_stream("/events?after=0", with_token(), 1);
    EXPECT_EQ(stream.headers.find("Content-Type")->second, "application/octet-stream");
    tbk::testing::StreamRecords records(stream.bytes);
    EXPECT_EQ(Json::parse(records.next().value()), (Json{{"next", 2}, {"missed", false}, {"count", 2}}));
    EXPECT_EQ(records.next(), R"({"seq":1,"name":"pty:data","payload":{"id":"s1"},"bytes":"data"})");
    EXPECT_EQ(records.next(), output);
    EXPECT_EQ(records.next(), R"({"seq":2,"name":"fs:changed","payload":{"data":"stays in the JSON"}})");
    EXPECT_EQ(records.next(), "");
    EXPECT_TRUE(records.done());
}

TEST_F(LoopbackTest, APageFarBehindGetsItsBacklogInBatchesOfBoundedSize)
{
    // Eight megabytes of terminal output waiting: sent as one piece, the server would build and
    // the page would take the whole backlog at once.
    constexpr int events = 128;
    for (int n = 0; n < events; ++n) state.events.emit("pty:data", Json{{"id", "s1"}, {"data", std::string(64 * 1024, 'a' + n % 26)}});

    std::uint64_t count = 0;
    int batches = 0;
    while (count < events && batches < events) {
        const auto stream = read_stream("/events?after=" + std::to_string(count), with_token(), 1);
        ASSERT_EQ(stream.batches.size(), 1u);
        EXPECT_LE(stream.sizes[0], 1024u * 1024u);
        EXPECT_GT(stream.batches[0]["count"], 0);
        count += stream.batches[0]["count"].get<std::uint64_t>();
        EXPECT_EQ(stream.batches[0]["next"], count);
        ++batches;
    }
    EXPECT_EQ(count, static_cast<std::uint64_t>(events));
    EXPECT_GT(batches, 8);
}

TEST(LoopbackToken, IsLongAndDifferentEachTime)
{
    const auto first = ui_host::make_token();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, ui_host::make_token());
}

TEST(LoopbackLifetime, StopRightAfterStartDoesNotHang)
{
    AppState state;
    ThreadPool pool("test-pool", 1);
    commands::Dispatcher dispatcher(state, pool, pool);
    SerialLoop loop;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto server = ui_host::LoopbackServer::start(dispatcher, state.events, loop).value();
        server->stop();
    }
}

TEST_F(LoopbackTest, RequestsWaitingWhenTheMainLoopStopsAreAnswered)
{
    // The main loop stops with a call still queued: the call gets an answer, and the server stops.
    loop.stop();
    const auto response = client->Post("/invoke", with_token(), R"({"cmd":"echo","args":{"text":"hi"}})", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(Json::parse(response->body)["ok"], false);
}
