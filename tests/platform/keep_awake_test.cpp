// The keep-awake request for real over D-Bus: the test program runs itself again under
// dbus-run-session (a private bus), where a small fake logind owns org.freedesktop.login1 and
// hands out one pipe per inhibitor, so that the test sees the request taken with its arguments
// and released when the write end of the pipe closes.
#include "platform/keep_awake.hpp"

#include "core/process.hpp"

#include <cstdlib>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace tbk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* keep_awake_child_variable = "TBK_KEEP_AWAKE_BUS_CHILD";

constexpr const char* fake_logind_xml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' name='what' direction='in'/><arg type='s' name='who' direction='in'/>"
    "<arg type='s' name='why' direction='in'/><arg type='s' name='mode' direction='in'/>"
    "<arg type='h' name='pipe_fd' direction='out'/></method></interface></node>";

struct InhibitCall {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    int read_end = -1; ///< Reads end-of-file once every copy of the handed-out end is closed.
};

/// org.freedesktop.login1 on the bus at `address`, served by a thread of its own.
class FakeLogind {
public:
    explicit FakeLogind(std::string address) : m_address(std::move(address))
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 20s, [this] { return m_ready; });
    }
    ~FakeLogind()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_loop) g_main_loop_quit(m_loop);
            m_quit = true;
        }
        m_thread.join();
        for (const auto& call : m_calls) ::close(call.read_end);
    }

    bool owns_name()
    {
        std::lock_guard lock(m_mutex);
        return m_owns_name;
    }

    /// Waits until `count` calls came in; a copy of them.
    std::vector<InhibitCall> wait_for_calls(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 20s, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    void serve()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(fake_logind_xml, &error) : nullptr;
        guint owner = 0;
        if (node) {
            static const GDBusInterfaceVTable vtable{&FakeLogind::handle_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                              nullptr, &error);
            owner = g_bus_own_name_on_connection(bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 &FakeLogind::name_acquired, &FakeLogind::name_lost, this, nullptr);
        }
        if (error) g_error_free(error);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(m_mutex);
            m_loop = loop;
            if (!node) m_ready = true;
        }
        m_changed.notify_all();
        if (node && !m_quit) g_main_loop_run(loop);
        if (owner) g_bus_unown_name(owner);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void name_acquired(GDBusConnection*, const gchar*, gpointer self)
    {
        auto* fake = static_cast<FakeLogind*>(self);
        {
            std::lock_guard lock(fake->m_mutex);
            fake->m_owns_name = true;
            fake->m_ready = true;
        }
        fake->m_changed.notify_all();
    }

    static void name_lost(GDBusConnection*, const gchar*, gpointer self)
    {
        auto* fake = static_cast<FakeLogind*>(self);
        {
            std::lock_guard lock(fake->m_mutex);
            fake->m_ready = true;
        }
        fake->m_changed.notify_all();
    }

    static void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* fake = static_cast<FakeLogind*>(self);
        const gchar* what = nullptr;
        const gchar* who = nullptr;
        const gchar* why = nullptr;
        const gchar* mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        if (::pipe(ends) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        GUnixFDList* fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, ends[1], nullptr);
        ::close(ends[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
        {
            std::lock_guard lock(fake->m_mutex);
            fake->m_calls.push_back({what, who, why, mode, ends[0]});
        }
        fake->m_changed.notify_all();
    }

    const std::string m_address;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    GMainLoop* m_loop = nullptr;
    bool m_ready = false;
    bool m_quit = false;
    bool m_owns_name = false;
    std::vector<InhibitCall> m_calls;
    std::thread m_thread;
};

/// Whether every write end of the pipe is closed by the deadline (end-of-file on `read_end`).
bool pipe_released(int read_end, std::chrono::milliseconds patience)
{
    pollfd watched{read_end, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(patience.count())) <= 0) return false;
    char byte = 0;
    return ::read(read_end, &byte, 1) == 0;
}

} // namespace

TEST(KeepAwakeOnBus, RunsOnAPrivateBus)
{
    if (std::getenv(keep_awake_child_variable)) GTEST_SKIP() << "this is the child run";
    ProcessSpec spec;
    spec.argv = {"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=KeepAwakeOnBusChild.*"};
    // GLib keeps one-time allocations to the end of the process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    spec.environment_overrides = {{keep_awake_child_variable, "1"},
                                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    spec.time_limit = 120s;
    const auto run = run_process(spec);
    if (!run && run.error().kind == ErrorKind::ProgramNotFound) GTEST_SKIP() << "dbus-run-session is not on PATH";
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
    // The child ran the test rather than skipping it.
    EXPECT_NE(run->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << run->standard_output;
}

TEST(KeepAwakeOnBusChild, TakesAnIdleInhibitorAndClosesItToRelease)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!std::getenv(keep_awake_child_variable) || !address) GTEST_SKIP() << "runs only on the private bus";
    FakeLogind logind(address);
    ASSERT_TRUE(logind.owns_name());

    auto keep_awake = platform::keep_awake_on_bus(address);
    keep_awake->request(true);
    auto calls = logind.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "idle");
    EXPECT_EQ(calls[0].who, "com.tallowbrook.ide");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_FALSE(calls[0].why.empty());
    // Held: the program keeps its end of the pipe open.
    EXPECT_FALSE(pipe_released(calls[0].read_end, 100ms));

    keep_awake->request(false);
    EXPECT_TRUE(pipe_released(calls[0].read_end, 20s));

    // Taken again, and released by the end of the program's request.
    keep_awake->request(true);
    calls = logind.wait_for_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(pipe_released(calls[1].read_end, 100ms));
    keep_awake.reset();
    EXPECT_TRUE(pipe_released(calls[1].read_end, 20s));
}

TEST(KeepAwakeOnBus, WithoutALoginManagerNothingFails)
{
    // No bus at that address, as in a container: requests are taken and dropped, and the end
    // of the program does not wait for an answer that never comes.
    const auto address = "unix:path=" + (fs::temp_directory_path() / "tbk-no-such-bus").string();
    auto keep_awake = platform::keep_awake_on_bus(address);
    EXPECT_NO_THROW({
        keep_awake->request(true);
        keep_awake->request(false);
        keep_awake->request(true);
        keep_awake.reset();
    });
}
