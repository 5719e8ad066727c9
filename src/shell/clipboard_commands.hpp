// The clipboard and captures commands of the page, and the clipboard watcher that saves every
// new clipboard image as a capture. Depends on core, platform and shell.
#pragma once

#include "core/thread_pool.hpp"
#include "platform/clipboard.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace tbk {
struct AppState;
}

namespace tbk::commands {
class Dispatcher;

void register_clipboard_commands(Dispatcher& dispatcher);

/// Polls the clipboard for images and saves each new one as a capture, telling the page
/// ("ide:shots-changed") when a file was written. A tick asks the clipboard without waiting;
/// the hash and the PNG encoding run on `workers`, off the main loop. A tick while the previous
/// image is still being saved does nothing, so a slow save never queues up copies of itself.
/// Thread: construct, tick and destroy on the main loop's thread.
class ClipboardWatcher {
public:
    ClipboardWatcher(std::shared_ptr<AppState> state, Executor& workers);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    /// One poll.
    void tick();

    /// Polls every `interval` on the running main loop until the watcher is destroyed.
    void start(std::chrono::milliseconds interval = std::chrono::milliseconds(1200));

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<platform::MainLoopTimer> m_timer;
};

} // namespace tbk::commands
