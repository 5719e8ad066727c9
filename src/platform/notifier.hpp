// Desktop notifications: a short message in the desktop's notification area. Here it is the
// freedesktop notification service (org.freedesktop.Notifications) on the session bus, reached
// through GDBus. Texts are plain: where the service reads markup in the body, the body's markup
// characters are escaped so that it shows as written. No session bus or no notification service:
// nothing shows and nothing fails. Depends on core.
#pragma once

#include "core/result.hpp"

#include <memory>
#include <string>

namespace tbk::platform {

struct Notification {
    std::string app_id; ///< The application's identifier, also its desktop entry's name.
    std::string title;  ///< Plain text.
    std::string body;   ///< Plain text.

    friend bool operator==(const Notification&, const Notification&) = default;
};

/// Shows notifications. Thread: any.
class Notifier {
public:
    virtual ~Notifier() = default;
    /// Hands the notification over and returns at once; whether it shows is the desktop's
    /// affair and is not reported.
    virtual void show(Notification notification) = 0;
};

/// The desktop's notification service, which a thread of the notifier's own talks to, one
/// notification after the other. Destroying it drops the notifications not yet sent and waits
/// for the one under way.
std::unique_ptr<Notifier> desktop_notifier();

/// Shows nothing.
std::unique_ptr<Notifier> no_notifier();

/// Sends one notification to the notification service of the session bus named by the
/// environment, and waits for its answer (5 s at most). The error says what failed: no session
/// bus, no service, or the service's refusal. Thread: any.
Result<void> send_desktop_notification(const Notification& notification);

} // namespace tbk::platform
