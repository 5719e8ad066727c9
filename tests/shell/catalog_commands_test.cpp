// The catalog browsing commands through the dispatcher, as the page calls them, against a
// stand-in backend on 127.0.0.1: the request paths, the records, and the cache that answers
// (marked stale) when the backend fails.
#include "shell/catalog_commands.hpp"

#include "core/digest.hpp"
#include "core/fake_backend.hpp"
#include "extensions/agent_catalog.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;
namespace fs = std::filesystem;

namespace {

const Json browse_card = Json::parse(R"({"slug":"demo-skill","official":true,"title":"Demo","summary":"A demo",
    "iconKey":"spark","categories":["dev"],"tags":["a"],"riskLevel":"low","providers":["claude","codex"],
    "currentVersion":"1.2.3","updatedAt":"2026-05-01"})");

Json browse_page_body()
{
    return Json{{"items", Json::array({browse_card})}, {"nextCursor", "n2"}, {"stale", true}, {"fetchedAt", 5}};
}

Json browse_detail_body()
{
    Json detail = browse_card;
    detail["description"] = "Long text";
    detail["capabilities"] = Json{{"network", false}};
    detail["releases"] = Json::array({Json{{"version", "1.2.3"}, {"changelog", "first"}, {"providers", {"claude"}},
                                           {"yanked", false}, {"publishedAt", nullptr}}});
    return detail;
}

class CatalogCommandsTest : public ::testing::Test {
protected:
    CatalogCommandsTest()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        register_commands(dispatcher);
    }

    Result<Json> call(const char* name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    /// The request target of the last request, or "" when none came.
    std::string last_target() const
    {
        const auto requests = service.requests();
        return requests.empty() ? std::string() : requests.back().target;
    }

    std::size_t cache_entries() const
    {
        const auto folder = state.data_root / "catalog-cache";
        if (!fs::is_directory(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    FakeBackend service;
    std::optional<ScopedVariable> address{std::in_place, auth::backend_url_variable, service.base_url()};
    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(CatalogCommandsTest, ListRequestsCarryTheLocaleLimitAndTrimmedFilters)
{
    service.answer_with({200, browse_page_body().dump()});
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "/v1/catalog/agents?locale=fr&limit=24"},
        {Json{{"locale", "en"}, {"limit", 50}, {"query", " caf\xC3\xA9 "}}, "/v1/catalog/agents?locale=en&limit=50&query=caf%C3%A9"},
        {Json{{"limit", 0}}, "/v1/catalog/agents?locale=fr&limit=1"},
        {Json{{"limit", 101}}, "/v1/catalog/agents?locale=fr&limit=100"},
        {Json{{"limit", 255}}, "/v1/catalog/agents?locale=fr&limit=100"},
        {Json{{"query", "   "}, {"category", ""}}, "/v1/catalog/agents?locale=fr&limit=24"},
        {Json{{"query", " a b "}}, "/v1/catalog/agents?locale=fr&limit=24&query=a%20b"},
        {Json{{"locale", ""}}, "/v1/catalog/agents?locale=&limit=24"},
        {Json{{"locale", " en"}}, "/v1/catalog/agents?locale=%20en&limit=24"},
        {Json{{"cursor", "abc=="}, {"risk", "low"}, {"provider", "codex"}, {"category", "a+b/c"}, {"query", "q"}},
         "/v1/catalog/agents?locale=fr&limit=24&query=q&category=a%2Bb%2Fc&provider=codex&risk=low&cursor=abc%3D%3D"},
        // No-break spaces are white space too.
        {Json{{"query", "\xC2\xA0x\xC2\xA0"}}, "/v1/catalog/agents?locale=fr&limit=24&query=x"},
    };
    for (const auto& [input, target] : cases) {
        SCOPED_TRACE(input.dump());
        const auto page = call("catalog_list", Json{{"input", input}});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(last_target(), target);
    }

    // Refused by the arguments' types: nothing is sent.
    const auto sent = service.request_count();
    for (const auto& input : {Json{{"limit", 256}}, Json{{"limit", -1}}, Json{{"limit", 2.5}}, Json{{"query", nullptr}},
                              Json{{"category", 3}}, Json{{"locale", nullptr}}}) {
        SCOPED_TRACE(input.dump());
        const auto refused = call("catalog_list", Json{{"input", input}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().text.starts_with("invalid args `input` for command `catalog_list`")) << refused.error().text;
    }
    EXPECT_FALSE(call("catalog_list", Json::object()).has_value());
    EXPECT_FALSE(call("catalog_list", Json{{"input", "x"}}).has_value());
    EXPECT_EQ(service.request_count(), sent);
}

TEST_F(CatalogCommandsTest, DetailRequestsNeedAValidSlug)
{
    service.answer_with({200, browse_detail_body().dump()});
    const std::string longest(64, 'a');
    for (const auto& slug : {std::string("abc"), std::string("a-b-c"), longest}) {
        SCOPED_TRACE(slug);
        ASSERT_TRUE(call("catalog_get", Json{{"slug", slug}, {"locale", "en"}}).has_value());
        EXPECT_EQ(last_target(), "/v1/catalog/agents/" + slug + "?locale=en");
    }
    ASSERT_TRUE(call("catalog_get", Json{{"slug", "abc"}, {"locale", ""}}).has_value());
    EXPECT_EQ(last_target(), "/v1/catalog/agents/abc?locale=");

    // A refused slug sends nothing and does not read the cache, even with one for the path.
    const auto sent = service.request_count();
    for (const auto& slug : {"ab", "-ab", "ab-", "a--b", "Abc", "a_b", "a/b", "a%2e"}) {
        SCOPED_TRACE(slug);
        const auto refused = call("catalog_get", Json{{"slug", slug}, {"locale", "en"}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "err:catalog_slug");
    }
    EXPECT_EQ(call("catalog_get", Json{{"slug", std::string(65, 'a')}, {"locale", "en"}}).error().text, "err:catalog_slug");
    EXPECT_EQ(service.request_count(), sent);
    EXPECT_FALSE(call("catalog_get", Json{{"slug", "abc"}}).has_value()); // the locale has no default
}

TEST_F(CatalogCommandsTest, FreshAnswersAreStampedAndCachedAsCompactJson)
{
    service.answer_with({200, browse_page_body().dump()});
    const auto before = agent_catalog::now_ms();
    const auto page = call("catalog_list", Json{{"input", Json::object()}}).value();
    const auto after = agent_catalog::now_ms();
    // The backend's own stale and fetchedAt are not taken.
    EXPECT_EQ(page["stale"], false);
    EXPECT_GE(page["fetchedAt"].get<std::int64_t>(), before);
    EXPECT_LE(page["fetchedAt"].get<std::int64_t>(), after);
    EXPECT_EQ(page["items"][0], browse_card);
    EXPECT_EQ(page["nextCursor"], "n2");

    const auto file = agent_catalog::cache_file(state.data_root, "/catalog/agents?locale=fr&limit=24");
    EXPECT_EQ(file.filename().string(), tbk::sha256_hex("/catalog/agents?locale=fr&limit=24") + ".json");
    std::ifstream stream(file);
    std::string stored((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, to_compact_json(page));

    // Inputs that build the same path share an entry; another filter has its own.
    ASSERT_TRUE(call("catalog_list", Json{{"input", Json{{"limit", 24}, {"query", "  "}}}}).has_value());
    EXPECT_EQ(cache_entries(), 1U);
    ASSERT_TRUE(call("catalog_list", Json{{"input", Json{{"query", "x"}}}}).has_value());
    EXPECT_EQ(cache_entries(), 2U);
}

TEST_F(CatalogCommandsTest, RecordsTakeTheirDefaultsAndOneBadPartSpoilsTheAnswer)
{
    Json sparse = browse_card;
    sparse.erase("official");
    sparse.erase("tags");
    sparse.erase("currentVersion");
    sparse["unknown"] = 1;
    service.answer_with({200, Json{{"items", Json::array({sparse})}}.dump()});
    const auto page = call("catalog_list", Json{{"input", Json::object()}}).value();
    const auto& card = page["items"][0];
    EXPECT_EQ(card["official"], false);
    EXPECT_EQ(card["tags"], Json::array());
    EXPECT_EQ(card["currentVersion"], nullptr);
    EXPECT_FALSE(card.contains("unknown"));
    // Every key, in order, absent texts as null.
    std::vector<std::string> page_keys;
    for (const auto& [key, value] : page.items()) page_keys.push_back(key);
    EXPECT_EQ(page_keys, (std::vector<std::string>{"items", "nextCursor", "stale", "fetchedAt"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : card.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "official", "title", "summary", "iconKey", "categories", "tags",
                                               "riskLevel", "providers", "currentVersion", "updatedAt"}));
    EXPECT_EQ(page["nextCursor"], nullptr);

    // capabilities may be null but must be there; a release needs yanked.
    auto detail = browse_detail_body();
    detail["capabilities"] = nullptr;
    service.answer_with({200, detail.dump()});
    EXPECT_EQ(call("catalog_get", Json{{"slug", "abc"}, {"locale", "fr"}}).value()["capabilities"], nullptr);

    const std::vector<std::pair<std::string, std::pair<const char*, Json>>> broken = {
        {"a card without slug", {"catalog_list", [] {
             Json bad = browse_card;
             bad.erase("slug");
             return Json{{"items", Json::array({browse_card, bad})}};
         }()}},
        {"official as text", {"catalog_list", [] {
             Json bad = browse_card;
             bad["official"] = "yes";
             return Json{{"items", Json::array({bad})}};
         }()}},
        {"a release without yanked", {"catalog_get", [] {
             Json bad = browse_detail_body();
             bad["releases"][0].erase("yanked");
             return bad;
         }()}},
        {"no capabilities", {"catalog_get", [] {
             Json bad = browse_detail_body();
             bad.erase("capabilities");
             return bad;
         }()}},
    };
    for (const auto& [name, answer] : broken) {
        SCOPED_TRACE(name);
        service.answer_with({200, answer.second.dump()});
        const Json args = std::string(answer.first) == "catalog_list"
                              ? Json{{"input", Json{{"query", name}}}}
                              : Json{{"slug", "fresh-slug"}, {"locale", name}};
        const auto result = call(answer.first, args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "err:catalog_response");
    }
}

TEST_F(CatalogCommandsTest, FailuresFallBackToTheCacheOfTheSamePath)
{
    struct Failure {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Failure> failures = {
        {"no backend", [this] { address.emplace(auth::backend_url_variable, "http://127.0.0.1:1/v1"); }, "err:catalog_network"},
        {"status 500", [this] { service.answer_with({500, R"({"message":"down"})"}); }, "err:catalog_response"},
        {"garbage", [this] { service.answer_with({200, "<html>", "text/html"}); }, "err:catalog_response"},
        {"empty body", [this] { service.answer_with({200, ""}); }, "err:catalog_response"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        address.emplace(auth::backend_url_variable, service.base_url());
        const Json cached_args{{"input", Json{{"query", "cached " + failure.name}}}};
        const Json uncached_args{{"input", Json{{"query", "never " + failure.name}}}};
        const Json cached_detail{{"slug", "demo-skill"}, {"locale", failure.name}};
        const Json uncached_detail{{"slug", "other-skill"}, {"locale", failure.name}};

        service.answer_with({200, browse_page_body().dump()});
        const auto fresh = call("catalog_list", cached_args).value();
        service.answer_with({200, browse_detail_body().dump()});
        const auto fresh_detail = call("catalog_get", cached_detail).value();

        failure.arrange();
        // Cached: the same record, stale, with the fetch time of the fetch that filled the cache.
        const auto stale = call("catalog_list", cached_args);
        ASSERT_TRUE(stale.has_value()) << stale.error().text;
        EXPECT_EQ(stale->at("stale"), true);
        EXPECT_EQ(stale->at("fetchedAt"), fresh["fetchedAt"]);
        EXPECT_EQ(stale->at("items"), fresh["items"]);
        const auto stale_detail = call("catalog_get", cached_detail);
        ASSERT_TRUE(stale_detail.has_value()) << stale_detail.error().text;
        EXPECT_EQ(stale_detail->at("stale"), true);
        EXPECT_EQ(stale_detail->at("releases"), fresh_detail["releases"]);
        // Not cached: the failure.
        EXPECT_EQ(call("catalog_list", uncached_args).error().text, failure.error);
        EXPECT_EQ(call("catalog_get", uncached_detail).error().text, failure.error);
    }

    // After a stale answer, the next success is fresh and replaces the entry.
    address.emplace(auth::backend_url_variable, service.base_url());
    Json changed = browse_page_body();
    changed["nextCursor"] = "n3";
    service.answer_with({200, changed.dump()});
    const Json args{{"input", Json{{"query", "cached no backend"}}}};
    const auto renewed = call("catalog_list", args).value();
    EXPECT_EQ(renewed["stale"], false);
    EXPECT_EQ(renewed["nextCursor"], "n3");
    service.answer_with({500, ""});
    EXPECT_EQ(call("catalog_list", args).value()["nextCursor"], "n3");
}

TEST_F(CatalogCommandsTest, ABrokenOrUnwritableCacheNeverSpoilsAFreshAnswer)
{
    const Json args{{"input", Json::object()}};
    // The cache folder is a file: fresh answers still come, offline calls then fail.
    fs::create_directories(state.data_root);
    std::ofstream(state.data_root / "catalog-cache") << "not a folder";
    service.answer_with({200, browse_page_body().dump()});
    ASSERT_TRUE(call("catalog_list", args).has_value());
    service.answer_with({500, ""});
    EXPECT_EQ(call("catalog_list", args).error().text, "err:catalog_response");

    // A truncated entry counts as absent, and the next success replaces it.
    fs::remove(state.data_root / "catalog-cache");
    const auto file = agent_catalog::cache_file(state.data_root, "/catalog/agents?locale=fr&limit=24");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"items":[)";
    EXPECT_EQ(call("catalog_list", args).error().text, "err:catalog_response");
    service.answer_with({200, browse_page_body().dump()});
    ASSERT_TRUE(call("catalog_list", args).has_value());
    service.answer_with({500, ""});
    EXPECT_EQ(call("catalog_list", args).value()["stale"], true);
    // No temporary file is left beside the entries.
    EXPECT_EQ(cache_entries(), 1U);
}

TEST(CatalogFetchCached, RefusesPathsThatAreNotCatalogPathsWithoutSending)
{
    FakeBackend service;
    ScopedVariable address(auth::backend_url_variable, service.base_url());
    tbk::testing::TempFolder root;
    for (const auto& path : {"/catalog", "/usage/x", "/catalog/http://x", "catalog/agents"}) {
        SCOPED_TRACE(path);
        const auto fetched = agent_catalog::fetch_cached<agent_catalog::CatalogPage>(root.path(), path);
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().text, "err:catalog_path");
    }
    EXPECT_EQ(service.request_count(), 0U);
}

TEST(CatalogPercentEncode, KeepsUnreservedBytesOnly)
{
    EXPECT_EQ(agent_catalog::percent_encode("a b"), "a%20b");
    EXPECT_EQ(agent_catalog::percent_encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(agent_catalog::percent_encode("a+b/c"), "a%2Bb%2Fc");
    EXPECT_EQ(agent_catalog::percent_encode("AZaz09-._~%&="), "AZaz09-._~%25%26%3D");
}
