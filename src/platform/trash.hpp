// The user's trash, from which a removed file or folder can be restored. Here it is the
// freedesktop trash of the user's data folder (or of the file's own volume) as GIO keeps it.
// Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace tbk::platform {

/// Moves the file or folder at `path`, with its content, to the trash. The error is the trash
/// facility's description of the failure. Thread: any.
Result<void> move_to_trash(const std::filesystem::path& path);

} // namespace tbk::platform
