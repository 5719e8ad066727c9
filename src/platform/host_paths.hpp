// How a path the page's commands computed for the host's file functions becomes a path of this
// machine. On Windows every such path is already one; here a WSL distribution's network share
// ("\\wsl.localhost\...") does not exist, and such a path must not be taken for a relative file
// name in the working folder. Depends on core/result.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace tbk::platform {

/// The file-system path of `host_path`. A network-share path ("\\server\...") fails with the OS
/// error text of a missing file, so that nothing is read, created or removed under such a name.
Result<std::filesystem::path> native_path(std::string_view host_path);

} // namespace tbk::platform
