// Check that the code editor's language workers start inside the WebKitGTK window, where the page
// comes from the custom scheme under the product's security policy. The program is linked with a
// page of its own (ui/editor-check, built into ui/dist-editor-check) that opens the product's
// editor module on a TypeScript file with a type error; only a running TypeScript worker can
// report that error. The page reports what it saw through the command check_editor_done; the
// program prints the report, photographs the screen into the PNG file given as first argument
// (optional) and closes the window.
// Usage: tallowdesk_editor_window_check [screenshot.png] [time limit s]   (needs a display: xvfb-run)
// Exit status 0 when the TypeScript worker reported the error, every worker started without an
// error event and the code is coloured; 1 otherwise; 2 without a display.
#include "shell/commands.hpp"
#include "shell/lib.hpp"
#include "ui_host/context.hpp"
#include "ui_host/window.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    tbk::Json report;
};

/// Writes the whole screen (the window fills it under Xvfb) as a PNG. Main thread.
void save_screen(const std::string& path)
{
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (!shot) {
        std::fprintf(stderr, "screenshot: the screen could not be read\n");
        return;
    }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
        std::fprintf(stderr, "screenshot: %s\n", error ? error->message : "not written");
        if (error) g_error_free(error);
    }
    g_object_unref(shot);
}

bool passed(const tbk::Json& report)
{
    if (!report.is_object() || report.contains("failure")) return false;
    bool type_error = false;
    for (const auto& marker : report.value("markers", tbk::Json::array()))
        if (marker.value("code", std::string()) == "2322") type_error = true;
    bool typescript_worker = false;
    for (const auto& label : report.value("workers", tbk::Json::array()))
        if (label.is_string() && label.get<std::string>() == "typescript") typescript_worker = true;
    const bool worker_errors = !report.value("workerErrors", tbk::Json::array()).empty();
    return type_error && typescript_worker && !worker_errors && report.value("colours", 0) >= 3;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string screenshot = argc > 1 ? argv[1] : "";
    const auto limit = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 120);

    // A data root and HOME of the check's own: nothing of the user's is read or written.
    char scratch_template[] = "/tmp/tbk-editor-check-XXXXXX";
    if (!::mkdtemp(scratch_template)) return 1;
    const std::filesystem::path scratch = scratch_template;
    ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);
    ::setenv("HOME", scratch.c_str(), 1);

    if (!tbk::ui_host::open_display()) {
        std::fprintf(stderr, "no display (run under xvfb-run)\n");
        return 2;
    }
    Outcome outcome;
    tbk::ui_host::GtkMainLoop main_loop;
    auto app = tbk::setup();
    using tbk::commands::Args;
    using tbk::commands::Kind;
    app->dispatcher().add(
        {"check_editor_done", Kind::Sync, [&](tbk::AppState&, const Args& args) -> tbk::Result<tbk::Json> {
             auto report = TRY(args.required<tbk::Json>("report"));
             std::printf("editor window check: %s\n", report.dump().c_str());
             std::fflush(stdout);
             main_loop.post([&, report]() mutable {
                 if (!screenshot.empty()) save_screen(screenshot);
                 {
                     std::lock_guard lock(outcome.mutex);
                     outcome.report = std::move(report);
                     outcome.done = true;
                 }
                 outcome.changed.notify_all();
                 gtk_main_quit();
             });
             return tbk::Json(nullptr);
         }});

    std::thread watchdog([&] {
        std::unique_lock lock(outcome.mutex);
        if (outcome.changed.wait_for(lock, limit, [&] { return outcome.done; })) return;
        std::fprintf(stderr, "editor window check: the page did not report in time\n");
        main_loop.post([] { gtk_main_quit(); });
    });
    const auto context = tbk::ui_host::generated_context();
    tbk::ui_host::run_window(context, app->dispatcher(), app->state().events, main_loop);
    {
        // The window may have closed on its own: stop the watchdog.
        std::lock_guard lock(outcome.mutex);
        outcome.done = true;
    }
    outcome.changed.notify_all();
    watchdog.join();
    const bool ok = passed(outcome.report);
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::printf("editor window check: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
