// Provider usage per project: when each coding-agent provider last worked on a project and whether
// the user excluded it as a fallback there. Plain data kept in provider_usage.json in the data root;
// the caller owns the store and guards it with its own mutex. Changes hand the file to a saver
// and never wait for the disk: the engine's tick stamps this store. Members are named exactly as
// their JSON keys. Depends on core/json, core/json_file and core/file_saver.
#pragma once

#include "core/file_saver.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// The use of one provider on one project.
struct Usage {
    std::int64_t lastUsedMs = 0; ///< Unix epoch ms of the last stamped use; 0 never.
    bool excluded = false;         ///< The user revoked this provider as a fallback of the project.

    bool operator==(const Usage&) const = default;
};

/// Project key -> provider id (as the caller passed it) -> usage.
struct ProviderUsage {
    std::map<std::string, std::map<std::string, Usage>> projects;

    bool operator==(const ProviderUsage&) const = default;
};

/// One provider entry of a project, as the refuge commands return it. Members are named as their
/// JSON keys.
struct RefugeEntry {
    std::string provider;
    std::int64_t lastUsedMs = 0;
    bool excluded = false;

    bool operator==(const RefugeEntry&) const = default;
};

/// Members in declaration order.
Json encode(const RefugeEntry& entry);

/// Name of the store's file in the data root.
inline constexpr std::string_view provider_usage_file_name = "provider_usage.json";

Result<void> decode(const Json& value, Usage& out);
Result<void> decode(const Json& value, ProviderUsage& out);
Json encode(const Usage& usage);
Json encode(const ProviderUsage& store);

/// Reads provider_usage.json from `data_root`. Never fails: a missing file gives an empty store,
/// and so does a file that cannot be read or breaks the format (after a copy of it is kept aside).
/// Thread: any.
ProviderUsage load_provider_usage(const std::filesystem::path& data_root);

/// Writes the whole store to provider_usage.json in `data_root` (pretty JSON, replaced atomically),
/// creating the folder when missing. The error is the OS error text. Thread: any; the caller holds
/// the store's lock so that two saves never interleave.
Result<void> save_provider_usage(const ProviderUsage& store, const std::filesystem::path& data_root);

/// The key of a project in the store: trimmed, without trailing "/" or "\", every "\" turned
/// into "/", lower-cased (full Unicode). So "C:\Work\App\" and "c:/work/app" are one project. Pure.
std::string project_key(std::string_view project);

/// Notes that `provider` works on `project` at `now_ms`: when its last use there is unknown or
/// an hour old or more, stamps it and hands the file to `saves` (a failed save is reported on
/// standard error and the stamp kept); otherwise changes nothing, so the file is rewritten at
/// most once an hour per project and provider. Never waits for the disk. Thread: any.
void touch_provider_usage(Guarded<ProviderUsage>& store, FileSaver& saves, const std::filesystem::path& data_root,
                          std::string_view project, const std::string& provider, std::int64_t now_ms);

/// Marks `provider` as excluded (or admitted again) as a fallback of `project`, creating its entry
/// (never used) when missing, and hands the file to `saves` even when the flag did not change; a
/// failed save is reported on standard error and the change kept. Thread: any.
void set_refuge_excluded(Guarded<ProviderUsage>& store, FileSaver& saves, const std::filesystem::path& data_root,
                         std::string_view project, const std::string& provider, bool excluded);

/// Every provider entry of `project`, the never used and the excluded ones included, most
/// recently used first (equal times by provider id). Empty for an unknown project. Locks the
/// store. Thread: any.
std::vector<RefugeEntry> list_refuges(const Guarded<ProviderUsage>& store, std::string_view project);

/// The fallback providers of `project` for a run of `provider`: the providers recorded there,
/// other than `provider` (an empty one excludes nothing), not excluded and used there before,
/// most recently used first (equal times by provider id). Empty for an unknown project.
/// Locks the store. Thread: any.
std::vector<std::string> eligible_refuges(const Guarded<ProviderUsage>& store, std::string_view project,
                                          std::string_view provider);

} // namespace tbk::routing
