// The user's settings: one settings.json in the data root, one AppSettings value in memory.
// Reading follows the settings rules (every member optional with its default; null only where
// a member may be null; a wrong type, an out-of-range number or a repeated key refuses the
// whole document; unknown keys are dropped). Depends on core and on the routing settings types.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "routing/routing.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tbk::settings {

struct HeartbeatSettings {
    bool enabled = true;
    std::uint32_t defaultMaxTurnsPerDay = 24;
    std::int64_t minIntervalMs = 300000;
    std::uint8_t defaultPriority = 40;
    std::uint64_t scratchMaxBytes = 262144;
    std::uint64_t failedRetention = 10;
    bool reserveSlotForHuman = false;
    std::optional<std::int64_t> tzOffsetMin;
    std::optional<std::string> tzName;

    bool operator==(const HeartbeatSettings&) const = default;
};

struct McSettings {
    std::string auto_level = "allowlist";
    std::map<std::string, std::string> project_overrides;
    bool kill_switch = false;
    bool auto_deny_hard = false;
    std::uint64_t quiescence_ms = 800;
    bool notify_os = true;
    bool notify_sound = false;
    bool notify_badge = true;
    std::string hotkey = "ctrl+m";
    std::string close_tab_hotkey = "ctrl+w";
    bool engine_paused = false;
    std::uint32_t max_sessions_global = 3;
    std::uint64_t engine_tick_ms = 1000;
    std::string quota_strategy = "rush";
    std::uint32_t default_max_attempts = 3;
    HeartbeatSettings heartbeat;

    bool operator==(const McSettings&) const = default;
};

struct MemorySettings {
    bool injectFileEnabled = true;
    std::uint64_t injectTopK = 8;
    bool wireMcpEnabled = true;
    bool autoDistillOnClose = false;

    bool operator==(const MemorySettings&) const = default;
};

/// Provider id to that provider's launch option values (option key to any JSON value).
using ProviderValues = std::map<std::string, Json>;

struct AppSettings {
    std::uint32_t schema_version = 1;
    ProviderValues providers;
    McSettings mc;
    std::string locale = "en";
    MemorySettings memory;
    routing::RoutingSettings routing;

    bool operator==(const AppSettings&) const = default;
};

Result<void> decode(const Json& value, HeartbeatSettings& out);
Result<void> decode(const Json& value, McSettings& out);
Result<void> decode(const Json& value, MemorySettings& out);
Result<void> decode(const Json& value, AppSettings& out);

Json encode(const HeartbeatSettings& value);
Json encode(const McSettings& value);
Json encode(const MemorySettings& value);
Json encode(const AppSettings& value);

/// The auto level text of a project: its entry in `project_overrides` (key equal byte for byte),
/// else `auto_level`.
std::string auto_level_for_project(const McSettings& settings, const std::string& project);

/// Decodes a whole settings document under the reading rules: members it lacks take their
/// defaults (not the current values). The error explains the first refused member.
Result<AppSettings> read_settings(const Json& document);

/// The quiet time before an agent counts as idle (`quiescence_ms`) that the settings take, in
/// milliseconds. Shorter, an agent that pauses between two redraws of a working screen would
/// count as idle and get its queued prompt typed; longer, an agent that stopped would stay
/// "working" for minutes, and so would the prompts queued for it.
inline constexpr std::uint64_t min_quiescence_ms = 200;
inline constexpr std::uint64_t max_quiescence_ms = 60'000;

/// Refuses settings that decode but that the program cannot work with: a quiescence_ms outside
/// its bounds. The error reads like a decoding error of the member: "invalid value: integer
/// `100`, expected milliseconds from 200 to 60000 at `mc.quiescence_ms`".
Result<void> check_bounds(const AppSettings& settings);

/// data_root/settings.json
std::filesystem::path settings_path(const std::filesystem::path& data_root);

/// Reads settings.json; missing, unreadable or invalid gives the defaults. An invalid file is
/// copied aside first, with one "settings:" line on standard error. A quiescence_ms outside its
/// bounds (saved before they were enforced) is brought to the nearest one, with one such line.
AppSettings load_settings(const std::filesystem::path& data_root);

/// Whether the object at `path` (steps from a settings document's root) may repeat a key: only a
/// tier or provider inside the routing map, which keeps its last occurrence. The settings file
/// and a settings object the page sends are read by this one rule.
bool repeated_key_allowed(std::span<const JsonPathStep> path);

/// Writes settings.json whole: pretty two-space JSON, replaced atomically, readable by the
/// owner only (it can hold tokens in provider option values). The error is the OS error text.
Result<void> write_settings_file(const std::filesystem::path& data_root, const AppSettings& settings);

/// Brings a routing block older than the current policy version up to it and saves the result
/// (a failed save is reported on standard error and the migrated value is used all the same).
/// Settings already current are returned unchanged and nothing is written.
AppSettings migrate_routing_policy(const std::filesystem::path& data_root, AppSettings settings);

} // namespace tbk::settings
