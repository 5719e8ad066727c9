#include "platform/notifier.hpp"

#include "core/thread_pool.hpp"
#include "platform/glib_owned.hpp"

#include <gio/gio.h>

namespace tbk::platform {

namespace {

constexpr int notification_call_timeout_ms = 5000;
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";

std::string gerror_text(const OwnedError& error, const char* fallback)
{
    return error ? std::string(error->message) : std::string(fallback);
}

/// Calls one method of the notification service; the reply, or the error's text.
Result<GVariant*> call_notifications(GDBusConnection* connection, const char* method, GVariant* parameters,
                                     const GVariantType* reply_type)
{
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, notifications_name, notifications_path,
                                                  notifications_name, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, notification_call_timeout_ms, nullptr,
                                                  &raw_error);
    OwnedError error(raw_error);
    if (!reply) return fail(gerror_text(error, "notification refused"));
    return reply;
}

/// Whether the service reads the body as markup (its "body-markup" capability).
bool reads_body_markup(GDBusConnection* connection)
{
    auto reply = call_notifications(connection, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    // A service that cannot say is taken to read markup: escaping text that is shown raw costs
    // a few visible entities, markup that is read can hide or change what the text says.
    if (!reply) return true;
    GVariant* capabilities = g_variant_get_child_value(*reply, 0);
    bool markup = false;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, capabilities);
    const gchar* capability = nullptr;
    while (g_variant_iter_next(&iterator, "&s", &capability))
        if (std::string_view(capability) == "body-markup") markup = true;
    g_variant_unref(capabilities);
    g_variant_unref(*reply);
    return markup;
}

class DesktopNotifier final : public Notifier {
public:
    ~DesktopNotifier() override
    {
        // At the program's end a notification not yet sent is of no use; the one under way
        // finishes (the call's time limit bounds it).
        m_sender.close();
    }

    void show(Notification notification) override
    {
        // The session bus can be slow or absent; the caller (the engine's tick) must not wait.
        m_sender.post([notification = std::move(notification)] { (void)send_desktop_notification(notification); });
    }

private:
    ThreadPool m_sender{"tbk-notify", 1};
};

class SilentNotifier final : public Notifier {
public:
    void show(Notification) override {}
};

} // namespace

std::unique_ptr<Notifier> desktop_notifier()
{
    return std::make_unique<DesktopNotifier>();
}

std::unique_ptr<Notifier> no_notifier()
{
    return std::make_unique<SilentNotifier>();
}

Result<void> send_desktop_notification(const Notification& notification)
{
    GError* raw_error = nullptr;
    // A connection of our own each time: the bus address is read afresh, and nothing stays open
    // between two rare notifications.
    const GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    OwnedError address_error(raw_error);
    if (!address) return fail(gerror_text(address_error, "no session bus"));
    raw_error = nullptr;
    const GRef<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    OwnedError connection_error(raw_error);
    if (!connection) return fail(gerror_text(connection_error, "no session bus"));

    const GText body(reads_body_markup(connection.get()) ? g_markup_escape_text(notification.body.c_str(), -1)
                                                         : g_strdup(notification.body.c_str()));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(notification.app_id.c_str()));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // service's default).
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", notification.app_id.c_str(), 0u, "",
                                         notification.title.c_str(), body.get(), &actions, &hints, -1);
    auto reply = call_notifications(connection.get(), "Notify", parameters, G_VARIANT_TYPE("(u)"));
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
}

} // namespace tbk::platform
