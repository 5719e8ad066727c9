// Desktop notifications over a private session bus: the test starts its own dbus-daemon and a
// small notification service of its own on it, then checks what arrives (application id, title,
// plain text), and what happens with no service and with no bus.
#include "platform/notifier.hpp"
#include "support/scoped_variable.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace tbk;
using namespace std::chrono_literals;
using tbk::testing::ScopedVariable;

namespace {

/// A session bus of the test's own, ended with the test.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        // --fork: the daemon prints its address and pid, then its starter exits.
        FILE* output = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!output) return;
        char line[512];
        if (std::fgets(line, sizeof line, output)) m_address = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, output)) m_pid = std::atoi(line);
        ::pclose(output);
    }
    ~PrivateSessionBus()
    {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
    }
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
    pid_t m_pid = 0;
};

constexpr const char* fake_notifications_xml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "</interface></node>";

struct ReceivedNotification {
    std::string app_name;
    std::string summary;
    std::string body;
    std::string desktop_entry;
};

/// The notification service: owns org.freedesktop.Notifications on the bus at `address`,
/// answers on a thread of its own and records every notification.
class FakeNotificationService {
public:
    FakeNotificationService(const std::string& address, bool body_markup) : m_body_markup(body_markup)
    {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this, address] {
            g_main_context_push_thread_default(m_context);
            const bool ready = start(address);
            {
                std::lock_guard lock(m_mutex);
                m_ready = ready;
                m_started = true;
            }
            m_changed.notify_all();
            if (ready) g_main_loop_run(m_loop);
            if (m_connection) {
                g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
                g_object_unref(m_connection);
            }
            if (m_node) g_dbus_node_info_unref(m_node);
            g_main_context_pop_thread_default(m_context);
        });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started; });
    }
    ~FakeNotificationService()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool ready() const { return m_ready; }

    /// Waits (20 s at most) until `count` notifications have arrived; returns them.
    std::vector<ReceivedNotification> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 20s, [&] { return m_received.size() >= count; });
        return m_received;
    }

private:
    bool start(const std::string& address)
    {
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_connection) return false;
        m_node = g_dbus_node_info_new_for_xml(fake_notifications_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeNotificationService::handle_call, nullptr, nullptr, {}};
        if (g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications", m_node->interfaces[0], &vtable,
                                              this, nullptr, nullptr) == 0)
            return false;
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    static void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeNotificationService*>(data);
        if (std::string_view(method) == "GetCapabilities") {
            GVariantBuilder capabilities;
            g_variant_builder_init(&capabilities, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&capabilities, "s", "body");
            if (self->m_body_markup) g_variant_builder_add(&capabilities, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
            return;
        }
        const gchar* app_name = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        ReceivedNotification received{app_name, summary, body, {}};
        const gchar* entry = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) received.desktop_entry = entry;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_received.push_back(std::move(received));
        }
        self->m_changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }

    bool m_body_markup;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_ready = false;
    std::vector<ReceivedNotification> m_received;
};

const platform::Notification marked_up{"com.tallowbrook.ide", "Mission Control", "claude <b>&amp;</b> attend une confirmation"};

} // namespace

TEST(DesktopNotifier, ArrivesWithItsIdTitleAndPlainText)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    for (const bool markup : {true, false}) {
        SCOPED_TRACE(markup ? "service reads markup" : "service shows raw text");
        FakeNotificationService service(bus.address(), markup);
        ASSERT_TRUE(service.ready());
        const auto sent = platform::send_desktop_notification(marked_up);
        ASSERT_TRUE(sent) << sent.error().text;
        const auto received = service.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].app_name, "com.tallowbrook.ide");
        EXPECT_EQ(received[0].desktop_entry, "com.tallowbrook.ide");
        EXPECT_EQ(received[0].summary, "Mission Control");
        // Where the service reads markup, the markup characters are escaped so the text shows as written.
        EXPECT_EQ(received[0].body, markup ? "claude &lt;b&gt;&amp;amp;&lt;/b&gt; attend une confirmation"
                                           : "claude <b>&amp;</b> attend une confirmation");
    }
}

TEST(DesktopNotifier, ShowReturnsAtOnceAndTheNotificationFollows)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    FakeNotificationService service(bus.address(), true);
    ASSERT_TRUE(service.ready());
    auto notifier = platform::desktop_notifier();
    notifier->show({"com.tallowbrook.ide", "Mission Control", "claude attend une confirmation"});
    notifier->show({"com.tallowbrook.ide", "Mission Control", "codex attend une confirmation"});
    const auto received = service.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, "claude attend une confirmation");
    EXPECT_EQ(received[1].body, "codex attend une confirmation");
}

TEST(DesktopNotifier, NoServiceOrNoBusFailsQuietly)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    {
        ScopedVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
        EXPECT_FALSE(platform::send_desktop_notification(marked_up));
        platform::desktop_notifier()->show(marked_up);
    }
    ScopedVariable no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tbk-no-bus"};
    EXPECT_FALSE(platform::send_desktop_notification(marked_up));
    platform::desktop_notifier()->show(marked_up);
}
