// Uploads of the telemetry outbox against a stand-in service on 127.0.0.1: batches of 200 in id
// order, marking, failures that keep events, the opt-out that holds them, one upload at a time,
// and an auto-flush that never waits for the usage.db lock.
#include "usage/telemetry_uploads.hpp"

#include "core/clock.hpp"
#include "core/fake_backend.hpp"
#include "memory/sqlite_test_support.hpp"
#include "support/scoped_variable.hpp"
#include "support/waiting.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <future>
#include <numeric>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;
using tbk::testing::ScopedVariable;
namespace telemetry = tbk::usage::telemetry;

namespace {

/// An in-memory usage.db behind its lock, and a stand-in service the client talks to.
struct UploadFixture {
    UploadFixture() : usage_db(usage::open_usage_in_memory().value()) {}

    void queue(int count)
    {
        usage_db.with([&](sqlite::Database& db) {
            for (int index = 0; index < count; ++index)
                ASSERT_TRUE(telemetry::enqueue_event(db.get(), "feature_used", Json{{"n", queued++}}));
        });
    }
    std::int64_t pending()
    {
        return usage_db.with([](sqlite::Database& db) { return telemetry::pending_count(db.get()); });
    }
    /// The "n" of each event of one upload's body, in order.
    static std::vector<int> uploaded_numbers(const BackendRequest& request)
    {
        std::vector<int> numbers;
        const auto body = parse_json(request.body).value();
        for (const auto& event : body.at("events"))
            numbers.push_back(event.at("payload").at("n").get<int>());
        return numbers;
    }

    Guarded<sqlite::Database> usage_db;
    FakeBackend service;
    ScopedVariable address{auth::backend_url_variable, service.base_url()};
    int queued = 0;
};

std::vector<int> numbers_from(int first, int count)
{
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), first);
    return numbers;
}

} // namespace

TEST(TelemetryFlush, SendsTwoHundredOldestFirstThenTheRest)
{
    UploadFixture fixture;
    fixture.queue(250);

    EXPECT_EQ(telemetry::flush(fixture.usage_db), 200);
    EXPECT_EQ(fixture.pending(), 50);
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 50);
    EXPECT_EQ(fixture.pending(), 0);
    // Nothing left: nothing sent.
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 0);

    const auto requests = fixture.service.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(UploadFixture::uploaded_numbers(requests[0]), numbers_from(0, 200));
    EXPECT_EQ(UploadFixture::uploaded_numbers(requests[1]), numbers_from(200, 50));
    const auto install_id = fixture.usage_db.with([](sqlite::Database& db) { return usage::meta_get(db.get(), "install_id"); });
    ASSERT_TRUE(install_id.has_value());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/telemetry/events");
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_FALSE(request.authorization.has_value());
        const auto body = parse_json(request.body).value();
        EXPECT_EQ(body.at("installId"), *install_id);
        EXPECT_EQ(body.at("events").at(0).at("eventType"), "feature_used");
    }
    // Sent rows stay, stamped, until a purge.
    fixture.usage_db.with([](sqlite::Database& db) {
        EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM telemetry_outbox WHERE sent_at IS NOT NULL"), 250);
    });
}

TEST(TelemetryFlush, WithNothingQueuedSendsNothingButMakesTheInstallId)
{
    UploadFixture fixture;
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 0);
    EXPECT_EQ(fixture.service.request_count(), 0U);
    fixture.usage_db.with([](sqlite::Database& db) { EXPECT_TRUE(usage::meta_get(db.get(), "install_id").has_value()); });
}

TEST(TelemetryFlush, AFailedUploadKeepsEveryEventForTheNextOne)
{
    const struct {
        const char* name;
        FakeBackend::Answer answer;
        const char* error;
    } cases[] = {
        {"EmptyServerError", {500, "", "text/plain"}, "HTTP 500 Internal Server Error"},
        {"Refusal", {403, R"({"message":"installation bloquée"})"}, "installation bloquée"},
        {"Redirect", {307, "", "text/plain", "/v1/other"}, "HTTP 307 Temporary Redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFixture fixture;
        fixture.queue(3);
        fixture.service.answer_with(c.answer);
        const auto result = telemetry::flush(fixture.usage_db);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(fixture.pending(), 3);

        // The next upload sends the same events, and the ones queued since, oldest first.
        fixture.queue(1);
        fixture.service.answer_with({});
        EXPECT_EQ(telemetry::flush(fixture.usage_db), 4);
        EXPECT_EQ(UploadFixture::uploaded_numbers(fixture.service.requests().back()), numbers_from(0, 4));
        EXPECT_EQ(fixture.pending(), 0);
    }
}

TEST(TelemetryFlush, AnUnreachableServiceKeepsTheEvents)
{
    UploadFixture fixture;
    fixture.queue(2);
    fixture.service.hold();
    const auto result = telemetry::flush(fixture.usage_db, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text.starts_with("délai dépassé")) << result.error().text;
    EXPECT_EQ(fixture.pending(), 2);
}

TEST(TelemetryFlush, HoldsEventsQueuedBeforeAnOptOut)
{
    UploadFixture fixture;
    fixture.queue(5);
    fixture.usage_db.with([](sqlite::Database& db) { ASSERT_TRUE(telemetry::set_enabled(db.get(), false)); });
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 0);
    EXPECT_EQ(fixture.service.request_count(), 0U);
    EXPECT_EQ(fixture.pending(), 5);

    // Back on, they go.
    fixture.usage_db.with([](sqlite::Database& db) { ASSERT_TRUE(telemetry::set_enabled(db.get(), true)); });
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 5);
}

TEST(TelemetryFlush, SendsAnUnreadablePayloadAsAnEmptyObjectAndMarksIt)
{
    UploadFixture fixture;
    fixture.queue(1);
    fixture.usage_db.with([](sqlite::Database& db) { ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE telemetry_outbox SET payload = 'garbage{'")); });
    EXPECT_EQ(telemetry::flush(fixture.usage_db), 1);
    const auto body = parse_json(fixture.service.requests().at(0).body).value();
    EXPECT_EQ(body.at("events").at(0).at("payload"), Json::object());
    EXPECT_EQ(fixture.pending(), 0);
}

TEST(TelemetryUploads, RunOneAtATimeAndFoldRequestsMadeDuringOne)
{
    UploadFixture fixture;
    telemetry::Uploads uploads(fixture.usage_db);
    fixture.queue(25);
    fixture.service.hold();

    uploads.flush_in_background();
    ASSERT_TRUE(fixture.service.wait_for_requests(1));
    EXPECT_TRUE(uploads.in_flight());
    // While it is in flight the engine's checks start nothing, 25 waiting or not, and a second
    // background request only asks for one more upload after it.
    for (int tick = 1; tick <= 5; ++tick) uploads.auto_flush(1'000'000 + tick * 200);
    fixture.queue(1);
    uploads.flush_in_background();
    uploads.flush_in_background();
    EXPECT_EQ(fixture.service.request_count(), 1U);

    fixture.service.release();
    ASSERT_TRUE(tbk::testing::eventually([&] { return !uploads.in_flight(); }));
    const auto requests = fixture.service.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(UploadFixture::uploaded_numbers(requests[0]), numbers_from(0, 25));
    EXPECT_EQ(UploadFixture::uploaded_numbers(requests[1]), numbers_from(25, 1));
    EXPECT_EQ(fixture.pending(), 0);
}

TEST(TelemetryUploads, TheCommandsFlushWaitsForTheOneInFlight)
{
    UploadFixture fixture;
    telemetry::Uploads uploads(fixture.usage_db);
    fixture.queue(3);
    fixture.service.hold();
    uploads.flush_in_background();
    ASSERT_TRUE(fixture.service.wait_for_requests(1));

    auto command = std::async(std::launch::async, [&] { return uploads.flush_now(); });
    EXPECT_EQ(command.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    fixture.service.release();
    ASSERT_EQ(command.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The background upload took the three; the command found nothing left to send twice.
    EXPECT_EQ(command.get(), 0);
    EXPECT_EQ(fixture.service.request_count(), 1U);
}

TEST(TelemetryUploads, AutoFlushPausesAfterAFailure)
{
    UploadFixture fixture;
    telemetry::Uploads uploads(fixture.usage_db);
    fixture.queue(30);
    fixture.service.answer_with({503, "", "text/plain"});
    const std::int64_t start = now_ms();

    uploads.auto_flush(start);
    ASSERT_TRUE(fixture.service.wait_for_requests(1));
    ASSERT_TRUE(tbk::testing::eventually([&] { return !uploads.in_flight(); }));
    // 30 events wait, yet the ticks right after the failure send nothing again.
    for (int tick = 1; tick <= 20; ++tick) uploads.auto_flush(start + tick * 200);
    EXPECT_EQ(fixture.service.request_count(), 1U);
    EXPECT_FALSE(uploads.in_flight());
    EXPECT_EQ(fixture.pending(), 30);
}

TEST(TelemetryUploads, AutoFlushNeverWaitsForTheUsageLock)
{
    UploadFixture fixture;
    telemetry::Uploads uploads(fixture.usage_db);
    fixture.queue(1);
    std::future<void> check;
    fixture.usage_db.with([&](sqlite::Database&) {
        // A usage refresh holds the lock: the tick's check returns at once and starts nothing.
        check = std::async(std::launch::async, [&] { uploads.auto_flush(now_ms()); });
        EXPECT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    });
    EXPECT_FALSE(uploads.in_flight());
    EXPECT_EQ(fixture.service.request_count(), 0U);

    // With the lock free, the same check uploads.
    uploads.auto_flush(now_ms());
    ASSERT_TRUE(fixture.service.wait_for_requests(1));
}

TEST(TelemetryUploads, FinishEndsTheUploadInFlight)
{
    UploadFixture fixture;
    telemetry::Uploads uploads(fixture.usage_db);
    fixture.queue(2);
    fixture.service.hold();
    uploads.flush_in_background();
    ASSERT_TRUE(fixture.service.wait_for_requests(1));

    auto finishing = std::async(std::launch::async, [&] { uploads.finish(std::chrono::milliseconds(0)); });
    ASSERT_EQ(finishing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(uploads.in_flight());
    EXPECT_EQ(fixture.pending(), 2);
    // Nothing more starts once the program ends.
    uploads.flush_in_background();
    EXPECT_FALSE(uploads.in_flight());
    EXPECT_EQ(fixture.service.request_count(), 1U);
}
