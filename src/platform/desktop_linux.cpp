#include "platform/desktop.hpp"

#include "core/process.hpp"
#include "platform/glib_owned.hpp"

#include <gio/gio.h>
#include <memory>
#include <string>

namespace tbk::platform {

namespace {

/// The file:// URI of `path` (made absolute first); also for a path that does not exist.
std::string file_uri(const std::filesystem::path& path)
{
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    if (absolute.empty()) absolute = path;
    const GText uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

/// Asks the session bus's file manager to run `method` ("ShowFolders", "ShowItems") on `uri`.
/// False when there is no session bus, no file manager on it, or it refused.
bool ask_file_manager(const char* method, const std::string& uri)
{
    if (uri.empty()) return false;
    GError* raw_error = nullptr;
    // A connection of our own each time: the bus address is read afresh, and nothing stays
    // open between two rare calls.
    const GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    OwnedError address_error(raw_error);
    if (!address) return false;
    raw_error = nullptr;
    const GRef<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    OwnedError connection_error(raw_error);
    if (!connection) return false;

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", method, g_variant_new("(ass)", &uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error);
    OwnedError call_error(raw_error);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return reply != nullptr;
}

/// The desktop's default handler for `argument` (a URI, so that it never reads as an option).
Result<void> open_with_default_handler(const std::string& argument)
{
    return start_detached({"xdg-open", argument});
}

} // namespace

Result<void> show_folder(const std::filesystem::path& folder)
{
    const auto uri = file_uri(folder);
    if (ask_file_manager("ShowFolders", uri)) return {};
    return open_with_default_handler(uri);
}

Result<void> show_item(const std::filesystem::path& item)
{
    if (ask_file_manager("ShowItems", file_uri(item))) return {};
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(item, ignored);
    if (absolute.empty()) absolute = item;
    return open_with_default_handler(file_uri(absolute.parent_path()));
}

Result<void> open_url(std::string_view url)
{
    return open_with_default_handler(std::string(url));
}

} // namespace tbk::platform
