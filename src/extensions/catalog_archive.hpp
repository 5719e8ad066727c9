// The ZIP archive of a verified skill release: every entry is checked against the manifest's file
// list (name, type, size, digest, limits) and written into a staging folder, and nothing outside
// it. Also the path rule that every relative path of a release passes before it is joined to a
// folder. Depends on core and extensions (agent_catalog, catalog_release).
#pragma once

#include "core/result.hpp"
#include "extensions/catalog_release.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tbk::agent_catalog {

/// The bounds of one release.
inline constexpr std::size_t max_release_files = 128;
inline constexpr std::uint64_t max_expanded_size = 20 * 1024 * 1024;
inline constexpr std::uint64_t max_entry_size = 5 * 1024 * 1024;
inline constexpr std::size_t max_archive_path_bytes = 240;
inline constexpr std::size_t max_archive_path_parts = 12;

/// `path` unchanged when it is a plain relative path that is safe on every file system (no
/// "\\", NUL, "..", ":", leading "/" or ".", controls, parts ending with "." or a space, device
/// names; at most 240 bytes and 12 parts), else "err:catalog_archive_path". Pure.
Result<std::string> check_archive_path(std::string_view path);

/// Checks `archive` (the verified bytes) against the envelope's file list and writes every entry
/// as a new file under `staging` (created with its parents). The first failure ends it with its
/// error text ("err:catalog_archive_limits", "err:catalog_archive_duplicate", "err:catalog_archive",
/// "err:catalog_archive_files", "err:catalog_staging", "err:catalog_archive_type",
/// "err:catalog_archive_path", "err:catalog_file_size", "err:catalog_file_hash",
/// "err:catalog_archive_size"); what was written so far stays for the caller to discard. The
/// archive's modes and times are not applied. Thread: any, one call per staging folder.
Result<void> extract_archive(std::string_view archive, const ManifestEnvelope& envelope,
                             const std::filesystem::path& staging);

} // namespace tbk::agent_catalog
