// The desktop's own programs: the file manager and the default web browser. Here the file
// manager is asked over the session bus (org.freedesktop.FileManager1) and, when no file manager
// answers there, the desktop's default handler (xdg-open) opens the folder; web links go to the
// default handler too. Programs are always started from an argv array, never through a shell,
// and nobody waits for them. Depends on core.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace tbk::platform {

/// Opens `folder` in the file manager. The error is the OS error text of a handler that could
/// not be started. Thread: any; blocks at most a few seconds on the session bus.
Result<void> show_folder(const std::filesystem::path& folder);

/// Opens the folder that holds `item` with `item` selected where the file manager can select
/// (only the folder opens otherwise). Same errors and threads as show_folder.
Result<void> show_item(const std::filesystem::path& item);

/// Opens `url` with the desktop's default handler. The caller decides which URLs may go there.
/// The error is the OS error text of a handler that could not be started. Thread: any.
Result<void> open_url(std::string_view url);

} // namespace tbk::platform
