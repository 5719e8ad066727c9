#include "platform/host_paths.hpp"

#include "core/files.hpp"

#include <cerrno>

namespace tbk::platform {

Result<std::filesystem::path> native_path(std::string_view host_path)
{
    // This machine has no network shares under that name.
    if (host_path.starts_with("\\\\")) return fail(os_error_text(ENOENT));
    return std::filesystem::path(host_path);
}

} // namespace tbk::platform
