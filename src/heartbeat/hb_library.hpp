// The task library: reusable recurring-task forms kept independently of any project, and the
// form itself (ScheduleInput) as the schedule editor sends it. The list lives in the application
// state behind its own mutex and is kept in mc/orchestrator/hb_library.json. Also the home of the
// orchestrator folder that holds every heartbeat file. Depends on core and heartbeat/heartbeat.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"
#include "heartbeat/heartbeat.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::hb_library {

/// The whole form of one recurring task. JSON keys are camelCase, in member order; every key is
/// always written, an absent optional as null. The array form (8 to 20 values in member order)
/// is accepted too. Comments give the JSON key and the value of a missing key.
struct ScheduleInput {
    std::string label;    ///< "label", required.
    std::string project;  ///< "project", required.
    std::string provider; ///< "provider", required.
    Target target;        ///< "target", local.
    std::optional<std::string> agent;                   ///< "agent"
    std::optional<std::string> skill;                   ///< "skill"
    std::optional<heartbeat::CatalogRef> catalog_ref;   ///< "catalogRef"
    heartbeat::Cadence cadence;                         ///< "cadence", required.
    std::optional<heartbeat::ActiveHours> active_hours; ///< "activeHours"
    std::string scratch;                                ///< "scratch", "".
    std::string prompt_template;                        ///< "promptTemplate", "".
    std::optional<std::string> output_dir;              ///< "outputDir"
    std::optional<std::uint32_t> max_turns_per_day;     ///< "maxTurnsPerDay"
    std::optional<bool> git_guard;                      ///< "gitGuard"
    std::optional<std::map<std::string, Json>> provider_settings_override; ///< "providerSettingsOverride"
    bool keep_awake = false;                 ///< "keepAwake"
    std::optional<std::uint8_t> priority;    ///< "priority"
    bool feed_memory = false;                ///< "feedMemory"
    bool recall_memory = false;              ///< "recallMemory"
    bool obsidian_note = false;              ///< "obsidianNote"

    friend bool operator==(const ScheduleInput&, const ScheduleInput&) = default;
};

/// Where a library form came from; stored as received, never interpreted. JSON keys camelCase;
/// the array form (the last value may be left off) is accepted too.
struct LibraryOrigin {
    std::string kind;            ///< "kind", required.
    std::string agent_slug;      ///< "agentSlug", required.
    std::string release_version; ///< "releaseVersion", required.
    std::string recipe_digest;   ///< "recipeDigest", required.
    std::string skill_name;      ///< "skillName", required.
    bool official = false;       ///< "official"

    friend bool operator==(const LibraryOrigin&, const LibraryOrigin&) = default;
};

/// One saved form. JSON keys camelCase, in member order; the array form is accepted too.
struct LibraryEntry {
    std::string id;                      ///< "id", required: "hbl" and a decimal number.
    std::string name;                    ///< "name", required: trimmed, never empty.
    std::string note;                    ///< "note", "".
    ScheduleInput input;                 ///< "input", required; its project is always empty.
    std::optional<LibraryOrigin> origin; ///< "origin", null.
    std::int64_t created_at = 0;         ///< "createdAt", epoch ms.
    std::int64_t updated_at = 0;         ///< "updatedAt", epoch ms.
    std::int64_t last_used_at = 0;       ///< "lastUsedAt", epoch ms; 0 = never.
    std::uint32_t uses = 0;              ///< "uses"

    friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};

Result<void> decode(const Json& value, ScheduleInput& out);
Result<void> decode(const Json& value, LibraryOrigin& out);
Result<void> decode(const Json& value, LibraryEntry& out);

/// All twenty keys in member order.
Json encode(const ScheduleInput& value);
Json encode(const LibraryOrigin& value);
Json encode(const LibraryEntry& value);

/// data_root/mc/orchestrator: the folder of schedules.json, the campaign spool, the task library
/// and dispatch's prompt files.
std::filesystem::path orchestrator_dir(const std::filesystem::path& data_root);

/// orchestrator folder / "hb_library.json".
std::filesystem::path library_path(const std::filesystem::path& data_root);

/// The entries of hb_library.json, in file order. A missing file gives an empty library
/// silently; a file that exists but is not a valid array of entries (one bad entry is enough)
/// gives an empty library after a copy of it is kept aside with one "[heartbeat]" line on
/// standard error. Thread: any; touches no shared state.
std::vector<LibraryEntry> load_library(const std::filesystem::path& data_root);

/// Rewrites hb_library.json with the whole store (pretty two-space JSON, replaced atomically),
/// holding the store's lock until the write ends. Failures are dropped: the store keeps its
/// content and the next save writes it. Thread: any, without the store's lock held.
void save_library(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root);

/// What a save of a form asks for.
struct SaveRequest {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> note;
    ScheduleInput input;
    std::optional<LibraryOrigin> origin;
};

/// Saves a form at `now_ms`: the entry with the request's id is updated in place (its origin
/// only when one is given; its creation, use count and last use kept), otherwise a new entry is
/// appended under a fresh "hbl" id, drawn again while an entry holds it. The name is stored
/// trimmed, the form without its project, an absent note as "". Returns the entry's id, or
/// "err:empty_name" for a blank name (then nothing changes). Saves the file on success.
/// Thread: any, without the store's lock held.
Result<std::string> upsert_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                                 SaveRequest request, std::int64_t now_ms);

/// A copy of the entries, most recently active first (the later of the last save and the last
/// use); entries with equal times keep their store order. Thread: any, without the lock held.
std::vector<LibraryEntry> sorted_entries(const Guarded<std::vector<LibraryEntry>>& library);

/// Counts one use of the first entry with `id` at `now_ms` (an unknown id changes nothing) and
/// saves the file in either case. Thread: any, without the lock held.
void use_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
               std::string_view id, std::int64_t now_ms);

/// Renames the first entry with `id` to `name`, trimmed, at `now_ms`, and saves the file.
/// "err:empty_name" for a blank name (checked first), "err:unknown_entry" for an unknown id;
/// neither changes nor saves anything. Thread: any, without the lock held.
Result<void> rename_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                          std::string_view id, std::string_view name, std::int64_t now_ms);

/// Removes every entry with `id` and saves the file; "err:unknown_entry" when none had it,
/// without saving. Thread: any, without the lock held.
Result<void> delete_entry(Guarded<std::vector<LibraryEntry>>& library, const std::filesystem::path& data_root,
                          std::string_view id);

} // namespace tbk::hb_library
