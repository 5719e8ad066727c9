// The clipboard facility: the image on the clipboard (as RGBA pixels) and plain text both
// ways, plus the repeating timer of the main loop that polls it. Here the display's clipboard
// through GTK, which only its main thread may touch; where no window runs (the loopback mode)
// there is no clipboard and every call fails with `no_clipboard_text`. Depends on core.
#pragma once

#include "core/result.hpp"
#include "platform/image_codec.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tbk::platform {

/// The error of every call where the program runs without a window.
inline constexpr const char* no_clipboard_text = "clipboard unavailable: the program runs without a window";

/// Thread: the main loop's thread only, for every member.
class Clipboard {
public:
    using ImageReply = std::function<void(Result<RgbaImage>)>;

    virtual ~Clipboard() = default;

    /// The clipboard's image, waiting for its owner to hand it over. Fails when it holds no image.
    virtual Result<RgbaImage> image() = 0;

    /// Asks for the clipboard's image without waiting; `reply` runs later on the main loop with
    /// the image or the reason there is none (also when the clipboard goes away meanwhile).
    virtual void request_image(ImageReply reply) = 0;

    /// The clipboard's plain text. Fails when it holds no text.
    virtual Result<std::string> text() = 0;

    /// Puts `text` on the clipboard as plain text.
    virtual Result<void> set_text(const std::string& text) = 0;
};

/// The display's clipboard. Fails when GTK has no display. Main thread, after GTK is initialised.
Result<std::unique_ptr<Clipboard>> display_clipboard();

/// The clipboard of a program without a window: every call fails with `no_clipboard_text`.
std::unique_ptr<Clipboard> no_clipboard();

/// A repeating timer on the main loop; it stops when the object is destroyed.
class MainLoopTimer {
public:
    virtual ~MainLoopTimer() = default;
};

/// Runs `tick` on the main loop every `interval`, the first time one interval from now. Main
/// thread of a running GTK main loop; destroy the timer on that thread.
std::unique_ptr<MainLoopTimer> start_main_loop_timer(std::chrono::milliseconds interval, std::function<void()> tick);

} // namespace tbk::platform
