// The window: one GTK window "main" whose content is the embedded page in a WebKitGTK web view,
// loaded from the custom scheme "tbk://app/". The page reaches the back end only through the
// script message handler "tbk" and hears from it only through window.__TBK__.dispatchEvent:
//   page -> back end: window.webkit.messageHandlers.tbk.postMessage({cmd: name, args: {...}})
//                     resolves to {ok: true, value} | {ok: false, error: text}
//   back end -> page: window.__TBK__ && window.__TBK__.dispatchEvent(<name>, <payload>)
// Toolkit headers stay in window.cpp. Depends on core, shell (the dispatcher) and ui_host.
#pragma once

#include "core/events.hpp"
#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "ui_host/context.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;

namespace tbk::ui_host {

/// The main loop of the window mode: the GTK main loop of the default main context. Tasks posted
/// from any thread run there one at a time, in the order they were posted; a task that runs a
/// nested loop (a modal dialog) holds back the next ones until it returns. Tasks still queued
/// when the loop is destroyed are dropped. Thread: post from any thread; destroy on the main thread.
class GtkMainLoop final : public Executor {
public:
    GtkMainLoop() = default;
    ~GtkMainLoop() override;
    GtkMainLoop(const GtkMainLoop&) = delete;
    GtkMainLoop& operator=(const GtkMainLoop&) = delete;

    void post(Task task) override;

private:
    static int run_next(void* self);

    std::mutex m_mutex;
    std::deque<Task> m_queue;
    unsigned m_source = 0; ///< The idle source that runs the queue; 0 while none is attached.
};

/// Events on their way into the page. Each event becomes one call of
/// window.__TBK__.dispatchEvent in a script; the events queued while the page runs one script
/// go together in the next one. A burst of output (a `cat` in a terminal) then costs a few
/// scripts, each parsed and run once, instead of one script and one message to the web process
/// per event. Emission order is kept. Thread: push from any thread; take and delivered from the
/// thread that talks to the page.
class PageEventQueue {
public:
    /// A script holds the events queued when it was made, up to about this many bytes (one
    /// event larger than that goes alone), so that a backlog reaches the page in steps.
    static constexpr std::size_t script_bytes = 4 * 1024 * 1024;

    /// Queues one event. True when no delivery is under way or scheduled: the caller schedules one.
    bool push(std::string_view name, const Json& payload);
    /// The script that delivers the oldest queued events, and a delivery is under way; empty when
    /// nothing waits, and then none is.
    std::string take();
    /// The page has run the last script. True when events wait: the caller delivers them next.
    bool delivered();

private:
    std::mutex m_mutex;
    std::deque<std::string> m_calls; ///< One dispatchEvent call per queued event, in order.
    bool m_busy = false;             ///< A delivery is scheduled or running in the page.
};

/// Whether `uri` belongs to the embedded page's origin (tbk://app/...).
bool is_page_uri(std::string_view uri);

/// Whether the web view may load `uri` in place: the page's own origin, its blob URLs and
/// about:blank. Everything else (other sites, other schemes, data: URLs) is refused.
bool may_navigate(std::string_view uri);

/// Whether a navigation that is a step through the view's history (back or forward) may happen:
/// never. The page is one document that switches its own views; WebKit would otherwise walk the
/// history on the mouse side buttons, a swipe or a key binding and leave the page's state.
bool may_step_through_history();

/// The script that hands a press or release of a mouse side button to the page. WebKitGTK keeps
/// these buttons (GDK 8 = back, 9 = forward) from the page and may navigate on them instead, so
/// the window takes them and dispatches "mousedown" / "mouseup" with the page's button numbers
/// (3 = back, 4 = forward) at the element under the pointer, at (x, y) in view coordinates.
/// Empty for any other button.
std::string side_button_script(unsigned gdk_button, bool press, double x, double y);

/// The call in one message of the page (the value it gave to postMessage), read by the
/// dispatcher's one reader of calls; anything but a call fails with its text.
Result<commands::PageCall> read_script_message(JSCValue* message);

/// Connects GTK to the display. False when there is none. Main thread, before anything of GTK.
bool open_display();

struct WindowOptions {
    /// Test mode: print one line when the page's first command arrives through the bridge; once the
    /// page's app_version call has been answered, press each mouse side button over the page, print
    /// what the page saw of them, and close the window.
    bool smoke = false;
    /// Called on the main thread when the window is asked to close, before it closes; it must
    /// not hold the close up.
    std::function<void()> on_close_request;
};

/// Adds the window's commands to `dispatcher` (dialog_open), shows the window "main" with the
/// page, delivers `events` to the page, and runs `main_loop` until the window closes. Returns the
/// program's exit status: 0 once the window has closed, 1 when the page could not run in smoke mode.
/// Thread: main thread, after open_display().
int run_window(const AppContext& context, commands::Dispatcher& dispatcher, EventHub& events, GtkMainLoop& main_loop,
               WindowOptions options = {});

} // namespace tbk::ui_host
