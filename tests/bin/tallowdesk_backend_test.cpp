// The real program in loopback mode against a stand-in backend service on 127.0.0.1: the
// start-up upload, the tier verdict, an opt-out that keeps queued events on the machine, and the
// skills catalog answered from its cache once the service is gone.
#include "core/fake_backend.hpp"
#include "core/json.hpp"
#include "extensions/catalog_fixture.hpp"
#include "support/build_facts.hpp"
#include "support/served_program.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace tbk;
using tbk::test_support::FakeBackend;

TEST(TallowdeskBackend, UploadsAppOpenedAtStartAndRelaysTheTierVerdict)
{
    tbk::testing::TempFolder config;
    FakeBackend service;
    // One answer serves both: the upload only reads the status.
    service.answer_with({200, R"({"ok":true,"output":{"tier":"deep","requires":["web"]}})"});
    tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), service.base_url());
    ASSERT_TRUE(program.serving());

    ASSERT_TRUE(service.wait_for_requests(1));
    const auto upload = service.requests()[0];
    EXPECT_EQ(upload.path, "/v1/telemetry/events");
    const auto body = parse_json(upload.body).value();
    ASSERT_EQ(body.at("events").size(), 1U);
    EXPECT_EQ(body.at("events")[0].at("eventType"), "app_opened");
    EXPECT_EQ(to_compact_json(body.at("events")[0].at("payload")), R"({"os":"linux","version":"4.5.0"})");
    const auto install_id = body.at("installId").get<std::string>();
    EXPECT_TRUE(std::regex_match(install_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << install_id;
    ASSERT_TRUE(tbk::testing::eventually(
        [&] { return program.invoke("usage_telemetry_state")["value"]["pending"] == 0; }));

    const auto verdict = program.invoke("routing_llm_tier", Json{{"brief", "design the sync protocol"}});
    EXPECT_EQ(verdict, (Json{{"ok", true}, {"value", {{"tier", "deep"}, {"requires", {"web"}}}}}));
    const auto asked = service.requests().back();
    EXPECT_EQ(asked.path, "/v1/llm/routing.tier");
    EXPECT_EQ(parse_json(asked.body).value(), (Json{{"brief", "design the sync protocol"}, {"installId", install_id}}));
}

TEST(TallowdeskBackend, AfterAnOptOutTheFlushSendsNothing)
{
    tbk::testing::TempFolder config;
    FakeBackend service;
    // The start-up upload fails: "app_opened" stays queued.
    service.answer_in_turn({{500, "", "text/plain"}, {200, "{}"}});
    tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), service.base_url());
    ASSERT_TRUE(program.serving());
    ASSERT_TRUE(service.wait_for_requests(1));
    ASSERT_TRUE(tbk::testing::eventually([&] {
        const auto state = program.invoke("usage_telemetry_state");
        return state["value"]["pending"] == 1;
    }));

    EXPECT_EQ(program.invoke("usage_telemetry_set_optin", Json{{"on", false}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(program.invoke("usage_telemetry_flush"), (Json{{"ok", true}, {"value", 0}}));
    EXPECT_EQ(program.invoke("usage_telemetry_state"),
              (Json{{"ok", true}, {"value", {{"enabled", false}, {"pending", 1}, {"noticeShown", false}}}}));
    EXPECT_EQ(service.request_count(), 1U);

    // Switched back on, the held event is uploaded once: by the command, or by the engine's own
    // upload when its tick comes first (then the command finds nothing left to send).
    EXPECT_EQ(program.invoke("usage_telemetry_set_optin", Json{{"on", true}}), (Json{{"ok", true}, {"value", nullptr}}));
    const auto flushed = program.invoke("usage_telemetry_flush");
    EXPECT_TRUE(flushed == (Json{{"ok", true}, {"value", 1}}) || flushed == (Json{{"ok", true}, {"value", 0}})) << flushed;
    EXPECT_TRUE(tbk::testing::eventually(
        [&] { return program.invoke("usage_telemetry_state")["value"]["pending"] == 0; }));
    EXPECT_EQ(service.request_count(), 2U);
}

TEST(TallowdeskBackend, TheCatalogAnswersFromItsCacheOnceTheServiceIsGone)
{
    tbk::testing::TempFolder config;
    std::optional<FakeBackend> service(std::in_place);
    // The service lists one entry whose release is signed by a key made here.
    const catalog_fixture::SigningKey key;
    const auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}});
    const Json card = {{"slug", "demo-skill"}, {"title", "Demo"}, {"summary", "A demo"}, {"iconKey", "spark"},
                       {"categories", {"dev"}}, {"riskLevel", "low"}, {"providers", {"claude"}}, {"currentVersion", "1.2.3"}};
    Json detail = card;
    detail["description"] = "Long text";
    detail["capabilities"] = Json{{"network", false}};
    detail["releases"] = Json::array({Json{{"version", "1.2.3"}, {"changelog", "first"}, {"providers", {"claude"}},
                                           {"yanked", false}, {"publishedAt", release.envelope.manifest.published_at}}});
    service->answer_by([&](const test_support::BackendRequest& request) -> FakeBackend::Answer {
        if (request.path == "/v1/catalog/agents") return {200, Json{{"items", Json::array({card})}, {"nextCursor", nullptr}}.dump()};
        if (request.path == "/v1/catalog/agents/demo-skill") return {200, detail.dump()};
        return {200, "{}"};
    });
    tbk::testing::ServedProgram program(tbk::testing::tallowdesk_path(), config.path(), service->base_url());
    ASSERT_TRUE(program.serving());

    const Json list_args{{"input", Json{{"query", "demo"}, {"locale", "en"}}}};
    const Json get_args{{"slug", "demo-skill"}, {"locale", "en"}};
    const auto listed = program.invoke("catalog_list", list_args);
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["value"]["items"][0]["slug"], "demo-skill");
    EXPECT_EQ(listed["value"]["stale"], false);
    const auto got = program.invoke("catalog_get", get_args);
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["value"]["releases"][0]["version"], "1.2.3");
    EXPECT_EQ(got["value"]["stale"], false);

    service.reset();
    const auto offline_list = program.invoke("catalog_list", list_args);
    ASSERT_EQ(offline_list["ok"], true) << offline_list.dump();
    EXPECT_EQ(offline_list["value"]["stale"], true);
    EXPECT_EQ(offline_list["value"]["fetchedAt"], listed["value"]["fetchedAt"]);
    EXPECT_EQ(offline_list["value"]["items"], listed["value"]["items"]);
    const auto offline_get = program.invoke("catalog_get", get_args);
    ASSERT_EQ(offline_get["ok"], true) << offline_get.dump();
    EXPECT_EQ(offline_get["value"]["stale"], true);
    EXPECT_EQ(offline_get["value"]["description"], "Long text");
    // A request never made has nothing cached.
    EXPECT_EQ(program.invoke("catalog_get", Json{{"slug", "other-skill"}, {"locale", "en"}}),
              (Json{{"ok", false}, {"error", "err:catalog_network"}}));
}
