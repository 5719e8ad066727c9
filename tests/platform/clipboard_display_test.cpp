// The display's clipboard for real, once, under a virtual display: the test program runs itself
// again under xvfb-run with only the child test selected.
#include "platform/clipboard.hpp"

#include "core/files.hpp"
#include "shell/clipboard_commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace tbk;
namespace fs = std::filesystem;

namespace {

using tbk::testing::find_on_path;

constexpr const char* child_variable = "TBK_CLIPBOARD_DISPLAY_CHILD";

/// Runs the main loop until `done` or until a generous limit passes (a hung clipboard must fail
/// the test, not hang it).
template <class Done>
bool iterate_until(Done done)
{
    const auto limit = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < limit) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
}

/// Runs inline: the watcher's save then happens within the main loop's iteration.
class InlineExecutor final : public Executor {
public:
    void post(Task task) override { task(); }
};

} // namespace

TEST(ClipboardOnDisplay, RunsUnderAVirtualDisplay)
{
    if (std::getenv(child_variable)) GTEST_SKIP() << "this is the child run";
    const auto xvfb_run = find_on_path("xvfb-run");
    if (xvfb_run.empty()) GTEST_SKIP() << "xvfb-run is not on PATH";
    const auto self = fs::read_symlink("/proc/self/exe");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(child_variable, "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // GTK keeps one-time allocations to the end of the process.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        ::execl(xvfb_run.c_str(), "xvfb-run", "-a", self.c_str(), "--gtest_filter=ClipboardOnDisplayChild.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run's output above says what failed";
}

TEST(ClipboardOnDisplayChild, TextImagesAndTheWatcher)
{
    if (!std::getenv(child_variable)) GTEST_SKIP() << "runs only under the virtual display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto made = platform::display_clipboard();
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& clipboard = **made;

    ASSERT_TRUE(clipboard.set_text("chemin/vers/é.txt").has_value());
    EXPECT_EQ(clipboard.text().value(), "chemin/vers/é.txt");
    // Text on the clipboard is no image.
    EXPECT_FALSE(clipboard.image().has_value());

    // A 3 x 2 image with alpha, put there as any program would.
    const std::vector<std::uint8_t> pixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                                              10,  20, 30, 255, 40, 50,  60, 255, 70, 80,  90,  255};
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    for (int y = 0; y < 2; ++y)
        std::copy_n(pixels.data() + y * 12, 12, gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf));
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);

    const auto image = clipboard.image();
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->pixels, pixels);
    EXPECT_FALSE(clipboard.text().has_value()) << "an image is no text";

    std::optional<Result<platform::RgbaImage>> requested;
    clipboard.request_image([&](Result<platform::RgbaImage> reply) { requested = std::move(reply); });
    ASSERT_TRUE(iterate_until([&] { return requested.has_value(); }));
    ASSERT_TRUE(requested->has_value()) << (*requested).error().text;
    EXPECT_EQ((*requested)->pixels, image->pixels);

    // The watcher on the real main loop and timer: one capture of the image, and one event.
    tbk::testing::TempFolder root;
    auto state = std::make_shared<AppState>();
    state->data_root = root.path();
    state->clipboard = std::move(*made);
    int events = 0;
    const auto subscription = state->events.subscribe([&](const std::string& name, const Json&) {
        if (name == "ide:shots-changed") ++events;
    });
    InlineExecutor workers;
    {
        commands::ClipboardWatcher watcher(state, workers);
        watcher.start(std::chrono::milliseconds(20));
        ASSERT_TRUE(iterate_until([&] { return events == 1; }));
        // More ticks of the same image write nothing more.
        const auto later = g_get_monotonic_time() + 200'000;
        iterate_until([&] { return g_get_monotonic_time() > later; });
    }
    state->events.unsubscribe(subscription);
    EXPECT_EQ(events, 1);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root / "shots")) {
        ++files;
        const auto saved = platform::decode_png(read_file_text(entry.path()).value()).value();
        EXPECT_EQ(saved.pixels, image->pixels);
    }
    EXPECT_EQ(files, 1u);
}
