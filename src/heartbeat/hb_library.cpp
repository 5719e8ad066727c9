#include "heartbeat/hb_library.hpp"

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "heartbeat/turns.hpp"

#include <algorithm>
#include <limits>

namespace tbk::hb_library {

using tbk::decode;
using tbk::encode;
using heartbeat::decode;
using heartbeat::encode;

namespace {

constexpr std::string_view area = "[heartbeat]";

} // namespace

Result<void> decode(const Json& value, ScheduleInput& out)
{
    auto reader = TRY(FieldReader::of(value, "ScheduleInput", Positional::Allowed));
    ScheduleInput input;
    TRY_VOID(reader.required("label", input.label));
    TRY_VOID(reader.required("project", input.project));
    TRY_VOID(reader.required("provider", input.provider));
    TRY_VOID(reader.field("target", input.target));
    TRY_VOID(reader.field("agent", input.agent));
    TRY_VOID(reader.field("skill", input.skill));
    TRY_VOID(reader.field("catalogRef", input.catalog_ref));
    TRY_VOID(reader.required("cadence", input.cadence));
    TRY_VOID(reader.field("activeHours", input.active_hours));
    TRY_VOID(reader.field("scratch", input.scratch));
    TRY_VOID(reader.field("promptTemplate", input.prompt_template));
    TRY_VOID(reader.field("outputDir", input.output_dir));
    TRY_VOID(reader.field("maxTurnsPerDay", input.max_turns_per_day));
    TRY_VOID(reader.field("gitGuard", input.git_guard));
    TRY_VOID(reader.field("providerSettingsOverride", input.provider_settings_override));
    TRY_VOID(reader.field("keepAwake", input.keep_awake));
    TRY_VOID(reader.field("priority", input.priority));
    TRY_VOID(reader.field("feedMemory", input.feed_memory));
    TRY_VOID(reader.field("recallMemory", input.recall_memory));
    TRY_VOID(reader.field("obsidianNote", input.obsidian_note));
    TRY_VOID(reader.finish());
    out = std::move(input);
    return {};
}

Result<void> decode(const Json& value, LibraryOrigin& out)
{
    auto reader = TRY(FieldReader::of(value, "LibraryOrigin", Positional::Allowed));
    LibraryOrigin origin;
    TRY_VOID(reader.required("kind", origin.kind));
    TRY_VOID(reader.required("agentSlug", origin.agent_slug));
    TRY_VOID(reader.required("releaseVersion", origin.release_version));
    TRY_VOID(reader.required("recipeDigest", origin.recipe_digest));
    TRY_VOID(reader.required("skillName", origin.skill_name));
    TRY_VOID(reader.field("official", origin.official));
    TRY_VOID(reader.finish());
    out = std::move(origin);
    return {};
}

Result<void> decode(const Json& value, LibraryEntry& out)
{
    auto reader = TRY(FieldReader::of(value, "LibraryEntry", Positional::Allowed));
    LibraryEntry entry;
    TRY_VOID(reader.required("id", entry.id));
    TRY_VOID(reader.required("name", entry.name));
    TRY_VOID(reader.field("note", entry.note));
    TRY_VOID(reader.required("input", entry.input));
    TRY_VOID(reader.field("origin", entry.origin));
    TRY_VOID(reader.field("createdAt", entry.created_at));
    TRY_VOID(reader.field("updatedAt", entry.updated_at));
    TRY_VOID(reader.field("lastUsedAt", entry.last_used_at));
    TRY_VOID(reader.field("uses", entry.uses));
    TRY_VOID(reader.finish());
    out = std::move(entry);
    return {};
}

Json encode(const ScheduleInput& value)
{
    Json object = Json::object();
    object["label"] = value.label;
    object["project"] = value.project;
    object["provider"] = value.provider;
    object["target"] = encode(value.target);
    object["agent"] = encode(value.agent);
    object["skill"] = encode(value.skill);
    object["catalogRef"] = encode(value.catalog_ref);
    object["cadence"] = encode(value.cadence);
    object["activeHours"] = encode(value.active_hours);
    object["scratch"] = value.scratch;
    object["promptTemplate"] = value.prompt_template;
    object["outputDir"] = encode(value.output_dir);
    object["maxTurnsPerDay"] = encode(value.max_turns_per_day);
    object["gitGuard"] = encode(value.git_guard);
    object["providerSettingsOverride"] = encode(value.provider_settings_override);
    object["keepAwake"] = value.keep_awake;
    object["priority"] = encode(value.priority);
    object["feedMemory"] = value.feed_memory;
    object["recallMemory"] = value.recall_memory;
    object["obsidianNote"] = value.obsidian_note;
    return object;
}

Json encode(const LibraryOrigin& value)
{
    Json object = Json::object();
    object["kind"] = value.kind;
    object["agentSlug"] = value.agent_slug;
    object["releaseVersion"] = value.release_version;
    object["recipeDigest"] = value.recipe_digest;
    object["skillName"] = value.skill_name;
    object["official"] = value.official;
    return object;
}

Json encode(const LibraryEntry& value)
{
    Json object = Json::object();
    object["id"] = value.id;
    object["name"] = value.name;
    object["note"] = value.note;
    object["input"] = encode(value.input);
    object["origin"] = encode(value.origin);
    object["createdAt"] = value.created_at;
    object["updatedAt"] = value.updated_at;
    object["lastUsedAt"] = value.last_used_at;
    object["uses"] = value.uses;
    return object;
}

std::filesystem::path orchestrator_dir(const std::filesystem::path& data_root)
{
    return data_root / "mc" / "orchestrator";
}

std::filesystem::path library_path(const std::filesystem::path& data_root)
{
    return orchestrator_dir(data_root) / "hb_library.json";
}

std::vector<LibraryEntry> load_library(const std::filesystem::path& data_root)
{
    return load_json_list<LibraryEntry>(library_path(data_root), area);
}

void save_library(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root)
{
    library.with([&data_root](const std::vector<LibraryEntry>& list) {
        (void)save_json_file(library_path(data_root), encode(list));
    });
}

Result<std::string> upsert_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                                 SaveRequest request, std::int64_t now_ms)
{
    const std::string name(trim_white_space(request.name));
    if (name.empty()) return fail(heartbeat::err_code("empty_name"));
    // The library keeps forms independent of any project.
    request.input.project.clear();
    auto note = request.note.value_or(std::string());

    const auto id = library.with([&](std::vector<LibraryEntry>& entries) {
        if (request.id) {
            const auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const LibraryEntry& entry) { return entry.id == *request.id; });
            if (found != entries.end()) {
                found->name = name;
                found->note = std::move(note);
                found->input = std::move(request.input);
                if (request.origin) found->origin = std::move(request.origin);
                found->updated_at = now_ms;
                return found->id;
            }
        }
        // The sequence restarts at every program start, so a drawn id may already be stored.
        LibraryEntry entry;
        do {
            entry.id = "hbl" + std::to_string(heartbeat::next_sequence_value());
        } while (std::any_of(entries.begin(), entries.end(),
                             [&](const LibraryEntry& stored) { return stored.id == entry.id; }));
        entry.name = name;
        entry.note = std::move(note);
        entry.input = std::move(request.input);
        entry.origin = std::move(request.origin);
        entry.created_at = now_ms;
        entry.updated_at = now_ms;
        entries.push_back(entry);
        return entry.id;
    });
    save_library(library, data_root);
    return id;
}

std::vector<LibraryEntry> sorted_entries(const Guarded<std::vector<LibraryEntry>>& library)
{
    auto entries = library.copy();
    std::stable_sort(entries.begin(), entries.end(), [](const LibraryEntry& left, const LibraryEntry& right) {
        return std::max(left.updated_at, left.last_used_at) > std::max(right.updated_at, right.last_used_at);
    });
    return entries;
}

void use_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
               std::string_view id, std::int64_t now_ms)
{
    library.with([&](std::vector<LibraryEntry>& entries) {
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const LibraryEntry& entry) { return entry.id == id; });
        if (found == entries.end()) return;
        if (found->uses < std::numeric_limits<std::uint32_t>::max()) ++found->uses;
        found->last_used_at = now_ms;
    });
    save_library(library, data_root);
}

Result<void> rename_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                          std::string_view id, std::string_view name, std::int64_t now_ms)
{
    const std::string trimmed(trim_white_space(name));
    if (trimmed.empty()) return fail(heartbeat::err_code("empty_name"));
    const bool renamed = library.with([&](std::vector<LibraryEntry>& entries) {
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const LibraryEntry& entry) { return entry.id == id; });
        if (found == entries.end()) return false;
        found->name = trimmed;
        found->updated_at = now_ms;
        return true;
    });
    if (!renamed) return fail(heartbeat::err_code("unknown_entry"));
    save_library(library, data_root);
    return {};
}

Result<void> delete_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                          std::string_view id)
{
    const auto removed = library.with([&](std::vector<LibraryEntry>& entries) {
        return std::erase_if(entries, [&](const LibraryEntry& entry) { return entry.id == id; });
    });
    if (removed == 0) return fail(heartbeat::err_code("unknown_entry"));
    save_library(library, data_root);
    return {};
}

} // namespace tbk::hb_library
