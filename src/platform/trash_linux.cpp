#include "platform/trash.hpp"

#include "platform/glib_owned.hpp"

#include <gio/gio.h>
#include <memory>

namespace tbk::platform {

Result<void> move_to_trash(const std::filesystem::path& path)
{
    const GRef<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_trash(file.get(), nullptr, &raw_error)) return {};
    const OwnedError error(raw_error);
    return fail(error ? error->message : "the file could not be moved to the trash");
}

} // namespace tbk::platform
