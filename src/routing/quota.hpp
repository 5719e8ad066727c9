// Provider quota windows: per provider, the agent launches counted in a rolling window and whether
// the provider reported its usage limit. The store is plain data kept in routing_quota.json in the
// data root; the caller owns it and guards it with its own mutex. Windows roll lazily: an entry is
// reset only when it is taken for a change, never by the passing of time alone.
// Members are named exactly as their JSON keys. Depends on core/json, core/json_file and
// routing/routing_settings.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "routing/routing_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// The window of one provider. Times are wall-clock Unix time in whole seconds.
struct ProviderQuota {
    std::uint64_t windowStart = 0; ///< When the window opened; 0 means none is open.
    std::uint32_t launches = 0;     ///< Launches counted in the current window (saturates).
    bool limitHit = false;         ///< The provider reported its limit in this window.

    bool operator==(const ProviderQuota&) const = default;
};

/// Every provider's window, by provider id as the callers pass it.
struct QuotaStore {
    std::map<std::string, ProviderQuota> providers;

    bool operator==(const QuotaStore&) const = default;
};

/// Name of the store's file in the data root.
inline constexpr std::string_view quota_file_name = "routing_quota.json";

Result<void> decode(const Json& value, ProviderQuota& out);
Result<void> decode(const Json& value, QuotaStore& out);
Json encode(const ProviderQuota& quota);
Json encode(const QuotaStore& store);

/// Reads routing_quota.json from `data_root`. A missing file gives an empty store; a file that
/// cannot be read or breaks the format gives an empty store too, after a copy of it is kept aside.
/// Thread: any.
QuotaStore load_quota_store(const std::filesystem::path& data_root);

/// Writes the whole store to routing_quota.json in `data_root` (pretty JSON, replaced atomically),
/// creating the folder when missing. The error is the OS error text. Thread: any; the caller holds
/// the store's lock so that two saves never interleave.
Result<void> save_quota_store(const QuotaStore& store, const std::filesystem::path& data_root);

/// Length of a window of `window_hours` hours in seconds, saturating at the largest value.
std::uint64_t quota_window_seconds(std::uint64_t window_hours);

/// Whether `quota`'s window is open and has not run out at `now_seconds`. A clock set back before
/// the window opened keeps it live; a `windowHours` of 0 never runs out.
bool quota_window_live(const ProviderQuota& quota, const QuotaSettings& settings, std::uint64_t now_seconds);

/// The entry of `provider`, ready to be changed: created when missing, and given a fresh window
/// (opened at `now_seconds`, no launches, no limit hit) when none is open or the last one ran out.
/// The reference stays valid until the provider's entry is removed from `store`.
ProviderQuota& quota_window_entry(QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                                  std::uint64_t now_seconds);

/// How much of its window a provider has used, cheapest first. Ok and warm take launches
/// normally; hot and exhausted make routing look for another provider.
enum class QuotaStatus { Ok, Warm, Hot, Exhausted };

/// The wire name: "ok", "warm", "hot" or "exhausted".
std::string_view quota_status_name(QuotaStatus status);

/// The share of the window budget used by `provider`'s live window, 0 to 100 (rounded down).
/// 0 when it has no live window or the budget is 0. Pure.
std::uint32_t consumption_pct(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                              std::uint64_t now_seconds);

/// The quota status of `provider`: exhausted when its live window hit the limit or its use reached
/// the share left after the reserve; hot from 80 % and warm from 55 % of that share. Pure.
QuotaStatus quota_status(const QuotaStore& store, const std::string& provider, const QuotaSettings& settings,
                         std::uint64_t now_seconds);

/// One provider's gauge for the page. Members are named as their JSON keys.
struct QuotaGauge {
    std::string provider;
    QuotaStatus status = QuotaStatus::Ok;
    std::uint32_t consumptionPct = 0;
    std::uint8_t reservePct = 0;    ///< From the settings.
    std::uint32_t launches = 0;     ///< As stored, even for a window that ran out.
    std::uint64_t windowStart = 0;  ///< As stored.
    std::uint64_t windowHours = 0;  ///< From the settings.

    bool operator==(const QuotaGauge&) const = default;
};

Json encode(const QuotaGauge& gauge);

/// The gauge of every provider with an entry, by provider id in byte order, read under the
/// store's lock; none when the store is poisoned. Thread: any.
std::vector<QuotaGauge> quota_gauges(Guarded<QuotaStore>& store, const QuotaSettings& settings,
                                     std::uint64_t now_seconds);

/// Marks the current window of `provider` as having hit its limit (a provider without a live
/// window gets a fresh one first) and saves the file, only the first time in the window; a
/// failed save is reported on standard error and the mark kept. Thread: any.
void note_limit_hit(Guarded<QuotaStore>& store, const std::filesystem::path& data_root, const std::string& provider,
                    const QuotaSettings& settings, std::uint64_t now_seconds);

} // namespace tbk::routing
