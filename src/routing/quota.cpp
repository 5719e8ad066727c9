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

std::uint32_t consumption_pct(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                              std::uint64_t now_seconds)
{
    const auto found = store.providers.find(provider);
    if (found == store.providers.end() || settings.windowBudget == 0) return 0;
    if (!quota_window_live(found->second, settings, now_seconds)) return 0;
    const std::uint64_t spent = std::uint64_t{found->second.launches} * 100 / settings.windowBudget;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(spent, 100));
}

QuotaStatus quota_status(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                         std::uint64_t now_seconds)
{
    const auto found = store.providers.find(provider);
    if (found != store.providers.end() && found->second.limitHit &&
        quota_window_live(found->second, settings, now_seconds))
        return QuotaStatus::Exhausted;
    const std::uint64_t ceiling = settings.reservePct > 100 ? 0 : 100 - settings.reservePct;
    const std::uint64_t spent = consumption_pct(store, provider, settings, now_seconds);
    // Shares of the ceiling compared without rounding: spent / ceiling >= 80 / 100.
    if (spent >= ceiling) return QuotaStatus::Exhausted;
    if (spent * 100 >= ceiling * 80) return QuotaStatus::Hot;
    if (spent * 100 >= ceiling * 55) return QuotaStatus::Warm;
    return QuotaStatus::Ok;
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
