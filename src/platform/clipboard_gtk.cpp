#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

namespace tbk::platform {

namespace {

Result<RgbaImage> rgba_from_pixbuf(GdkPixbuf* pixbuf)
{
    if (!pixbuf) return fail("the clipboard holds no image");
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8
        || (channels != 3 && channels != 4))
        return fail("the clipboard's image has a format that cannot be converted");
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)};
    for (int y = 0; y < height; ++y) {
        const guint8* row = source + std::size_t(y) * std::size_t(stride);
        auto* out = image.pixels.data() + std::size_t(y) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            const guint8* pixel = row + std::size_t(x) * std::size_t(channels);
            out[0] = pixel[0];
            out[1] = pixel[1];
            out[2] = pixel[2];
            out[3] = alpha ? pixel[3] : 255;
            out += 4;
        }
    }
    return image;
}

class DisplayClipboard final : public Clipboard {
public:
    explicit DisplayClipboard(GtkClipboard* clipboard) : m_clipboard(clipboard) {}

    Result<RgbaImage> image() override
    {
        GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(m_clipboard);
        auto image = rgba_from_pixbuf(pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
        return image;
    }

    void request_image(ImageReply reply) override
    {
        gtk_clipboard_request_image(
            m_clipboard,
            [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
                // The pixbuf stays GTK's; the reply was handed over with the request.
                std::unique_ptr<ImageReply> owned(static_cast<ImageReply*>(data));
                (*owned)(rgba_from_pixbuf(pixbuf));
            },
            new ImageReply(std::move(reply)));
    }

    Result<std::string> text() override
    {
        gchar* text = gtk_clipboard_wait_for_text(m_clipboard);
        if (!text) return fail("the clipboard holds no text");
        std::string copy(text);
        g_free(text);
        return copy;
    }

    Result<void> set_text(const std::string& text) override
    {
        gtk_clipboard_set_text(m_clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    }

private:
    GtkClipboard* m_clipboard; ///< GTK's, alive as long as the display.
};

class NoClipboard final : public Clipboard {
public:
    Result<RgbaImage> image() override { return fail(no_clipboard_text); }
    void request_image(ImageReply reply) override { reply(fail(no_clipboard_text)); }
    Result<std::string> text() override { return fail(no_clipboard_text); }
    Result<void> set_text(const std::string&) override { return fail(no_clipboard_text); }
};

class GlibTimer final : public MainLoopTimer {
public:
    GlibTimer(std::chrono::milliseconds interval, std::function<void()> tick)
    {
        m_source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            new std::function<void()>(std::move(tick)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    ~GlibTimer() override { g_source_remove(m_source); }
    GlibTimer(const GlibTimer&) = delete;
    GlibTimer& operator=(const GlibTimer&) = delete;

private:
    guint m_source = 0;
};

} // namespace

Result<std::unique_ptr<Clipboard>> display_clipboard()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("clipboard unavailable: no display");
    return std::unique_ptr<Clipboard>(
        std::make_unique<DisplayClipboard>(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)));
}

std::unique_ptr<Clipboard> no_clipboard()
{
    return std::make_unique<NoClipboard>();
}

std::unique_ptr<MainLoopTimer> start_main_loop_timer(std::chrono::milliseconds interval, std::function<void()> tick)
{
    return std::make_unique<GlibTimer>(interval, std::move(tick));
}

} // namespace tbk::platform
