#include "usage/pricing.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_file.hpp"
#include "core/sqlite.hpp"
#include "usage/collect_subscription.hpp"
#include "usage/usage_db.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace tbk::usage::pricing {

namespace {

constexpr double per_million = 1'000'000.0;
constexpr std::int64_t pricing_day_ms = 86'400'000;

// The offline fallback, in the "models" schema (CRLF line ends, as the file was kept).
constexpr std::string_view builtin_snapshot_text =
    "{\r\n"
    "  \"_comment\": \"Instantané de secours hors ligne : prix indicatifs en dollars par million de tokens, "
    "datés 2026-06. Remplacé à l'exécution par le catalogue public rafraîchi automatiquement, désigné par "
    "catalogSource dans usage_pricing.json.\",\r\n"
    "  \"_dated\": \"2026-06\",\r\n"
    "  \"models\": {\r\n"
    "    \"claude-opus-4-x\": { \"inPerMTok\": 15.0, \"outPerMTok\": 75.0, \"cacheReadPerMTok\": 1.5, \"cacheWritePerMTok\": 18.75 },\r\n"
    "    \"claude-opus-4-8\": { \"inPerMTok\": 15.0, \"outPerMTok\": 75.0, \"cacheReadPerMTok\": 1.5, \"cacheWritePerMTok\": 18.75 },\r\n"
    "    \"claude-sonnet-4-6\": { \"inPerMTok\": 3.0, \"outPerMTok\": 15.0, \"cacheReadPerMTok\": 0.3, \"cacheWritePerMTok\": 3.75 },\r\n"
    "    \"claude-haiku-4-5\": { \"inPerMTok\": 1.0, \"outPerMTok\": 5.0, \"cacheReadPerMTok\": 0.1, \"cacheWritePerMTok\": 1.25 },\r\n"
    "    \"gpt-5.5\": { \"inPerMTok\": 2.5, \"outPerMTok\": 10.0, \"cacheReadPerMTok\": 0.25 },\r\n"
    "    \"gpt-5.1\": { \"inPerMTok\": 2.0, \"outPerMTok\": 8.0, \"cacheReadPerMTok\": 0.2 },\r\n"
    "    \"gemini-3.1-pro\": { \"inPerMTok\": 1.25, \"outPerMTok\": 5.0, \"cacheReadPerMTok\": 0.3125 },\r\n"
    "    \"gemini-3.1-flash\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"_comment_antigravity\": \"Les onze modèles servis par l'outil en ligne de commande Antigravity. Le niveau "
    "d'effort fait partie de l'identifiant : chaque variante est sa propre entrée du catalogue, et resolve_price ne "
    "retombe pas sur le prix du fournisseur. Les modèles d'autres éditeurs servis par Antigravity sont au prix de "
    "leur éditeur.\",\r\n"
    "    \"gemini-3.6-flash-high\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.6-flash-medium\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.6-flash-low\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.5-flash-high\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.5-flash-medium\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.5-flash-low\": { \"inPerMTok\": 0.3, \"outPerMTok\": 1.2 },\r\n"
    "    \"gemini-3.1-pro-high\": { \"inPerMTok\": 1.25, \"outPerMTok\": 5.0, \"cacheReadPerMTok\": 0.3125 },\r\n"
    "    \"gemini-3.1-pro-low\": { \"inPerMTok\": 1.25, \"outPerMTok\": 5.0, \"cacheReadPerMTok\": 0.3125 },\r\n"
    "    \"claude-sonnet-4-6\": { \"inPerMTok\": 3.0, \"outPerMTok\": 15.0, \"cacheReadPerMTok\": 0.3, \"cacheWritePerMTok\": 3.75 },\r\n"
    "    \"claude-opus-4-6-thinking\": { \"inPerMTok\": 15.0, \"outPerMTok\": 75.0, \"cacheReadPerMTok\": 1.5, \"cacheWritePerMTok\": 18.75 },\r\n"
    "    \"gpt-oss-120b-medium\": { \"inPerMTok\": 0.1, \"outPerMTok\": 0.5 }\r\n"
    "  }\r\n"
    "}\r\n";

/// A signed decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(const std::optional<std::string>& stored)
{
    if (!stored || stored->empty()) return std::nullopt;
    std::string_view text = *stored;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, negative ? -(digit - '0') : digit - '0', &value))
            return std::nullopt;
    }
    return value;
}

std::int64_t saturating_sum(std::int64_t left, std::int64_t right)
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(left, right, &sum)) return sum;
    return right > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<std::int64_t> optional_integer(const sqlite::Statement& statement, int column)
{
    if (statement.column_is_null(column)) return std::nullopt;
    return statement.column_int(column);
}

} // namespace

PricingConfig default_config()
{
    PricingConfig config;
    config.plan_monthly_usd = {{"claude", 100.0}, {"codex", 20.0}, {"antigravity", 0.0}};
    config.catalog_source = std::string(default_catalog_source);
    config.provider_fallback = {
        {"claude", ModelPrice{3.0, 15.0, 0.3, 3.75}},
        {"codex", ModelPrice{2.5, 10.0, std::nullopt, std::nullopt}},
        {"antigravity", ModelPrice{1.25, 5.0, std::nullopt, std::nullopt}},
    };
    return config;
}

Result<void> decode(const Json& value, ModelPrice& out)
{
    auto reader = TRY(FieldReader::of(value, "struct ModelPrice", Positional::Allowed));
    ModelPrice price;
    TRY_VOID(reader.required("inPerMTok", price.in_per_mtok));
    TRY_VOID(reader.required("outPerMTok", price.out_per_mtok));
    TRY_VOID(reader.field("cacheReadPerMTok", price.cache_read_per_mtok));
    TRY_VOID(reader.field("cacheWritePerMTok", price.cache_write_per_mtok));
    TRY_VOID(reader.finish());
    out = std::move(price);
    return {};
}

Result<void> decode(const Json& value, PricingConfig& out)
{
    auto reader = TRY(FieldReader::of(value, "struct PricingConfig"));
    PricingConfig config;
    TRY_VOID(reader.required("planMonthlyUsd", config.plan_monthly_usd));
    TRY_VOID(reader.required("catalogSource", config.catalog_source));
    TRY_VOID(reader.required("catalogRefreshDays", config.catalog_refresh_days));
    TRY_VOID(reader.required("overrides", config.overrides));
    TRY_VOID(reader.required("providerFallback", config.provider_fallback));
    TRY_VOID(reader.required("estimateTokensFromChars", config.estimate_tokens_from_chars));
    TRY_VOID(reader.required("charsPerToken", config.chars_per_token));
    TRY_VOID(reader.finish());
    out = std::move(config);
    return {};
}

Json encode(const ModelPrice& price)
{
    return Json{{"inPerMTok", price.in_per_mtok},
                {"outPerMTok", price.out_per_mtok},
                {"cacheReadPerMTok", price.cache_read_per_mtok ? Json(*price.cache_read_per_mtok) : Json(nullptr)},
                {"cacheWritePerMTok", price.cache_write_per_mtok ? Json(*price.cache_write_per_mtok) : Json(nullptr)}};
}

Json encode(const PricingConfig& config)
{
    Json plans = Json::object();
    for (const auto& [provider, usd] : config.plan_monthly_usd) plans[provider] = usd;
    Json object = Json::object();
    object["planMonthlyUsd"] = std::move(plans);
    object["catalogSource"] = config.catalog_source;
    object["catalogRefreshDays"] = config.catalog_refresh_days;
    object["overrides"] = tbk::encode(config.overrides);
    object["providerFallback"] = tbk::encode(config.provider_fallback);
    object["estimateTokensFromChars"] = config.estimate_tokens_from_chars;
    object["charsPerToken"] = config.chars_per_token;
    return object;
}

PricingConfig load_config(const std::filesystem::path& data_root)
{
    auto loaded = load_json_file<PricingConfig>(data_root / config_file_name, "usage_pricing:", [](const Json& document) -> Result<PricingConfig> {
        PricingConfig config;
        TRY_VOID(decode(document, config));
        return config;
    });
    return loaded ? std::move(*loaded) : default_config();
}

Result<void> save_config(const std::filesystem::path& data_root, const PricingConfig& config)
{
    TRY_VOID(create_folder(data_root));
    return save_json_file(data_root / config_file_name, encode(config));
}

std::optional<Catalog> normalize_catalog(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& document = *parsed;

    Catalog catalog;
    if (const auto models = document.find("models"); models != document.end() && models->is_object()) {
        for (const auto& [id, entry] : models->items()) {
            ModelPrice price;
            if (decode(entry, price)) catalog[id] = price;
        }
        if (!catalog.empty()) return catalog;
    }

    // The public list: US dollars per token.
    for (const auto& [id, entry] : document.items()) {
        if (!entry.is_object()) continue;
        const auto input = entry.find("input_cost_per_token");
        const auto output = entry.find("output_cost_per_token");
        if (input == entry.end() || output == entry.end() || !input->is_number() || !output->is_number()) continue;
        ModelPrice price{input->get<double>() * per_million, output->get<double>() * per_million, std::nullopt, std::nullopt};
        if (const auto read = entry.find("cache_read_input_token_cost"); read != entry.end() && read->is_number())
            price.cache_read_per_mtok = read->get<double>() * per_million;
        if (const auto write = entry.find("cache_creation_input_token_cost"); write != entry.end() && write->is_number())
            price.cache_write_per_mtok = write->get<double>() * per_million;
        catalog[id] = price;
    }
    if (catalog.empty()) return std::nullopt;
    return catalog;
}

std::string_view builtin_snapshot()
{
    return builtin_snapshot_text;
}

Result<void> store_catalog(sqlite3* db, std::string_view source, std::string_view body)
{
    if (!normalize_catalog(body)) return fail(std::string(catalog_unusable_text));
    TRY_VOID(meta_set(db, catalog_key, body));
    TRY_VOID(meta_set(db, catalog_source_key, source));
    return meta_set(db, catalog_fetched_at_key, std::to_string(tbk::now_ms()));
}

bool catalog_is_stale(sqlite3* db, const PricingConfig& config, std::int64_t now_ms)
{
    const auto fetched_at = parse_signed_decimal(meta_get(db, catalog_fetched_at_key));
    if (!fetched_at) return true;
    // The limit fits 64 bits (at most about 3.7e17 ms); an age past 64 bits is only possible
    // with a fetch time far in the past (stale) or far in the future (fresh).
    const std::int64_t limit = static_cast<std::int64_t>(config.catalog_refresh_days) * pricing_day_ms;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, *fetched_at, &age)) return *fetched_at < 0;
    return age > limit;
}

bool catalog_is_stale(sqlite3* db, const PricingConfig& config)
{
    return catalog_is_stale(db, config, tbk::now_ms());
}

Catalog current_catalog(sqlite3* db)
{
    if (const auto stored = meta_get(db, catalog_key))
        if (auto catalog = normalize_catalog(*stored)) return std::move(*catalog);
    if (auto snapshot = normalize_catalog(builtin_snapshot())) return std::move(*snapshot);
    return {};
}

std::optional<ModelPrice> resolve_price(const PricingConfig& config, const Catalog& catalog, std::string_view provider,
                                        const std::optional<std::string>& model)
{
    if (model) {
        if (const auto found = config.overrides.find(*model); found != config.overrides.end()) return found->second;
        if (const auto found = catalog.find(*model); found != catalog.end()) return found->second;
    }
    if (const auto found = config.provider_fallback.find(std::string(provider)); found != config.provider_fallback.end())
        return found->second;
    return std::nullopt;
}

Result<void> rebuild_cost_rollup(sqlite3* db, const PricingConfig& config)
{
    const Catalog catalog = current_catalog(db);

    std::map<std::pair<std::string, std::string>, std::int64_t> active_days;
    {
        auto statement = TRY(sqlite::Statement::prepare(
            db, "SELECT provider, substr(day,1,7) AS mon, COUNT(DISTINCT day) FROM sub_usage GROUP BY provider, mon"));
        while (TRY(statement.step()))
            active_days[{statement.column_text(0).value_or(""), statement.column_text(1).value_or("")}] = statement.column_int(2);
    }

    struct DayCost {
        std::int64_t tokens_in = 0;
        std::int64_t tokens_out = 0;
        double api_cost = 0;
        bool exact = true;
    };
    std::map<std::pair<std::string, std::string>, DayCost> days;
    {
        auto statement = TRY(sqlite::Statement::prepare(
            db, "SELECT day, provider, model, CAST(TOTAL(tokens_in) AS INTEGER), CAST(TOTAL(tokens_out) AS INTEGER), CAST(TOTAL(cache_read) AS INTEGER), CAST(TOTAL(cache_write) AS INTEGER), "
                "MIN(tokens_exact) FROM sub_usage GROUP BY day, provider, model"));
        while (TRY(statement.step())) {
            const std::string provider = statement.column_text(1).value_or("");
            DayCost& cost = days[{statement.column_text(0).value_or(""), provider}];
            const std::int64_t tokens_in = statement.column_int(3);
            const std::int64_t tokens_out = statement.column_int(4);
            const std::int64_t cache_read = statement.column_int(5);
            const std::int64_t cache_write = statement.column_int(6);
            cost.tokens_in = saturating_sum(cost.tokens_in, tokens_in);
            cost.tokens_out = saturating_sum(cost.tokens_out, tokens_out);
            cost.exact = cost.exact && statement.column_int(7) != 0;
            if (const auto price = resolve_price(config, catalog, provider, statement.column_text(2))) {
                cost.api_cost += static_cast<double>(tokens_in) / per_million * price->in_per_mtok
                                 + static_cast<double>(tokens_out) / per_million * price->out_per_mtok
                                 + static_cast<double>(cache_read) / per_million * price->cache_read_per_mtok.value_or(0)
                                 + static_cast<double>(cache_write) / per_million * price->cache_write_per_mtok.value_or(0);
            }
        }
    }

    for (const auto& [key, cost] : days) {
        const auto& [day, provider] = key;
        const auto plan = config.plan_monthly_usd.find(provider);
        const double monthly = plan == config.plan_monthly_usd.end() ? 0.0 : plan->second;
        const auto counted = active_days.find({provider, day.substr(0, 7)});
        const std::int64_t active = counted == active_days.end() ? 1 : counted->second;
        const double plan_cost = active <= 0 ? 0.0 : monthly / static_cast<double>(active);
        const double saved = cost.api_cost - plan_cost > 0 ? cost.api_cost - plan_cost : 0.0;

        auto statement = TRY(sqlite::prepare_cached(
            db, "INSERT OR REPLACE INTO cost_rollup_daily (day, provider, tokens_in, tokens_out, api_cost_usd, "
                "plan_cost_usd, saved_usd, tokens_exact) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        statement->bind(1, day)
            .bind(2, provider)
            .bind(3, cost.tokens_in)
            .bind(4, cost.tokens_out)
            .bind_double(5, cost.api_cost)
            .bind_double(6, plan_cost)
            .bind_double(7, saved)
            .bind(8, std::int64_t{cost.exact ? 1 : 0});
        TRY_VOID(statement->run());
    }
    return {};
}

void refresh_rate_windows(sqlite3* db, const std::vector<ScreenLimit>& screens)
{
    struct Window {
        bool limited = false;
        std::optional<std::int64_t> resume_at;
    };
    std::map<std::string, Window> windows;
    for (const auto& screen : screens) {
        Window& window = windows[screen.provider];
        if (!screen.limited) continue;
        window.limited = true;
        if (screen.reset_at && (!window.resume_at || *screen.reset_at > *window.resume_at)) window.resume_at = screen.reset_at;
    }
    for (const auto& [provider, window] : windows) {
        const auto written = [&]() -> Result<void> {
            auto statement = TRY(sqlite::prepare_cached(
                db, "INSERT OR REPLACE INTO rate_windows (provider, target, resume_at, detected_at, capacity_pct) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)"));
            statement->bind(1, provider).bind(2, std::string_view("local"));
            if (window.resume_at) statement->bind(3, *window.resume_at);
            else statement->bind_null(3);
            statement->bind(4, tbk::now_ms());
            if (window.limited) statement->bind(5, std::int64_t{0});
            else statement->bind_null(5);
            return statement->run();
        }();
        if (!written) std::fprintf(stderr, "usage rate window %s: %s\n", provider.c_str(), written.error().text.c_str());
    }
}

Json encode(const UsageReport& report)
{
    const auto optional_json = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    Json subscriptions = Json::array();
    for (const auto& row : report.subscriptions)
        subscriptions.push_back(Json{{"provider", row.provider},
                                     {"model", optional_json(row.model)},
                                     {"messages", row.messages},
                                     {"tokensIn", row.tokens_in},
                                     {"tokensOut", row.tokens_out},
                                     {"cacheRead", row.cache_read},
                                     {"cacheWrite", row.cache_write},
                                     {"tokensExact", row.tokens_exact},
                                     {"resumeAt", optional_json(row.resume_at)},
                                     {"capacityPct", optional_json(row.capacity_pct)}});
    Json activity = Json::array();
    for (const auto& row : report.activity)
        activity.push_back(Json{{"project", row.project},
                                {"provider", row.provider},
                                {"sessions", row.sessions},
                                {"agentsLaunched", row.agents_launched},
                                {"unitsDone", row.units_done},
                                {"unitsFailed", row.units_failed},
                                {"activeMs", row.active_ms}});
    Json by_provider = Json::array();
    for (const auto& row : report.economy.by_provider)
        by_provider.push_back(Json{{"provider", row.provider},
                                   {"apiCostUsd", row.api_cost_usd},
                                   {"planCostUsd", row.plan_cost_usd},
                                   {"savedUsd", row.saved_usd}});
    return Json{{"subscriptions", std::move(subscriptions)},
                {"activity", std::move(activity)},
                {"economy", Json{{"savedUsdTotal", report.economy.saved_usd_total},
                                 {"byProvider", std::move(by_provider)},
                                 {"catalogFetchedAt", optional_json(report.economy.catalog_fetched_at)},
                                 {"catalogSource", optional_json(report.economy.catalog_source)}}},
                {"generatedAt", report.generated_at}};
}

Result<UsageReport> build_report(sqlite3* db)
{
    UsageReport report;
    std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> windows;
    {
        auto statement = TRY(sqlite::prepare_cached(db, "SELECT provider, resume_at, capacity_pct FROM rate_windows"));
        while (TRY(statement->step()))
            windows[statement->column_text(0).value_or("")] = {optional_integer(*statement, 1), optional_integer(*statement, 2)};
    }
    {
        auto statement = TRY(sqlite::prepare_cached(
            db, "SELECT provider, model, CAST(TOTAL(messages) AS INTEGER), CAST(TOTAL(tokens_in) AS INTEGER), CAST(TOTAL(tokens_out) AS INTEGER), CAST(TOTAL(cache_read) AS INTEGER), "
                "CAST(TOTAL(cache_write) AS INTEGER), MIN(tokens_exact) FROM sub_usage GROUP BY provider, model ORDER BY provider, model"));
        while (TRY(statement->step())) {
            SubscriptionUsageRow row;
            row.provider = statement->column_text(0).value_or("");
            row.model = statement->column_text(1);
            row.messages = statement->column_int(2);
            row.tokens_in = statement->column_int(3);
            row.tokens_out = statement->column_int(4);
            row.cache_read = statement->column_int(5);
            row.cache_write = statement->column_int(6);
            row.tokens_exact = statement->column_int(7) != 0;
            if (const auto window = windows.find(row.provider); window != windows.end())
                std::tie(row.resume_at, row.capacity_pct) = window->second;
            report.subscriptions.push_back(std::move(row));
        }
    }
    {
        auto statement = TRY(sqlite::prepare_cached(
            db, "SELECT project, provider, CAST(TOTAL(sessions) AS INTEGER), CAST(TOTAL(agents_launched) AS INTEGER), CAST(TOTAL(units_done) AS INTEGER), CAST(TOTAL(units_failed) AS INTEGER), "
                "CAST(TOTAL(active_ms) AS INTEGER) FROM orch_rollup_daily GROUP BY project, provider ORDER BY project, provider"));
        while (TRY(statement->step()))
            report.activity.push_back(ActivityRow{statement->column_text(0).value_or(""), statement->column_text(1).value_or(""),
                                                  statement->column_int(2), statement->column_int(3), statement->column_int(4),
                                                  statement->column_int(5), statement->column_int(6)});
    }
    {
        auto statement = TRY(sqlite::prepare_cached(
            db, "SELECT provider, SUM(api_cost_usd), SUM(plan_cost_usd), SUM(saved_usd) FROM cost_rollup_daily "
                "GROUP BY provider ORDER BY provider"));
        while (TRY(statement->step())) {
            EconomyRow row{statement->column_text(0).value_or(""), statement->column_double(1), statement->column_double(2),
                           statement->column_double(3)};
            report.economy.saved_usd_total += row.saved_usd;
            report.economy.by_provider.push_back(std::move(row));
        }
    }
    report.economy.catalog_fetched_at = parse_signed_decimal(meta_get(db, catalog_fetched_at_key));
    report.economy.catalog_source = meta_get(db, catalog_source_key);
    report.generated_at = tbk::now_ms();
    return report;
}

} // namespace tbk::usage::pricing
