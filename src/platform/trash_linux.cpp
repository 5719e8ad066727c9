#include "platform/trash.hpp"

#include <gio/gio.h>
#include <memory>

namespace tbk::platform {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};

} // namespace

Result<void> move_to_trash(const std::filesystem::path& path)
{
    const std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_trash(file.get(), nullptr, &raw_error)) return {};
    const std::unique_ptr<GError, GErrorFree> error(raw_error);
    return fail(error ? error->message : "the file could not be moved to the trash");
}

} // namespace tbk::platform
