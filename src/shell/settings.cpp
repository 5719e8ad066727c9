#include "shell/settings.hpp"

#include "core/json_file.hpp"
#include "mission/policy.hpp"

#include <algorithm>
#include <cstdio>

namespace tbk::settings {

std::string auto_level_for_project(const McSettings& settings, const std::string& project)
{
    return policy::level_for_project(settings.project_overrides, settings.auto_level, project);
}

Result<void> decode(const Json& value, HeartbeatSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "HeartbeatSettings"));
    TRY_VOID(reader.field("enabled", out.enabled));
    TRY_VOID(reader.field("defaultMaxTurnsPerDay", out.defaultMaxTurnsPerDay));
    TRY_VOID(reader.field("minIntervalMs", out.minIntervalMs));
    TRY_VOID(reader.field("defaultPriority", out.defaultPriority));
    TRY_VOID(reader.field("scratchMaxBytes", out.scratchMaxBytes));
    TRY_VOID(reader.field("failedRetention", out.failedRetention));
    TRY_VOID(reader.field("reserveSlotForHuman", out.reserveSlotForHuman));
    TRY_VOID(reader.field("tzOffsetMin", out.tzOffsetMin));
    TRY_VOID(reader.field("tzName", out.tzName));
    return {};
}

Result<void> decode(const Json& value, McSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "McSettings"));
    TRY_VOID(reader.field("auto_level", out.auto_level));
    TRY_VOID(reader.field("project_overrides", out.project_overrides));
    TRY_VOID(reader.field("kill_switch", out.kill_switch));
    TRY_VOID(reader.field("auto_deny_hard", out.auto_deny_hard));
    TRY_VOID(reader.field("quiescence_ms", out.quiescence_ms));
    TRY_VOID(reader.field("notify_os", out.notify_os));
    TRY_VOID(reader.field("notify_sound", out.notify_sound));
    TRY_VOID(reader.field("notify_badge", out.notify_badge));
    TRY_VOID(reader.field("hotkey", out.hotkey));
    TRY_VOID(reader.field("close_tab_hotkey", out.close_tab_hotkey));
    TRY_VOID(reader.field("engine_paused", out.engine_paused));
    TRY_VOID(reader.field("max_sessions_global", out.max_sessions_global));
    TRY_VOID(reader.field("engine_tick_ms", out.engine_tick_ms));
    TRY_VOID(reader.field("quota_strategy", out.quota_strategy));
    TRY_VOID(reader.field("default_max_attempts", out.default_max_attempts));
    TRY_VOID(reader.field("heartbeat", out.heartbeat));
    return {};
}

Result<void> decode(const Json& value, MemorySettings& out)
{
    auto reader = TRY(FieldReader::of(value, "MemorySettings"));
    TRY_VOID(reader.field("injectFileEnabled", out.injectFileEnabled));
    TRY_VOID(reader.field("injectTopK", out.injectTopK));
    TRY_VOID(reader.field("wireMcpEnabled", out.wireMcpEnabled));
    TRY_VOID(reader.field("autoDistillOnClose", out.autoDistillOnClose));
    return {};
}

Result<void> decode(const Json& value, AppSettings& out)
{
    auto reader = TRY(FieldReader::of(value, "AppSettings"));
    TRY_VOID(reader.field("schema_version", out.schema_version));
    if (const auto* providers = reader.has("providers") ? &value.at("providers") : nullptr) {
        // Each provider's values must be an object; what is inside belongs to the provider's options.
        if (!providers->is_object())
            return std::unexpected(FieldReader::locate(type_mismatch(*providers, "a map"), "providers"));
        ProviderValues decoded;
        for (const auto& [provider, options] : providers->items()) {
            if (!options.is_object())
                return std::unexpected(
                    FieldReader::locate(type_mismatch(options, "a map"), fmt::format("providers.{}", provider)));
            decoded.insert_or_assign(provider, options);
        }
        out.providers = std::move(decoded);
    }
    TRY_VOID(reader.field("mc", out.mc));
    TRY_VOID(reader.field("locale", out.locale));
    TRY_VOID(reader.field("memory", out.memory));
    TRY_VOID(reader.field("routing", out.routing));
    return {};
}

Json encode(const HeartbeatSettings& value)
{
    Json out = Json::object();
    out["enabled"] = value.enabled;
    out["defaultMaxTurnsPerDay"] = value.defaultMaxTurnsPerDay;
    out["minIntervalMs"] = value.minIntervalMs;
    out["defaultPriority"] = value.defaultPriority;
    out["scratchMaxBytes"] = value.scratchMaxBytes;
    out["failedRetention"] = value.failedRetention;
    out["reserveSlotForHuman"] = value.reserveSlotForHuman;
    out["tzOffsetMin"] = tbk::encode(value.tzOffsetMin);
    out["tzName"] = tbk::encode(value.tzName);
    return out;
}

Json encode(const McSettings& value)
{
    Json out = Json::object();
    out["auto_level"] = value.auto_level;
    out["project_overrides"] = tbk::encode(value.project_overrides);
    out["kill_switch"] = value.kill_switch;
    out["auto_deny_hard"] = value.auto_deny_hard;
    out["quiescence_ms"] = value.quiescence_ms;
    out["notify_os"] = value.notify_os;
    out["notify_sound"] = value.notify_sound;
    out["notify_badge"] = value.notify_badge;
    out["hotkey"] = value.hotkey;
    out["close_tab_hotkey"] = value.close_tab_hotkey;
    out["engine_paused"] = value.engine_paused;
    out["max_sessions_global"] = value.max_sessions_global;
    out["engine_tick_ms"] = value.engine_tick_ms;
    out["quota_strategy"] = value.quota_strategy;
    out["default_max_attempts"] = value.default_max_attempts;
    out["heartbeat"] = encode(value.heartbeat);
    return out;
}

Json encode(const MemorySettings& value)
{
    Json out = Json::object();
    out["injectFileEnabled"] = value.injectFileEnabled;
    out["injectTopK"] = value.injectTopK;
    out["wireMcpEnabled"] = value.wireMcpEnabled;
    out["autoDistillOnClose"] = value.autoDistillOnClose;
    return out;
}

Json encode(const AppSettings& value)
{
    Json out = Json::object();
    out["schema_version"] = value.schema_version;
    out["providers"] = tbk::encode(value.providers);
    out["mc"] = encode(value.mc);
    out["locale"] = value.locale;
    out["memory"] = encode(value.memory);
    out["routing"] = routing::encode(value.routing);
    return out;
}

Result<AppSettings> read_settings(const Json& document)
{
    AppSettings settings;
    TRY_VOID(decode(document, settings));
    return settings;
}

std::filesystem::path settings_path(const std::filesystem::path& data_root)
{
    return data_root / "settings.json";
}

Result<void> check_bounds(const AppSettings& settings)
{
    const auto quiescence = settings.mc.quiescence_ms;
    if (quiescence < min_quiescence_ms || quiescence > max_quiescence_ms)
        return fail(fmt::format("invalid value: integer `{}`, expected milliseconds from {} to {} at `mc.quiescence_ms`",
                                quiescence, min_quiescence_ms, max_quiescence_ms));
    return {};
}

AppSettings load_settings(const std::filesystem::path& data_root)
{
    // Any repeated key but those the routing map allows makes the file unusable.
    const RepeatedKeyRule routing_map_repeats
        = [](const std::vector<JsonPathStep>& path) { return repeated_key_allowed(path); };
    auto loaded
        = load_json_file<AppSettings>(settings_path(data_root), "settings:", read_settings, routing_map_repeats);
    auto settings = loaded ? std::move(*loaded) : AppSettings{};
    // Kept as it was, such a value would make every later save of the page's settings refused.
    auto& quiescence = settings.mc.quiescence_ms;
    const auto bounded = std::clamp(quiescence, min_quiescence_ms, max_quiescence_ms);
    if (bounded != quiescence) {
        std::fprintf(stderr, "settings: quiescence_ms %llu hors limites, ramené à %llu\n",
                     static_cast<unsigned long long>(quiescence), static_cast<unsigned long long>(bounded));
        quiescence = bounded;
    }
    return settings;
}

bool repeated_key_allowed(std::span<const JsonPathStep> path)
{
    const bool in_routing = !path.empty() && std::holds_alternative<std::string>(path.front())
        && std::get<std::string>(path.front()) == "routing";
    return in_routing && routing::repeated_key_allowed(path.subspan(1));
}

Result<void> write_settings_file(const std::filesystem::path& data_root, const AppSettings& settings)
{
    return save_json_file(settings_path(data_root), encode(settings), FileAccess::OwnerOnly);
}

AppSettings migrate_routing_policy(const std::filesystem::path& data_root, AppSettings settings)
{
    if (!routing::migrate_policy(settings.routing)) return settings;
    if (auto written = write_settings_file(data_root, settings); !written)
        std::fprintf(stderr, "settings: migration de politique non persistée (%s)\n", written.error().text.c_str());
    return settings;
}

} // namespace tbk::settings
