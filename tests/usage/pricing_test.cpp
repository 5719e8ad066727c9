// Pricing: the settings file and its reading rules, the catalogue in both schemas and the
// built-in snapshot, the staleness test, resolve_price, the cost rollup's arithmetic, the rate
// windows from live screens, and the usage report.
#include "usage/pricing.hpp"

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "shell/usage_commands.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "terminals/screen.hpp"
#include "usage/usage_db.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::usage::pricing;

namespace {

constexpr std::int64_t price_day_ms = 86'400'000;

Json pricing_json(std::string_view text)
{
    return parse_json(text).value();
}

class UsagePricing : public ::testing::Test {
protected:
    sqlite3* db() { return database.get(); }

    /// One sub_usage sample.
    void sample(std::string_view day, std::string_view provider, std::optional<std::string_view> model, std::int64_t in,
                std::int64_t out, std::int64_t cache_read = 0, std::int64_t cache_write = 0, bool exact = true,
                std::int64_t messages = 1)
    {
        auto insert = sqlite::Statement::prepare(db(), "INSERT INTO sub_usage (provider, model, day, messages, tokens_in, "
                                                       "tokens_out, cache_read, cache_write, tokens_exact, sampled_at) "
                                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)")
                          .value();
        insert.bind(1, provider);
        if (model) insert.bind(2, *model);
        else insert.bind_null(2);
        insert.bind(3, day).bind(4, messages).bind(5, in).bind(6, out).bind(7, cache_read).bind(8, cache_write);
        insert.bind(9, std::int64_t{exact ? 1 : 0});
        ASSERT_TRUE(insert.run());
    }

    /// cost_rollup_daily as "day provider in out api plan saved exact".
    std::vector<std::string> cost_rows()
    {
        std::vector<std::string> rows;
        auto select = sqlite::Statement::prepare(db(), "SELECT day, provider, tokens_in, tokens_out, api_cost_usd, "
                                                       "plan_cost_usd, saved_usd, tokens_exact FROM cost_rollup_daily "
                                                       "ORDER BY day, provider")
                          .value();
        while (select.step().value())
            rows.push_back(fmt::format("{} {} {} {} {:.4f} {:.4f} {:.4f} {}", *select.column_text(0), *select.column_text(1),
                                       select.column_int(2), select.column_int(3), select.column_double(4),
                                       select.column_double(5), select.column_double(6), select.column_int(7)));
        return rows;
    }

    sqlite::Database database = usage::open_usage_in_memory().value();
};

} // namespace

TEST(UsagePricingConfig, DefaultsRoundTripInKeyOrder)
{
    const Json encoded = encode(default_config());
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"planMonthlyUsd", "catalogSource", "catalogRefreshDays", "overrides",
                                              "providerFallback", "estimateTokensFromChars", "charsPerToken"}));
    EXPECT_EQ(to_compact_json(encoded["providerFallback"]["codex"]),
              R"({"inPerMTok":2.5,"outPerMTok":10.0,"cacheReadPerMTok":null,"cacheWritePerMTok":null})");
    EXPECT_EQ(encoded["planMonthlyUsd"]["claude"], 100.0);
    EXPECT_EQ(encoded["charsPerToken"], 4);
    EXPECT_EQ(encoded["estimateTokensFromChars"], true);
    EXPECT_TRUE(encoded["catalogSource"].get<std::string>().starts_with("https://"));

    PricingConfig decoded;
    ASSERT_TRUE(decode(encoded, decoded));
    EXPECT_EQ(decoded, default_config());
}

TEST(UsagePricingConfig, ReadingRulesRefuseIncompleteOrWrongRecords)
{
    const std::string base_keys = R"("planMonthlyUsd":{},"catalogSource":"https://x","overrides":{},"providerFallback":{},"estimateTokensFromChars":false)";
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"complete", "{" + base_keys + R"(,"catalogRefreshDays":0,"charsPerToken":4294967295,"extra":1})", true},
        {"charsPerToken missing", "{" + base_keys + R"(,"catalogRefreshDays":7})", false},
        {"fractional days", "{" + base_keys + R"(,"catalogRefreshDays":7.5,"charsPerToken":4})", false},
        {"negative days", "{" + base_keys + R"(,"catalogRefreshDays":-1,"charsPerToken":4})", false},
        {"days past 32 bits", "{" + base_keys + R"(,"catalogRefreshDays":4294967296,"charsPerToken":4})", false},
        {"a price that is a text",
         R"({"planMonthlyUsd":{"claude":"100"},"catalogSource":"s","catalogRefreshDays":7,"overrides":{},"providerFallback":{},"estimateTokensFromChars":true,"charsPerToken":4})",
         false},
        {"a ModelPrice without outPerMTok",
         R"({"planMonthlyUsd":{},"catalogSource":"s","catalogRefreshDays":7,"overrides":{"m":{"inPerMTok":1}},"providerFallback":{},"estimateTokensFromChars":true,"charsPerToken":4})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PricingConfig config;
        EXPECT_EQ(decode(pricing_json(c.text), config).has_value(), c.accepted);
    }
}

TEST(UsagePricingConfig, AModelPriceMayLackCachePricesOrBeAnArray)
{
    const struct {
        const char* text;
        ModelPrice price;
    } cases[] = {
        {R"({"inPerMTok":1,"outPerMTok":2})", {1, 2, std::nullopt, std::nullopt}},
        {R"({"inPerMTok":1,"outPerMTok":2,"cacheReadPerMTok":null,"cacheWritePerMTok":0.5})", {1, 2, std::nullopt, 0.5}},
        {R"([1, 2.5, 0.1, null])", {1, 2.5, 0.1, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ModelPrice price;
        ASSERT_TRUE(decode(pricing_json(c.text), price));
        EXPECT_EQ(price, c.price);
    }
    EXPECT_EQ(to_compact_json(encode(ModelPrice{1, 2, std::nullopt, std::nullopt})),
              R"({"inPerMTok":1.0,"outPerMTok":2.0,"cacheReadPerMTok":null,"cacheWritePerMTok":null})");
}

TEST(UsagePricingConfig, TheFileIsSavedWholeAndABadOneReadsAsDefaults)
{
    tbk::testing::TempFolder folder;
    const auto root = folder.path() / "data" / "root";
    EXPECT_EQ(load_config(root), default_config()); // no file yet

    PricingConfig config = default_config();
    config.catalog_refresh_days = 3;
    config.overrides["m"] = ModelPrice{1, 2, std::nullopt, 4};
    ASSERT_TRUE(save_config(root, config));
    const std::string saved = tbk::testing::read_text(root / "usage_pricing.json");
    EXPECT_TRUE(saved.starts_with("{\n  \"planMonthlyUsd\": {")) << saved;
    EXPECT_EQ(load_config(root), config);

    // A file with a repeated key is unusable as a whole: the defaults, and a copy kept aside.
    tbk::testing::write_text(root / "usage_pricing.json", R"({"catalogRefreshDays":1,"catalogRefreshDays":2})");
    EXPECT_EQ(load_config(root), default_config());
    bool copied = false;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        copied = copied || entry.path().filename().string().starts_with("usage_pricing.json.invalid");
    EXPECT_TRUE(copied);
}

TEST(UsageCatalog, NormalisesBothSchemasAndRefusesTheRest)
{
    const struct {
        const char* name;
        std::string text;
        std::optional<Catalog> catalog;
    } cases[] = {
        {"models schema, text members skipped",
         R"({"_dated":"x","models":{"a":{"inPerMTok":1,"outPerMTok":2},"_comment":"text","b":[3,4,null,5]}})",
         Catalog{{"a", {1, 2, std::nullopt, std::nullopt}}, {"b", {3, 4, std::nullopt, 5}}}},
        {"public list per token",
         R"({"sample_spec":"doc","gpt-x":{"input_cost_per_token":2.5e-06,"output_cost_per_token":1e-05,"cache_read_input_token_cost":2.5e-07},"bad":{"input_cost_per_token":"1","output_cost_per_token":1}})",
         Catalog{{"gpt-x", {2.5, 10, 0.25, std::nullopt}}}},
        {"a models object with nothing readable falls back to the public reading",
         R"({"models":{"x":"y"},"m":{"input_cost_per_token":1e-06,"output_cost_per_token":2e-06,"cache_creation_input_token_cost":3e-06}})",
         Catalog{{"m", {1, 2, std::nullopt, 3}}}},
        {"every entry skipped", R"({"m":{"input_cost_per_token":"1","output_cost_per_token":1}})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"not an object", "[1,2]", std::nullopt},
        {"empty object", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto catalog = normalize_catalog(c.text);
        ASSERT_EQ(catalog.has_value(), c.catalog.has_value());
        if (!catalog) continue;
        ASSERT_EQ(catalog->size(), c.catalog->size());
        for (const auto& [id, price] : *c.catalog) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(catalog->contains(id));
            const ModelPrice& got = catalog->at(id);
            EXPECT_DOUBLE_EQ(got.in_per_mtok, price.in_per_mtok);
            EXPECT_DOUBLE_EQ(got.out_per_mtok, price.out_per_mtok);
            EXPECT_EQ(got.cache_read_per_mtok.has_value(), price.cache_read_per_mtok.has_value());
            if (price.cache_read_per_mtok) {
                EXPECT_DOUBLE_EQ(*got.cache_read_per_mtok, *price.cache_read_per_mtok);
            }
            EXPECT_EQ(got.cache_write_per_mtok.has_value(), price.cache_write_per_mtok.has_value());
            if (price.cache_write_per_mtok) {
                EXPECT_DOUBLE_EQ(*got.cache_write_per_mtok, *price.cache_write_per_mtok);
            }
        }
    }
}

TEST(UsageCatalog, TheSnapshotPricesTheAntigravityModels)
{
    const auto snapshot = normalize_catalog(builtin_snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->size(), 18U);
    for (const char* id : {"gemini-3.6-flash-high", "gemini-3.6-flash-medium", "gemini-3.6-flash-low", "gemini-3.5-flash-high",
                           "gemini-3.5-flash-medium", "gemini-3.5-flash-low", "gemini-3.1-pro-high", "gemini-3.1-pro-low",
                           "claude-sonnet-4-6", "claude-opus-4-6-thinking", "gpt-oss-120b-medium"})
        EXPECT_TRUE(snapshot->contains(id)) << id;
    EXPECT_EQ(snapshot->at("claude-sonnet-4-6"), (ModelPrice{3.0, 15.0, 0.3, 3.75}));
    EXPECT_EQ(snapshot->at("gpt-5.5"), (ModelPrice{2.5, 10.0, 0.25, std::nullopt}));
    EXPECT_NE(builtin_snapshot().find("\r\n"), std::string_view::npos);
}

TEST(UsageCatalog, ResolvePriceTakesOverrideThenCatalogueThenProviderFallback)
{
    PricingConfig config = default_config();
    config.overrides["m-over"] = ModelPrice{9, 9, std::nullopt, std::nullopt};
    const Catalog catalog{{"m-over", {1, 1, std::nullopt, std::nullopt}}, {"m-cat", {2, 2, std::nullopt, std::nullopt}}};
    const struct {
        const char* provider;
        std::optional<std::string> model;
        std::optional<double> in;
    } cases[] = {
        {"claude", "m-over", 9},
        {"claude", "m-cat", 2},
        {"claude", "M-CAT", 3},      // no case folding: the fallback of claude
        {"claude", std::nullopt, 3},
        {"vibe", "unknown", std::nullopt},
        {"vibe", std::nullopt, std::nullopt},
        {"codex", "m-cat-extended", 2.5}, // no prefix matching
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model.value_or("-"));
        const auto price = resolve_price(config, catalog, c.provider, c.model);
        ASSERT_EQ(price.has_value(), c.in.has_value());
        if (price) {
            EXPECT_EQ(price->in_per_mtok, *c.in);
        }
    }
}

TEST_F(UsagePricing, StoredCatalogueStalenessFollowsTheRefreshDays)
{
    PricingConfig config = default_config();
    const std::int64_t fetched = 1'700'000'000'000;
    EXPECT_TRUE(catalog_is_stale(db(), config, fetched)); // never fetched
    ASSERT_TRUE(usage::meta_set(db(), catalog_fetched_at_key, std::to_string(fetched)));
    const struct {
        std::uint32_t days;
        std::int64_t now;
        bool stale;
    } cases[] = {
        {7, fetched + 7 * price_day_ms, false},
        {7, fetched + 7 * price_day_ms + 1, true},
        {7, fetched + 6 * price_day_ms, false},
        {7, fetched + 8 * price_day_ms, true},
        {0, fetched, false},
        {0, fetched + 1, true},
        {4'294'967'295U, fetched + 1000 * 365 * price_day_ms, false}, // no overflow of the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " " + std::to_string(c.now - fetched));
        config.catalog_refresh_days = c.days;
        EXPECT_EQ(catalog_is_stale(db(), config, c.now), c.stale);
    }
    ASSERT_TRUE(usage::meta_set(db(), catalog_fetched_at_key, "12 days"));
    EXPECT_TRUE(catalog_is_stale(db(), config, fetched));
}

TEST_F(UsagePricing, StoreCatalogKeepsOnlyWhatNormalises)
{
    ASSERT_TRUE(store_catalog(db(), "http://first", R"({"models":{"a":{"inPerMTok":1,"outPerMTok":2}}})"));
    const auto refused = store_catalog(db(), "http://second", "[]");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "catalogue non normalisable (schéma inconnu)");
    EXPECT_EQ(usage::meta_get(db(), catalog_source_key), "http://first");
    EXPECT_EQ(usage::meta_get(db(), catalog_key), R"({"models":{"a":{"inPerMTok":1,"outPerMTok":2}}})");
    EXPECT_TRUE(current_catalog(db()).contains("a"));
}

TEST_F(UsagePricing, TheCostRollupPricesEachDayAndSpreadsThePlan)
{
    // claude: sonnet from the snapshot (18.0), no model from the fallback (18.0); the $100 plan
    // spread over the 4 days of March that have claude samples.
    sample("2026-03-01", "claude", "claude-sonnet-4-6", 1'000'000, 1'000'000);
    sample("2026-03-01", "claude", std::nullopt, 1'000'000, 1'000'000, 0, 0, false);
    sample("2026-03-02", "claude", "claude-sonnet-4-6", 0, 0, 1'000'000, 1'000'000);
    sample("2026-03-03", "claude", "claude-sonnet-4-6", 10, 10);
    sample("2026-03-04", "claude", "claude-sonnet-4-6", 10, 10);
    sample("2026-04-01", "claude", "claude-sonnet-4-6", 10, 10);
    // vibe: no catalogue entry, no fallback, no plan.
    sample("2026-03-01", "vibe", std::nullopt, 1'000'000, 1'000'000);
    // codex: a cache price the snapshot lacks counts 0.
    sample("2026-03-01", "codex", "gpt-5.5", 1'000'000, 0, 1'000'000, 1'000'000);

    ASSERT_TRUE(rebuild_cost_rollup(db(), default_config()));
    EXPECT_EQ(cost_rows(), (std::vector<std::string>{
                               "2026-03-01 claude 2000000 2000000 36.0000 25.0000 11.0000 0",
                               "2026-03-01 codex 1000000 0 2.7500 20.0000 0.0000 1",
                               "2026-03-01 vibe 1000000 1000000 0.0000 0.0000 0.0000 1",
                               "2026-03-02 claude 0 0 4.0500 25.0000 0.0000 1",
                               "2026-03-03 claude 10 10 0.0002 25.0000 0.0000 1",
                               "2026-03-04 claude 10 10 0.0002 25.0000 0.0000 1",
                               "2026-04-01 claude 10 10 0.0002 100.0000 0.0000 1",
                           }));

    // An override wins over the catalogue; the rebuild rewrites every day.
    PricingConfig config = default_config();
    config.overrides["claude-sonnet-4-6"] = ModelPrice{1, 1, std::nullopt, std::nullopt};
    config.plan_monthly_usd["claude"] = 0;
    ASSERT_TRUE(rebuild_cost_rollup(db(), config));
    EXPECT_EQ(cost_rows().front(), "2026-03-01 claude 2000000 2000000 20.0000 0.0000 20.0000 0");
}

TEST_F(UsagePricing, AStoredCatalogueWinsOverTheSnapshotUnlessItIsNotJson)
{
    sample("2026-03-01", "claude", "claude-sonnet-4-6", 1'000'000, 0);
    ASSERT_TRUE(usage::meta_set(db(), catalog_key, R"({"claude-sonnet-4-6":{"input_cost_per_token":5e-06,"output_cost_per_token":0}})"));
    ASSERT_TRUE(rebuild_cost_rollup(db(), default_config()));
    EXPECT_EQ(cost_rows(), (std::vector<std::string>{"2026-03-01 claude 1000000 0 5.0000 100.0000 0.0000 1"}));

    ASSERT_TRUE(usage::meta_set(db(), catalog_key, "not json"));
    ASSERT_TRUE(usage::meta_set(db(), catalog_fetched_at_key, "1700000000000"));
    ASSERT_TRUE(rebuild_cost_rollup(db(), default_config()));
    EXPECT_EQ(cost_rows(), (std::vector<std::string>{"2026-03-01 claude 1000000 0 3.0000 100.0000 0.0000 1"}));
    EXPECT_EQ(build_report(db()).value().economy.catalog_fetched_at, 1'700'000'000'000);
}

TEST_F(UsagePricing, TheRateWindowOfAProviderIsItsLatestReset)
{
    screen::Store screens;
    for (const auto& [id, provider, text] : {std::tuple{"a", "claude", "Usage limit reached, resets in 1h\r\n"},
                                             std::tuple{"b", "claude", "Usage limit reached, resets in 2h\r\n"},
                                             std::tuple{"c", "codex", "all good\r\n"}}) {
        screens.register_session(id, provider, "/p", 24, 80);
        screens.feed(id, text);
    }
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO rate_windows VALUES ('codex', 'local', 5, 5, 0), ('vibe', 'local', 7, 7, 0)"));
    const std::int64_t before = tbk::now_ms();
    refresh_rate_windows(db(), commands::screen_limits(screens, before));
    const std::int64_t after = tbk::now_ms();

    std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> windows;
    auto select = sqlite::Statement::prepare(db(), "SELECT provider, resume_at, capacity_pct FROM rate_windows").value();
    while (select.step().value())
        windows[*select.column_text(0)] = {select.column_is_null(1) ? std::nullopt : std::optional(select.column_int(1)),
                                           select.column_is_null(2) ? std::nullopt : std::optional(select.column_int(2))};
    ASSERT_EQ(windows.size(), 3U);
    ASSERT_TRUE(windows["claude"].first);
    EXPECT_GE(*windows["claude"].first, before + 2 * 3'600'000);
    EXPECT_LE(*windows["claude"].first, after + 2 * 3'600'000);
    EXPECT_EQ(windows["claude"].second, 0);
    // A live session without a notice clears its provider's row; one without a session keeps it.
    EXPECT_EQ(windows["codex"], std::make_pair(std::optional<std::int64_t>(), std::optional<std::int64_t>()));
    EXPECT_EQ(windows["vibe"], std::make_pair(std::optional<std::int64_t>(7), std::optional<std::int64_t>(0)));
}

TEST_F(UsagePricing, AnEmptyDatabaseGivesAnEmptyReport)
{
    const Json report = encode(build_report(db()).value());
    EXPECT_EQ(to_compact_json(report["subscriptions"]), "[]");
    EXPECT_EQ(to_compact_json(report["activity"]), "[]");
    EXPECT_EQ(to_compact_json(report["economy"]),
              R"({"savedUsdTotal":0.0,"byProvider":[],"catalogFetchedAt":null,"catalogSource":null})");
    EXPECT_GT(report["generatedAt"].get<std::int64_t>(), 0);
}

TEST_F(UsagePricing, TheReportGroupsByProviderAndModelNullModelFirst)
{
    sample("2026-03-01", "codex", "gpt-5.5", 1, 2, 0, 0, true, 1);
    sample("2026-03-01", "claude", "z-model", 1, 2, 3, 4, true, 1);
    sample("2026-03-02", "claude", "z-model", 10, 20, 30, 40, false, 2);
    sample("2026-03-01", "claude", std::nullopt, 5, 5, 0, 0, true, 3);
    sample("2026-03-01", "claude", "a-model", 7, 7, 0, 0, true, 4);
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO rate_windows VALUES ('claude', 'local', 99, 1, 0), ('vibe', 'local', 5, 1, 0)"));
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO orch_rollup_daily VALUES ('d', '/b', 'codex', 1, 1, 2, 0, 10), "
                                   "('d', '/a', 'claude', 2, 1, 0, 1, 5)"));
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO cost_rollup_daily VALUES ('d1', 'claude', 0, 0, 10, 4, 6, 1), "
                                   "('d2', 'claude', 0, 0, 1, 2, 0, 1), ('d1', 'codex', 0, 0, 3, 1, 2, 1)"));
    ASSERT_TRUE(usage::meta_set(db(), catalog_fetched_at_key, "abc"));
    ASSERT_TRUE(usage::meta_set(db(), catalog_source_key, "http://prices"));

    const Json report = encode(build_report(db()).value());
    EXPECT_EQ(to_compact_json(report["subscriptions"]),
              R"([{"provider":"claude","model":null,"messages":3,"tokensIn":5,"tokensOut":5,"cacheRead":0,"cacheWrite":0,"tokensExact":true,"resumeAt":99,"capacityPct":0},)"
              R"({"provider":"claude","model":"a-model","messages":4,"tokensIn":7,"tokensOut":7,"cacheRead":0,"cacheWrite":0,"tokensExact":true,"resumeAt":99,"capacityPct":0},)"
              R"({"provider":"claude","model":"z-model","messages":3,"tokensIn":11,"tokensOut":22,"cacheRead":33,"cacheWrite":44,"tokensExact":false,"resumeAt":99,"capacityPct":0},)"
              R"({"provider":"codex","model":"gpt-5.5","messages":1,"tokensIn":1,"tokensOut":2,"cacheRead":0,"cacheWrite":0,"tokensExact":true,"resumeAt":null,"capacityPct":null}])");
    EXPECT_EQ(to_compact_json(report["activity"]),
              R"([{"project":"/a","provider":"claude","sessions":2,"agentsLaunched":1,"unitsDone":0,"unitsFailed":1,"activeMs":5},)"
              R"({"project":"/b","provider":"codex","sessions":1,"agentsLaunched":1,"unitsDone":2,"unitsFailed":0,"activeMs":10}])");
    EXPECT_EQ(to_compact_json(report["economy"]),
              R"({"savedUsdTotal":8.0,"byProvider":[{"provider":"claude","apiCostUsd":11.0,"planCostUsd":6.0,"savedUsd":6.0},)"
              R"({"provider":"codex","apiCostUsd":3.0,"planCostUsd":1.0,"savedUsd":2.0}],"catalogFetchedAt":null,"catalogSource":"http://prices"})");
}

TEST_F(UsagePricing, TokenSumsPastSixtyFourBitsDoNotBreakTheReport)
{
    sample("2026-03-01", "claude", std::nullopt, std::numeric_limits<std::int64_t>::max(), 1);
    sample("2026-03-02", "claude", std::nullopt, std::numeric_limits<std::int64_t>::max(), 1);
    ASSERT_TRUE(rebuild_cost_rollup(db(), default_config()));
    const auto report = build_report(db());
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->subscriptions.at(0).tokens_in, std::numeric_limits<std::int64_t>::max());
}
