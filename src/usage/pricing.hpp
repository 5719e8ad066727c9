// Usage turned into money and the usage report: the pricing settings (usage_pricing.json), the
// price catalogue kept in usage.db's meta table (a downloaded public price list, with a built-in
// snapshot as the offline fallback), the daily cost rollup, the current rate-limit windows read
// from the live agent screens, and the report the usage dashboard shows. Every usage.db function
// runs under the usage.db lock its caller holds; the file functions take no lock. Depends on
// core (json, json_file, sqlite, clock) and usage_db.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tbk::usage::pricing {

/// US dollars per million tokens.
struct ModelPrice {
    double in_per_mtok = 0;
    double out_per_mtok = 0;
    std::optional<double> cache_read_per_mtok;
    std::optional<double> cache_write_per_mtok;

    friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

/// The pricing settings.
struct PricingConfig {
    std::map<std::string, double> plan_monthly_usd;
    std::string catalog_source;
    std::uint32_t catalog_refresh_days = 7;
    std::map<std::string, ModelPrice> overrides;
    std::map<std::string, ModelPrice> provider_fallback;
    bool estimate_tokens_from_chars = true;
    std::uint32_t chars_per_token = 4;

    friend bool operator==(const PricingConfig&, const PricingConfig&) = default;
};

/// The public price list downloaded by default.
inline constexpr std::string_view default_catalog_source =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
inline constexpr std::string_view config_file_name = "usage_pricing.json";
inline constexpr std::string_view catalog_unusable_text = "catalogue non normalisable (schéma inconnu)";
inline constexpr std::string_view catalog_key = "pricing_catalog";
inline constexpr std::string_view catalog_source_key = "pricing_catalog_source";
inline constexpr std::string_view catalog_fetched_at_key = "pricing_catalog_fetched_at";

PricingConfig default_config();

/// Camel-case keys; a ModelPrice may also be the array of its four values. Every PricingConfig
/// key is required; in a ModelPrice only the cache prices may be missing (read as none).
Result<void> decode(const Json& value, ModelPrice& out);
Result<void> decode(const Json& value, PricingConfig& out);
Json encode(const ModelPrice& price);
Json encode(const PricingConfig& config);

/// usage_pricing.json in `data_root`, or the defaults when it is missing or unusable (an unusable
/// file is copied aside, and replaced by the next save). Never fails.
PricingConfig load_config(const std::filesystem::path& data_root);

/// Writes usage_pricing.json (pretty, two-space, replaced atomically), creating the data root.
/// The error is the system's text.
Result<void> save_config(const std::filesystem::path& data_root, const PricingConfig& config);

/// Model id -> price.
using Catalog = std::map<std::string, ModelPrice>;

/// The catalogue of a price list in either schema: {"models": {id: ModelPrice}}, or the public
/// list of US dollars per token; nothing when neither gives one price. Pure.
std::optional<Catalog> normalize_catalog(std::string_view text);

/// The compiled-in price list, in the "models" schema.
std::string_view builtin_snapshot();

/// Keeps a downloaded price list that normalises, with its address and the time; else fails
/// with catalog_unusable_text and keeps the previous one.
Result<void> store_catalog(sqlite3* db, std::string_view source, std::string_view body);

/// Whether the stored catalogue is older than catalogRefreshDays at `now_ms` (or has no readable
/// fetch time).
bool catalog_is_stale(sqlite3* db, const PricingConfig& config, std::int64_t now_ms);
bool catalog_is_stale(sqlite3* db, const PricingConfig& config);

/// The catalogue the rollup prices with: the stored one when it normalises, else the snapshot.
Catalog current_catalog(sqlite3* db);

/// The price of a group of samples: the override, then the catalogue (for a known model), then
/// the provider's fallback; nothing when none applies. Ids compare byte for byte. Pure.
std::optional<ModelPrice> resolve_price(const PricingConfig& config, const Catalog& catalog, std::string_view provider,
                                        const std::optional<std::string>& model);

/// Recomputes cost_rollup_daily for every (day, provider) of sub_usage. The error is the
/// database's text; rows written before it stay.
Result<void> rebuild_cost_rollup(sqlite3* db, const PricingConfig& config);

/// What one live agent screen shows of its provider's usage limit.
struct ScreenLimit {
    std::string provider;
    bool limited = false;                 ///< A usage-limit notice shows.
    std::optional<std::int64_t> reset_at; ///< Its reset time, when readable.
};

/// Writes one rate_windows row per provider of `screens`: the latest reset time of its limited
/// screens, or a cleared row when none is limited. Providers without a screen keep their row.
/// Write failures go to standard error.
void refresh_rate_windows(sqlite3* db, const std::vector<ScreenLimit>& screens);

struct SubscriptionUsageRow {
    std::string provider;
    std::optional<std::string> model;
    std::int64_t messages = 0;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    bool tokens_exact = false;
    std::optional<std::int64_t> resume_at;
    std::optional<std::int64_t> capacity_pct;
};

struct ActivityRow {
    std::string project;
    std::string provider;
    std::int64_t sessions = 0;
    std::int64_t agents_launched = 0;
    std::int64_t units_done = 0;
    std::int64_t units_failed = 0;
    std::int64_t active_ms = 0;
};

struct EconomyRow {
    std::string provider;
    double api_cost_usd = 0;
    double plan_cost_usd = 0;
    double saved_usd = 0;
};

struct EconomySummary {
    double saved_usd_total = 0;
    std::vector<EconomyRow> by_provider;
    std::optional<std::int64_t> catalog_fetched_at;
    std::optional<std::string> catalog_source;
};

struct UsageReport {
    std::vector<SubscriptionUsageRow> subscriptions;
    std::vector<ActivityRow> activity;
    EconomySummary economy;
    std::int64_t generated_at = 0;
};

/// Camel-case keys, every key present (absent values as null).
Json encode(const UsageReport& report);

/// The report from the tables as they stand. The error is the database's text (no partial report).
Result<UsageReport> build_report(sqlite3* db);

} // namespace tbk::usage::pricing
