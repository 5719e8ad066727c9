#include "routing/provider_usage.hpp"

#include "core/json_file.hpp"

namespace tbk::routing {

Result<void> decode(const Json& value, Usage& out)
{
    auto reader = TRY(FieldReader::of(value, "Usage"));
    Usage parsed;
    TRY_VOID(reader.field("lastUsedMs", parsed.lastUsedMs));
    TRY_VOID(reader.field("excluded", parsed.excluded));
    TRY_VOID(reader.finish());
    out = parsed;
    return {};
}

Result<void> decode(const Json& value, ProviderUsage& out)
{
    auto reader = TRY(FieldReader::of(value, "ProviderUsage"));
    ProviderUsage parsed;
    TRY_VOID(reader.field("projects", parsed.projects));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Json encode(const Usage& usage)
{
    Json object = Json::object();
    object["lastUsedMs"] = usage.lastUsedMs;
    object["excluded"] = usage.excluded;
    return object;
}

Json encode(const ProviderUsage& store)
{
    Json projects = Json::object();
    for (const auto& [project, providers] : store.projects) projects[project] = tbk::encode(providers);
    Json object = Json::object();
    object["projects"] = std::move(projects);
    return object;
}

ProviderUsage load_provider_usage(const std::filesystem::path& data_root)
{
    auto loaded = load_json_file<ProviderUsage>(data_root / provider_usage_file_name, "provider_usage:",
                                                     [](const Json& document) -> Result<ProviderUsage> {
                                                         ProviderUsage store;
                                                         TRY_VOID(decode(document, store));
                                                         return store;
                                                     });
    return loaded ? std::move(*loaded) : ProviderUsage{};
}

Result<void> save_provider_usage(const ProviderUsage& store, const std::filesystem::path& data_root)
{
    return save_json_file(data_root / provider_usage_file_name, encode(store));
}

} // namespace tbk::routing
