#include "routing/quota.hpp"

#include "core/json_file.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace tbk::routing {

namespace {

constexpr std::uint64_t seconds_per_hour = 3600;

} // namespace

Result<void> decode(const Json& value, ProviderQuota& out)
{
    auto reader = TRY(FieldReader::of(value, "ProviderQuota"));
    ProviderQuota parsed;
    TRY_VOID(reader.field("windowStart", parsed.windowStart));
    TRY_VOID(reader.field("launches", parsed.launches));
    TRY_VOID(reader.field("limitHit", parsed.limitHit));
    TRY_VOID(reader.finish());
    out = parsed;
    return {};
}

Result<void> decode(const Json& value, QuotaStore& out)
{
    auto reader = TRY(FieldReader::of(value, "QuotaStore"));
    QuotaStore parsed;
    TRY_VOID(reader.field("providers", parsed.providers));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Json encode(const ProviderQuota& quota)
{
    Json object = Json::object();
    object["windowStart"] = quota.windowStart;
    object["launches"] = quota.launches;
    object["limitHit"] = quota.limitHit;
    return object;
}

Json encode(const QuotaStore& store)
{
    Json object = Json::object();
    object["providers"] = tbk::encode(store.providers);
    return object;
}

QuotaStore load_quota_store(const std::filesystem::path& data_root)
{
    auto loaded = load_json_file<QuotaStore>(data_root / quota_file_name, "routing:",
                                             [](const Json& document) -> Result<QuotaStore> {
                                                 QuotaStore store;
                                                 TRY_VOID(decode(document, store));
                                                 return store;
                                             });
    return loaded ? std::move(*loaded) : QuotaStore{};
}

Result<void> save_quota_store(const QuotaStore& store, const std::filesystem::path& data_root)
{
    return save_json_file(data_root / quota_file_name, encode(store));
}

std::uint64_t quota_window_seconds(std::uint64_t window_hours)
{
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    if (window_hours > largest / seconds_per_hour) return largest;
    return window_hours * seconds_per_hour;
}

bool quota_window_live(const ProviderQuota& quota, const QuotaSettings& settings, std::uint64_t now_seconds)
{
    if (quota.windowStart == 0) return false;
    // A window of 0 hours is one that never runs out, not one that is always over.
    if (settings.windowHours == 0) return true;
    // A clock set back before the window opened counts as no time elapsed.
    const std::uint64_t elapsed = now_seconds > quota.windowStart ? now_seconds - quota.windowStart : 0;
    return elapsed < quota_window_seconds(settings.windowHours);
}

ProviderQuota& quota_window_entry(QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                                  std::uint64_t now_seconds)
{
    auto& entry = store.providers[provider];
    if (!quota_window_live(entry, settings, now_seconds)) entry = ProviderQuota{now_seconds, 0, false};
    return entry;
}

std::string_view quota_status_name(QuotaStatus status)
{
    switch (status) {
    case QuotaStatus::Ok: return "ok";
    case QuotaStatus::Warm: return "warm";
    case QuotaStatus::Hot: return "hot";
    case QuotaStatus::Exhausted: return "exhausted";
    }
    return "ok";
}

namespace {

/// The provider's entry when its window is live; readers ignore the counts of a window that ran out.
const ProviderQuota* live_quota_entry(const QuotaStore& store, const std::string& provider,
                                      const QuotaSettings& settings, std::uint64_t now_seconds)
{
    const auto found = store.providers.find(provider);
    if (found == store.providers.end() || !quota_window_live(found->second, settings, now_seconds)) return nullptr;
    return &found->second;
}

} // namespace

std::uint32_t consumption_pct(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                              std::uint64_t now_seconds)
{
    const auto* entry = live_quota_entry(store, provider, settings, now_seconds);
    if (!entry || settings.windowBudget == 0) return 0;
    // 64-bit arithmetic: a count near the 32-bit limit times 100 must not wrap.
    const std::uint64_t percent = std::uint64_t{entry->launches} * 100 / settings.windowBudget;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 100));
}

QuotaStatus quota_status(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                         std::uint64_t now_seconds)
{
    if (const auto* entry = live_quota_entry(store, provider, settings, now_seconds); entry && entry->limitHit)
        return QuotaStatus::Exhausted;
    const std::uint64_t consumed = consumption_pct(store, provider, settings, now_seconds);
    // The usable share of the window; a reserve of 100 % or more leaves nothing, so even a
    // provider never launched is exhausted.
    const std::uint64_t usable = settings.reservePct >= 100 ? 0 : 100 - settings.reservePct;
    if (consumed >= usable) return QuotaStatus::Exhausted;
    // Compared without rounding: 80 % and 55 % of the usable share.
    if (consumed * 100 >= usable * 80) return QuotaStatus::Hot;
    if (consumed * 100 >= usable * 55) return QuotaStatus::Warm;
    return QuotaStatus::Ok;
}

Json encode(const QuotaGauge& gauge)
{
    Json object = Json::object();
    object["provider"] = gauge.provider;
    object["status"] = quota_status_name(gauge.status);
    object["consumptionPct"] = gauge.consumptionPct;
    object["reservePct"] = static_cast<std::uint32_t>(gauge.reservePct);
    object["launches"] = gauge.launches;
    object["windowStart"] = gauge.windowStart;
    object["windowHours"] = gauge.windowHours;
    return object;
}

std::vector<QuotaGauge> quota_gauges(Guarded<QuotaStore>& store, const QuotaSettings& settings,
                                     std::uint64_t now_seconds)
{
    // A poisoned store shows no gauge.
    std::vector<QuotaGauge> gauges;
    store.try_with([&](const QuotaStore& quota) {
        // The store is a map ordered by id, byte by byte: the gauges come out in that order.
        for (const auto& [provider, entry] : quota.providers) {
            gauges.push_back(QuotaGauge{.provider = provider,
                                        .status = quota_status(quota, provider, settings, now_seconds),
                                        .consumptionPct = consumption_pct(quota, provider, settings, now_seconds),
                                        .reservePct = settings.reservePct,
                                        .launches = entry.launches,
                                        .windowStart = entry.windowStart,
                                        .windowHours = settings.windowHours});
        }
    });
    return gauges;
}

void note_limit_hit(Guarded<QuotaStore>& store, const std::filesystem::path& data_root, const std::string& provider,
                    const QuotaSettings& settings, std::uint64_t now_seconds)
{
    const auto saved = store.with([&](QuotaStore& quota) -> std::optional<Result<void>> {
        auto& entry = quota_window_entry(quota, provider, settings, now_seconds);
        if (entry.limitHit) return std::nullopt;
        entry.limitHit = true;
        return save_quota_store(quota, data_root);
    });
    if (saved && !*saved) std::fprintf(stderr, "routing: persistance du quota ignorée (%s)\n", saved->error().text.c_str());
}

} // namespace tbk::routing
