#include "platform/keep_awake.hpp"

#include "platform/glib_owned.hpp"

#include <condition_variable>
#include <cstdio>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace tbk::platform {

namespace {

// What logind shows in `systemd-inhibit --list`.
constexpr const char* inhibitor_who = "com.tallowbrook.ide";
constexpr const char* inhibitor_why = "Agents au travail";
// A bus that does not answer must not hold a release for long.
constexpr int call_timeout_ms = 10'000;

/// A logind "idle" inhibitor in block mode: the machine does not go idle (and so does not fall
/// asleep on its own) while the returned descriptor is open; a suspend the user asks for is not
/// blocked. The bus calls run on a thread of this object, so request() never waits.
class LogindKeepAwake final : public KeepAwake {
public:
    explicit LogindKeepAwake(std::optional<std::string> bus_address)
        : m_bus_address(std::move(bus_address)), m_cancel(g_cancellable_new())
    {
        m_thread = std::thread([this] { run(); });
    }

    ~LogindKeepAwake() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        g_cancellable_cancel(m_cancel.get());
        m_wake.notify_all();
        m_thread.join();
        release();
    }

    void request(bool wanted) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_wanted = wanted;
        }
        m_wake.notify_all();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || m_wanted != m_held; });
            if (m_stopping) return;
            const bool wanted = m_wanted;
            lock.unlock();
            if (wanted) take();
            else release();
            lock.lock();
            // A failed take counts as done: the next change of the wish tries again.
            m_held = wanted;
        }
    }

    GDBusConnection* connection()
    {
        if (m_connection) return m_connection.get();
        GError* raw_error = nullptr;
        GText address;
        if (m_bus_address) {
            address.reset(g_strdup(m_bus_address->c_str()));
        } else {
            address.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, m_cancel.get(), &raw_error));
            if (!address) {
                report(OwnedError(raw_error));
                return nullptr;
            }
        }
        // A connection of our own: the process-wide system bus connection would tie this
        // thread to whoever else uses it.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        m_connection.reset(
            g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, m_cancel.get(), &raw_error));
        if (!m_connection) report(OwnedError(raw_error));
        return m_connection.get();
    }

    void take()
    {
        auto* bus = connection();
        if (!bus) return;
        GError* raw_error = nullptr;
        GUnixFDList* raw_fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "idle", inhibitor_who, inhibitor_why, "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw_fds, m_cancel.get(), &raw_error);
        GRef<GUnixFDList> fds(raw_fds);
        if (!reply) {
            report(OwnedError(raw_error));
            return;
        }
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (!fds) {
            std::fprintf(stderr, "keep-awake: logind n'a renvoyé aucun descripteur\n");
            return;
        }
        const int fd = g_unix_fd_list_get(fds.get(), index, &raw_error);
        if (fd < 0) {
            report(OwnedError(raw_error));
            return;
        }
        release();
        m_fd = fd;
    }

    void release()
    {
        if (m_fd < 0) return;
        ::close(m_fd);
        m_fd = -1;
    }

    /// One line per kind of trouble: a machine without logind would otherwise say it at every
    /// change of the wish.
    void report(OwnedError error)
    {
        const std::string text = error ? error->message : "erreur inconnue";
        if (text == m_last_report) return;
        m_last_report = text;
        std::fprintf(stderr, "keep-awake: inhibition impossible (%s)\n", text.c_str());
    }

    const std::optional<std::string> m_bus_address;
    GRef<GCancellable> m_cancel;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_held = false;
    bool m_stopping = false;
    // The fields below belong to the thread (and to the destructor once it has ended).
    GRef<GDBusConnection> m_connection;
    int m_fd = -1;
    std::string m_last_report;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<KeepAwake> system_keep_awake()
{
    return std::make_unique<LogindKeepAwake>(std::nullopt);
}

std::unique_ptr<KeepAwake> keep_awake_on_bus(std::string bus_address)
{
    return std::make_unique<LogindKeepAwake>(std::move(bus_address));
}

} // namespace tbk::platform
