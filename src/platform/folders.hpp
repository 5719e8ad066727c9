// Where the program keeps its files. On Windows these are the roaming and local application-data
// known folders; here they are the XDG configuration and data folders. Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>

namespace tbk::platform {

/// The application's identifier, the name of its folders.
inline constexpr const char* app_identifier = "com.tallowbrook.ide";

/// The data root: $XDG_CONFIG_HOME (else ~/.config) joined with the identifier. Fails when
/// neither XDG_CONFIG_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> data_root();

/// The local data folder (model caches): $XDG_DATA_HOME (else ~/.local/share) joined with the
/// identifier. Same failure as data_root.
Result<std::filesystem::path> local_data_folder();

/// The cache folder (downloaded models): $XDG_CACHE_HOME when it is an absolute path, else
/// $HOME/.cache, joined with the identifier. Same failure as data_root. Never the shared temporary
/// folder: another user could plant files there.
Result<std::filesystem::path> cache_folder();

/// The user's home folder: HOME when it is set and not empty; nothing otherwise.
std::optional<std::filesystem::path> home_folder();

/// The folder of the running program's executable; nothing when it cannot be determined.
std::optional<std::filesystem::path> program_folder();

/// The name of this operating system as the telemetry event reports it.
const char* os_name();

} // namespace tbk::platform
