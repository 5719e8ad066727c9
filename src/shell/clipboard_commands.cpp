#include "shell/clipboard_commands.hpp"

#include "shell/captures.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <cstdio>
#include <fmt/format.h>

namespace tbk::commands {

namespace {

constexpr const char* shots_changed = "ide:shots-changed";

Result<Json> clipboard_save_image(AppState& state, const Args&)
{
    auto image = state.clipboard->image();
    // An empty clipboard, or one holding something else, is no error here.
    if (!image) return Json(nullptr);
    const auto saved = TRY(captures::save_clipboard_image(state.data_root, state.last_capture, *image,
                                                          captures::SaveOrigin::Command));
    if (saved.is_new) state.events.emit(shots_changed, Json(nullptr));
    return Json(saved.path.string());
}

Result<Json> list_shots(AppState& state, const Args&)
{
    Json entries = Json::array();
    for (const auto& entry : captures::list_shots(state.data_root)) entries.push_back(captures::encode(entry));
    return entries;
}

Result<Json> delete_shot(AppState& state, const Args& args)
{
    const auto path = TRY(args.required<std::string>("path"));
    TRY_VOID(captures::delete_shot(state.data_root, path));
    return Json(nullptr);
}

Result<Json> clear_shots(AppState& state, const Args&)
{
    return Json(captures::clear_shots(state.data_root));
}

Result<Json> shot_thumbnail(AppState& state, const Args& args)
{
    const auto path = TRY(args.required<std::string>("path"));
    return Json(TRY(captures::shot_thumbnail(state.data_root, path)));
}

Result<Json> clipboard_set_text(AppState& state, const Args& args)
{
    const auto text = TRY(args.required<std::string>("text"));
    TRY_VOID(state.clipboard->set_text(text));
    return Json(nullptr);
}

Result<Json> clipboard_get_text(AppState& state, const Args&)
{
    return Json(TRY(state.clipboard->text()));
}

} // namespace

void register_clipboard_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"clipboard_save_image", Kind::Sync, clipboard_save_image});
    dispatcher.add({"list_shots", Kind::Sync, list_shots});
    dispatcher.add({"delete_shot", Kind::Sync, delete_shot});
    dispatcher.add({"clear_shots", Kind::Sync, clear_shots});
    dispatcher.add({"shot_thumbnail", Kind::Sync, shot_thumbnail});
    dispatcher.add({"clipboard_set_text", Kind::Sync, clipboard_set_text});
    dispatcher.add({"clipboard_get_text", Kind::Sync, clipboard_get_text});
}

/// What the watcher's pending requests and saves hold: they may finish after a tick returned.
struct ClipboardWatcher::Shared {
    std::shared_ptr<AppState> state;
    Executor* workers = nullptr;
    std::atomic<bool> saving{false};
    bool stopped = false; ///< Set on the main loop when the watcher goes; read there only.
};

ClipboardWatcher::ClipboardWatcher(std::shared_ptr<AppState> state, Executor& workers)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->state = std::move(state);
    m_shared->workers = &workers;
}

ClipboardWatcher::~ClipboardWatcher()
{
    m_timer.reset();
    m_shared->stopped = true;
}

void ClipboardWatcher::start(std::chrono::milliseconds interval)
{
    m_timer = platform::start_main_loop_timer(interval, [this] { tick(); });
}

void ClipboardWatcher::tick()
{
    if (m_shared->saving.exchange(true)) return;
    m_shared->state->clipboard->request_image([shared = m_shared](Result<platform::RgbaImage> image) {
        // No image, the clipboard held by another program, a format that cannot be converted:
        // all silent, the next tick asks again.
        if (!image || shared->stopped) {
            shared->saving = false;
            return;
        }
        shared->workers->post([shared, image = std::move(*image)] {
            auto& state = *shared->state;
            const auto saved = captures::save_clipboard_image(state.data_root, state.last_capture, image,
                                                              captures::SaveOrigin::Watcher);
            if (!saved)
                std::fputs(fmt::format("clipboard watcher: failed to save capture: {}\n", saved.error().text).c_str(),
                           stderr);
            else if (saved->is_new)
                state.events.emit(shots_changed, Json(nullptr));
            shared->saving = false;
        });
    });
}

} // namespace tbk::commands
