#include "ui_host/window.hpp"

#include "platform/glib_owned.hpp"
#include "ui_host/embedded.hpp"

#include <cmath>
#include <cstdio>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <memory>
#include <webkit2/webkit2.h>

namespace tbk::ui_host {

namespace {

using platform::GRef;
using platform::GText;

/// A page call waiting for its answer: WebKit's reply handle and the script context the answer
/// is built in. Both are released when the last copy of the reply function goes.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* reply_, JSCContext* context_)
        : reply(webkit_script_message_reply_ref(reply_)), context(JSC_CONTEXT(g_object_ref(context_)))
    {
    }
    ~PendingReply()
    {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    /// Main thread only.
    void answer(const Result<Json>& result) const
    {
        const Json body = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error().text}};
        GRef<JSCValue> value(jsc_value_new_from_json(context, to_compact_json(body).c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

/// What the window's signal handlers and posted tasks share. Owned by run_window; posted tasks
/// hold it weakly, so a task that runs after the window has gone does nothing.
struct Bridge {
    commands::Dispatcher& dispatcher;
    Executor& main_loop;
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool first_command_seen = false;
    int exit_status = 0;
    PageEventQueue page_events;
};

void deliver_events(const std::shared_ptr<Bridge>& bridge);

/// The page has run a script of events: the next one goes, when events wait.
void handle_events_delivered(GObject* object, GAsyncResult* result, gpointer data)
{
    const std::unique_ptr<std::weak_ptr<Bridge>> weak(static_cast<std::weak_ptr<Bridge>*>(data));
    GError* error = nullptr;
    GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error));
    // A script that failed (a page being replaced, a page without the bridge) still counts as
    // run: the events after it are not held back.
    if (error) g_error_free(error);
    const auto alive = weak->lock();
    if (alive && alive->page_events.delivered()) deliver_events(alive);
}

/// Sends the queued events to the page in one script. Main thread only.
void deliver_events(const std::shared_ptr<Bridge>& bridge)
{
    if (!bridge->view) return;
    const std::string script = bridge->page_events.take();
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(bridge->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, handle_events_delivered, new std::weak_ptr<Bridge>(bridge));
}

void close_window(Bridge& bridge)
{
    if (bridge.window) gtk_window_close(GTK_WINDOW(bridge.window));
}

/// Smoke mode, last step: what the page saw of the side buttons, printed, then the window closes.
void print_side_buttons_then_close(GObject* object, GAsyncResult* result, gpointer data)
{
    const std::unique_ptr<std::weak_ptr<Bridge>> weak(static_cast<std::weak_ptr<Bridge>*>(data));
    GError* error = nullptr;
    GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error));
    if (value) {
        GText text(jsc_value_to_string(value.get()));
        std::printf("tallowdesk: side buttons seen by the page: %s\n", text ? text.get() : "");
    } else {
        std::printf("tallowdesk: side buttons could not be read: %s\n", error ? error->message : "");
        if (error) g_error_free(error);
    }
    std::fflush(stdout);
    if (const auto alive = weak->lock()) close_window(*alive);
}

/// Smoke mode: presses and releases both mouse side buttons over the page through GTK, as a mouse
/// would, then reads back what the page's listeners saw.
void probe_side_buttons_then_close(const std::shared_ptr<Bridge>& bridge)
{
    GtkWidget* widget = bridge->view ? GTK_WIDGET(bridge->view) : nullptr;
    GdkWindow* target = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!target) {
        std::printf("tallowdesk: side buttons could not be read: the view has no window\n");
        std::fflush(stdout);
        close_window(*bridge);
        return;
    }
    webkit_web_view_evaluate_javascript(
        bridge->view,
        "window.__tbkSideButtons=[];for(const t of ['mousedown','mouseup'])"
        "addEventListener(t,e=>{if(e.button>2)__tbkSideButtons.push(t+' '+e.button)},true);",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    for (const unsigned button : {8u, 9u}) {
        for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(target));
            event->button.button = button;
            event->button.x = 20;
            event->button.y = 60;
            event->button.time = GDK_CURRENT_TIME;
            if (pointer) gdk_event_set_device(event, pointer);
            gtk_widget_event(widget, event);
            gdk_event_free(event);
        }
    }
    webkit_web_view_evaluate_javascript(bridge->view, "JSON.stringify(window.__tbkSideButtons)", -1, nullptr, nullptr,
                                        nullptr, print_side_buttons_then_close, new std::weak_ptr<Bridge>(bridge));
}

} // namespace

Result<commands::PageCall> read_script_message(JSCValue* message)
{
    // The value's JSON text goes through the same reader as the loopback transport's bodies.
    GText text(jsc_value_to_json(message, 0));
    if (!text) return fail(std::string(commands::invalid_call_text));
    return commands::read_page_call(text.get());
}

namespace {

/// Takes one message of the page: checks where it comes from and its shape, then runs the
/// command on the main loop and answers through the main loop.
void receive_message(const std::shared_ptr<Bridge>& bridge, JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    const char* page = bridge->view ? webkit_web_view_get_uri(bridge->view) : nullptr;
    if (!page || !is_page_uri(page)) {
        pending->answer(fail("origine refusée"));
        return;
    }
    auto call = read_script_message(message);
    if (!call) {
        pending->answer(std::unexpected(std::move(call).error()));
        return;
    }
    const auto name = std::move(call->name);
    Json args = std::move(call->args);

    if (bridge->options.smoke && !bridge->first_command_seen) {
        std::printf("tallowdesk: first command through the window bridge: %s\n", name.c_str());
        std::fflush(stdout);
    }
    bridge->first_command_seen = true;

    std::weak_ptr<Bridge> weak = bridge;
    // Kinds A and B answer from the pools: every answer goes back to the main loop, the only
    // thread that may touch WebKit. The reply handle moves along with it, so that its last
    // reference is released on the main loop too.
    Executor& main_loop = bridge->main_loop;
    commands::Reply answer = [&main_loop, weak, pending, name](Result<Json> result) mutable {
        main_loop.post([weak, pending = std::move(pending), name, result = std::move(result)] {
            const auto alive = weak.lock();
            if (!alive) return;
            pending->answer(result);
            if (alive->options.smoke && name == "app_version") probe_side_buttons_then_close(alive);
        });
    };
    // The call runs from the loop rather than inside WebKit's signal: a command may open a modal
    // dialog, which runs a nested loop.
    main_loop.post([weak, name, args = std::move(args), answer = std::move(answer)]() mutable {
        const auto alive = weak.lock();
        if (!alive) return;
        if (!alive->dispatcher.invoke(name, std::move(args), answer)) answer(fail(commands::not_found_text(name)));
    });
}

gboolean handle_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data)
{
    receive_message(*static_cast<std::shared_ptr<Bridge>*>(data), message, reply);
    return TRUE;
}

/// Serves tbk://app/<path> from the embedded table; HTML carries the page's security policy.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    const auto& security_policy = *static_cast<const std::string*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto asset = is_page_uri(uri) ? lookup(path) : std::nullopt;

    std::string bytes = asset ? std::move(asset->bytes) : fmt::format("not found: {}", path);
    const std::string content_type = asset ? asset->content_type : "text/plain; charset=utf-8";
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (asset && is_html(content_type)) soup_message_headers_append(headers, "Content-Security-Policy", security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean handle_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
        !may_step_through_history()) {
        std::fprintf(stderr, "tallowdesk: history step refused: %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (uri && may_navigate(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        std::fprintf(stderr, "tallowdesk: navigation refused: %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

/// Mouse side buttons: taken before WebKit sees them (so it cannot navigate) and handed to the
/// page as DOM events. Double and triple clicks of these buttons are swallowed as well.
gboolean handle_side_button(GtkWidget* widget, GdkEventButton* event, gpointer)
{
    if (event->button != 8 && event->button != 9) return FALSE;
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    const std::string script = side_button_script(event->button, event->type == GDK_BUTTON_PRESS, event->x, event->y);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return TRUE;
}

/// The page's alert and confirm as native message boxes; confirm is true only on OK.
gboolean handle_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer)
{
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(toplevel)));
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (!alert) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return TRUE;
}

void handle_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    std::fprintf(stderr, "tallowdesk: the page could not load %s: %s\n", uri, error ? error->message : "");
    auto& bridge = **static_cast<std::shared_ptr<Bridge>*>(data);
    if (bridge.options.smoke) {
        bridge.exit_status = 1;
        close_window(bridge);
    }
}

void handle_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    std::fprintf(stderr, "tallowdesk: the page's process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended by the system");
    auto& bridge = **static_cast<std::shared_ptr<Bridge>*>(data);
    if (bridge.options.smoke) {
        bridge.exit_status = 1;
        close_window(bridge);
    }
}

/// dialog_open {directory, multiple, title?, defaultPath?}: the native file or folder picker. Answers the
/// chosen path, the list of chosen paths when `multiple`, or null when cancelled.
Result<Json> open_dialog(GtkWindow* parent, const commands::Args& args)
{
    const bool directory = TRY(args.required<bool>("directory"));
    const bool multiple = TRY(args.required<bool>("multiple"));
    const auto title = TRY(args.optional<std::string>("title"));
    const auto default_path = TRY(args.optional<std::string>("defaultPath"));
    GRef<GtkFileChooserNative> chooser(gtk_file_chooser_native_new(
        title ? title->c_str() : nullptr, parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser.get()), multiple);
    if (default_path && !default_path->empty()) {
        if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser.get()), default_path->c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser.get()), default_path->c_str());
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return Json(nullptr);

    Json paths = Json::array();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser.get()));
    for (GSList* item = names; item; item = item->next) paths.push_back(static_cast<const char*>(item->data));
    g_slist_free_full(names, g_free);
    if (multiple) return paths;
    return paths.empty() ? Json(nullptr) : paths.front();
}

} // namespace

GtkMainLoop::~GtkMainLoop()
{
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_source != 0) g_source_remove(m_source);
        m_source = 0;
        dropped.swap(m_queue);
    }
}

void GtkMainLoop::post(Task task)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
    if (m_source == 0) m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::run_next, this, nullptr);
}

int GtkMainLoop::run_next(void* data)
{
    auto& self = *static_cast<GtkMainLoop*>(data);
    Task task;
    {
        std::lock_guard lock(self.m_mutex);
        if (self.m_queue.empty()) {
            self.m_source = 0;
            return G_SOURCE_REMOVE;
        }
        task = std::move(self.m_queue.front());
        self.m_queue.pop_front();
    }
    // One task per dispatch: GLib does not re-enter a source that is running, so a task that runs
    // a nested loop keeps the later tasks in order behind it.
    task();
    std::lock_guard lock(self.m_mutex);
    if (!self.m_queue.empty()) return G_SOURCE_CONTINUE;
    self.m_source = 0;
    return G_SOURCE_REMOVE;
}

bool PageEventQueue::push(std::string_view name, const Json& payload)
{
    // The JSON texts are encoded here, on the emitting thread, not on the main loop.
    std::string call = fmt::format("b.dispatchEvent({},{});", to_compact_json(Json(name)), to_compact_json(payload));
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    if (m_busy) return false;
    m_busy = true;
    return true;
}

std::string PageEventQueue::take()
{
    std::lock_guard lock(m_mutex);
    if (m_calls.empty()) {
        m_busy = false;
        return {};
    }
    // A listener that throws is reported by the page's hub; the calls after it still run.
    std::string script = "(b=>{if(!b)return;";
    bool first = true;
    while (!m_calls.empty() && (first || script.size() + m_calls.front().size() <= script_bytes)) {
        script += m_calls.front();
        m_calls.pop_front();
        first = false;
    }
    script += "})(window.__TBK__)";
    m_busy = true;
    return script;
}

bool PageEventQueue::delivered()
{
    std::lock_guard lock(m_mutex);
    if (m_calls.empty()) m_busy = false;
    return !m_calls.empty();
}

bool is_page_uri(std::string_view uri)
{
    const std::string_view origin = page_origin;
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

bool may_navigate(std::string_view uri)
{
    if (is_page_uri(uri) || uri == "about:blank") return true;
    constexpr std::string_view blob = "blob:";
    return uri.starts_with(blob) && is_page_uri(uri.substr(blob.size()));
}

bool may_step_through_history()
{
    return false;
}

std::string side_button_script(unsigned gdk_button, bool press, double x, double y)
{
    if (gdk_button != 8 && gdk_button != 9) return {};
    const int button = gdk_button == 8 ? 3 : 4;
    const int buttons = gdk_button == 8 ? 8 : 16;
    // Finite coordinates only: they are written into a script.
    const double cx = std::isfinite(x) ? x : 0.0;
    const double cy = std::isfinite(y) ? y : 0.0;
    return fmt::format("(()=>{{const t=document.elementFromPoint({0},{1})||document.body||document;"
                       "t.dispatchEvent(new MouseEvent('{2}',{{button:{3},buttons:{4},clientX:{0},clientY:{1},"
                       "bubbles:true,cancelable:true,composed:true,view:window}}));}})()",
                       cx, cy, press ? "mousedown" : "mouseup", button, press ? buttons : 0);
}

bool open_display()
{
    return gtk_init_check(nullptr, nullptr);
}

int run_window(const AppContext& context, commands::Dispatcher& dispatcher, EventHub& events, GtkMainLoop& main_loop,
               WindowOptions options)
{
    auto bridge = std::make_shared<Bridge>(dispatcher, main_loop, options);
    // The signal handlers receive this handle; it outlives the window, which is gone when the loop ends.
    auto handle = std::make_unique<std::shared_ptr<Bridge>>(bridge);

    std::weak_ptr<Bridge> weak = bridge;
    dispatcher.add({"dialog_open", commands::Kind::Sync, [weak](AppState&, const commands::Args& args) -> Result<Json> {
                        const auto alive = weak.lock();
                        if (!alive || !alive->window) return fail("la fenêtre est fermée");
                        return open_dialog(GTK_WINDOW(alive->window), args);
                    }});

    const auto& config = context.main_window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    bridge->window = window;

    GRef<WebKitWebContext> web_context(webkit_web_context_new());
    // One document that never navigates away, served from memory: no back-forward cache and the
    // smallest memory caches (the browser model keeps pages and resources for revisits).
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Secure: module scripts, workers and crypto.randomUUID need a secure context. CORS-enabled:
    // module scripts and dynamic imports are fetched in CORS mode.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    webkit_web_context_register_uri_scheme(
        web_context.get(), page_scheme, handle_scheme_request, new std::string(context.content_security_policy),
        [](gpointer data) { delete static_cast<std::string*>(data); });

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::tbk", G_CALLBACK(handle_script_message),
                     handle.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "tbk", nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", content.get(), nullptr));
    bridge->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (options.smoke) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // No swipe through the history (off by default; stated so a toolkit default cannot change it).
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(handle_decide_policy), nullptr);
    // Connected handlers run before the view's own, which is what would act on these buttons.
    g_signal_connect(view, "button-press-event", G_CALLBACK(handle_side_button), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(handle_side_button), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(handle_script_dialog), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(handle_load_failed), handle.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(handle_web_process_terminated), handle.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A close request (the title bar's button, the window manager, gtk_window_close) is told to
    // the program; returning FALSE lets the close go ahead.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto& bridge = **static_cast<std::shared_ptr<Bridge>*>(data);
                         if (bridge.options.on_close_request) bridge.options.on_close_request();
                         return FALSE;
                     }),
                     handle.get());
    // The program ends when its window closes.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto& bridge = **static_cast<std::shared_ptr<Bridge>*>(data);
                         bridge.window = nullptr;
                         bridge.view = nullptr;
                         gtk_main_quit();
                     }),
                     handle.get());

    // Events reach the page in emission order, one script at a time: what is emitted while the
    // page runs a script goes in the next one.
    const auto subscription = events.subscribe([weak, &main_loop](const std::string& name, const Json& payload) {
        const auto alive = weak.lock();
        if (alive && alive->page_events.push(name, payload))
            main_loop.post([weak] {
                if (const auto bridge = weak.lock()) deliver_events(bridge);
            });
    });

    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, config.url.c_str());
    gtk_main();

    events.unsubscribe(subscription);
    return bridge->exit_status;
}

} // namespace tbk::ui_host
