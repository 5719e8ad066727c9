#include "routing/provider_usage.hpp"

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdio>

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

Json encode(const RefugeEntry& entry)
{
    Json object = Json::object();
    object["provider"] = entry.provider;
    object["lastUsedMs"] = entry.lastUsedMs;
    object["excluded"] = entry.excluded;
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

std::string project_key(std::string_view project)
{
    auto key = trim_white_space(project);
    while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.remove_suffix(1);
    std::string slashed(key);
    for (char& character : slashed)
        if (character == '\\') character = '/';
    return unicode::to_lower(slashed);
}

namespace {

/// Queues the writing of the whole store as it is now. Called under the store's lock, right after
/// the change, so that the file follows the changes in their order.
void save_later(FileSaver& saves, const ProviderUsage& usage, const std::filesystem::path& data_root)
{
    saves.save(data_root / provider_usage_file_name, [usage, data_root] {
        const auto saved = save_provider_usage(usage, data_root);
        if (!saved) std::fprintf(stderr, "provider_usage: persistance ignorée (%s)\n", saved.error().text.c_str());
    });
}

/// Most recently used first; equal stamps by provider id, so that the order does not depend on
/// how the map happens to be laid out.
bool more_recent(std::int64_t left_stamp, const std::string& left_id, std::int64_t right_stamp,
                 const std::string& right_id)
{
    return left_stamp != right_stamp ? left_stamp > right_stamp : left_id < right_id;
}

} // namespace

void touch_provider_usage(Guarded<ProviderUsage>& store, FileSaver& saves, const std::filesystem::path& data_root,
                          std::string_view project, const std::string& provider, std::int64_t now_ms)
{
    constexpr std::int64_t stamp_interval_ms = 3'600'000;
    const auto key = project_key(project);
    // A poisoned store changes nothing and saves nothing.
    store.try_with([&](ProviderUsage& usage) {
        auto& entry = usage.projects[key][provider];
        if (entry.lastUsedMs != 0 && now_ms - entry.lastUsedMs < stamp_interval_ms) return;
        entry.lastUsedMs = now_ms;
        save_later(saves, usage, data_root);
    });
}

void set_refuge_excluded(Guarded<ProviderUsage>& store, FileSaver& saves, const std::filesystem::path& data_root,
                         std::string_view project, const std::string& provider, bool excluded)
{
    const auto key = project_key(project);
    store.try_with([&](ProviderUsage& usage) {
        usage.projects[key][provider].excluded = excluded;
        save_later(saves, usage, data_root);
    });
}

std::vector<RefugeEntry> list_refuges(const Guarded<ProviderUsage>& store, std::string_view project)
{
    const auto key = project_key(project);
    std::vector<RefugeEntry> entries;
    store.try_with([&](const ProviderUsage& usage) {
        const auto entry = usage.projects.find(key);
        if (entry == usage.projects.end()) return;
        for (const auto& [id, use] : entry->second) entries.push_back(RefugeEntry{id, use.lastUsedMs, use.excluded});
    });
    std::sort(entries.begin(), entries.end(), [](const RefugeEntry& left, const RefugeEntry& right) {
        return more_recent(left.lastUsedMs, left.provider, right.lastUsedMs, right.provider);
    });
    return entries;
}

std::vector<std::string> eligible_refuges(const Guarded<ProviderUsage>& store, std::string_view project,
                                          std::string_view provider)
{
    std::vector<std::pair<std::int64_t, std::string>> found;
    store.try_with([&](const ProviderUsage& usage) {
        const auto entry = usage.projects.find(project_key(project));
        if (entry == usage.projects.end()) return;
        for (const auto& [id, use] : entry->second)
            if (id != provider && !use.excluded && use.lastUsedMs > 0) found.emplace_back(use.lastUsedMs, id);
    });
    std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
        return more_recent(left.first, left.second, right.first, right.second);
    });
    std::vector<std::string> ids;
    for (auto& [stamp, id] : found) ids.push_back(std::move(id));
    return ids;
}

} // namespace tbk::routing
