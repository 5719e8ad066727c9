#include "shell/clipboard_commands.hpp"

#include "core/files.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/manual_executor.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using tbk::testing::ManualExecutor;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

/// A clipboard in memory. Replies to image requests at once, or holds them back when asked to.
class FakeClipboard final : public platform::Clipboard {
public:
    Result<platform::RgbaImage> image() override
    {
        if (!held_image) return fail("fake: no image");
        return *held_image;
    }
    void request_image(ImageReply reply) override
    {
        ++requests;
        reply(image());
    }
    Result<std::string> text() override
    {
        if (!held_text) return fail("fake: no text");
        return *held_text;
    }
    Result<void> set_text(const std::string& text) override
    {
        held_text = text;
        return {};
    }

    std::optional<platform::RgbaImage> held_image;
    std::optional<std::string> held_text;
    int requests = 0;
};

platform::RgbaImage make_image(std::uint8_t seed)
{
    return platform::RgbaImage{2, 2, std::vector<std::uint8_t>(16, seed)};
}

class ClipboardCommands : public ::testing::Test {
protected:
    ClipboardCommands()
        : state(std::make_shared<AppState>()), pool("test-pool", 1), dispatcher(*state, pool, pool)
    {
        state->data_root = root.path();
        register_commands(dispatcher);
        m_subscription = state->events.subscribe([this](const std::string& name, const Json&) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(name);
        });
    }
    ~ClipboardCommands() override { state->events.unsubscribe(m_subscription); }

    FakeClipboard& use_fake_clipboard()
    {
        auto fake = std::make_unique<FakeClipboard>();
        auto& reference = *fake;
        state->clipboard = std::move(fake);
        return reference;
    }

    Result<Json> call(std::string_view name, Json args = Json::object())
    {
        std::optional<Result<Json>> answer;
        EXPECT_TRUE(dispatcher.invoke(name, std::move(args), [&](Result<Json> result) { answer = std::move(result); }));
        return answer.value(); // every command here is synchronous
    }

    std::vector<std::string> events()
    {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    std::size_t shot_count() const
    {
        std::error_code error;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "shots", error)) ++count;
        return count;
    }

    TempFolder root;
    std::shared_ptr<AppState> state;
    ThreadPool pool;
    Dispatcher dispatcher;

private:
    std::mutex m_events_mutex;
    std::vector<std::string> m_events;
    std::uint64_t m_subscription = 0;
};

TEST_F(ClipboardCommands, WithoutAWindowTheClipboardCommandsGiveTheFacilityError)
{
    EXPECT_EQ(call("clipboard_get_text").error().text, platform::no_clipboard_text);
    EXPECT_EQ(call("clipboard_set_text", {{"text", "x"}}).error().text, platform::no_clipboard_text);
    EXPECT_EQ(call("clipboard_save_image").value(), Json(nullptr));
    // The captures themselves need no clipboard.
    EXPECT_EQ(call("list_shots").value(), Json::array());
    EXPECT_EQ(call("clear_shots").value(), Json(0));
}

TEST_F(ClipboardCommands, TextGoesBothWaysAndMissingTextIsTheFacilityError)
{
    auto& clipboard = use_fake_clipboard();
    clipboard.held_image = make_image(1);
    EXPECT_EQ(call("clipboard_get_text").error().text, "fake: no text");
    EXPECT_EQ(call("clipboard_set_text", {{"text", "C:\\projet\\é.txt"}}).value(), Json(nullptr));
    EXPECT_EQ(call("clipboard_get_text").value(), Json("C:\\projet\\é.txt"));
    EXPECT_EQ(call("clipboard_set_text").error().text,
              "invalid args `text` for command `clipboard_set_text`: command clipboard_set_text missing required key text");
}

TEST_F(ClipboardCommands, SaveImageWritesNewImagesOnceAndTellsThePage)
{
    auto& clipboard = use_fake_clipboard();
    EXPECT_EQ(call("clipboard_save_image").value(), Json(nullptr));
    EXPECT_TRUE(events().empty());

    clipboard.held_image = make_image(1);
    const auto first = call("clipboard_save_image").value();
    ASSERT_TRUE(first.is_string());
    EXPECT_TRUE(fs::exists(first.get<std::string>()));
    EXPECT_EQ(call("clipboard_save_image").value(), first);
    EXPECT_EQ(events(), std::vector<std::string>{"ide:shots-changed"});

    // Deleted by the user while still on the clipboard: the command writes it again.
    EXPECT_EQ(call("delete_shot", {{"path", first}}).value(), Json(nullptr));
    const auto second = call("clipboard_save_image").value();
    EXPECT_TRUE(fs::exists(second.get<std::string>()));
    EXPECT_EQ(events(), (std::vector<std::string>{"ide:shots-changed", "ide:shots-changed"}));

    const auto listed = call("list_shots").value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"], second);
    EXPECT_TRUE(call("shot_thumbnail", {{"path", second}}).value().get<std::string>().starts_with("data:image/png;base64,"));
    std::ofstream(root / "settings.json") << "{}";
    EXPECT_EQ(call("delete_shot", {{"path", (root / "shots" / ".." / "settings.json").string()}}).error().text,
              "chemin hors du dossier des captures");
    EXPECT_TRUE(fs::exists(root / "settings.json"));
    EXPECT_EQ(call("clear_shots").value(), Json(1));

    // A bad buffer is the command's error, and the page hears nothing.
    clipboard.held_image = platform::RgbaImage{3, 3, std::vector<std::uint8_t>(5)};
    EXPECT_EQ(call("clipboard_save_image").error().text, "buffer image du presse-papiers invalide");
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(ClipboardCommands, WatcherCapturesEachNewImageOnceOffTheMainLoop)
{
    auto& clipboard = use_fake_clipboard();
    ManualExecutor workers;
    ClipboardWatcher watcher(state, workers);

    watcher.tick(); // nothing on the clipboard: silent
    EXPECT_EQ(workers.queued(), 0u);

    clipboard.held_image = make_image(1);
    watcher.tick();
    EXPECT_EQ(shot_count(), 0u) << "the save runs on the workers, not in the tick";
    // A tick while the save is pending does not even ask the clipboard.
    const int requests = clipboard.requests;
    watcher.tick();
    EXPECT_EQ(clipboard.requests, requests);
    workers.run_all();
    EXPECT_EQ(shot_count(), 1u);
    EXPECT_EQ(events(), std::vector<std::string>{"ide:shots-changed"});

    // The same image on later ticks writes nothing.
    for (int tick = 0; tick < 3; ++tick) {
        watcher.tick();
        workers.run_all();
    }
    EXPECT_EQ(shot_count(), 1u);
    EXPECT_EQ(events().size(), 1u);

    // A B A: three captures.
    for (const std::uint8_t seed : {2, 1}) {
        clipboard.held_image = make_image(seed);
        watcher.tick();
        workers.run_all();
    }
    EXPECT_EQ(shot_count(), 3u);
    EXPECT_EQ(events().size(), 3u);

    // Deleted by the user while still on the clipboard: the watcher leaves it deleted.
    const auto newest = call("list_shots").value()[0]["path"];
    EXPECT_EQ(call("delete_shot", {{"path", newest}}).value(), Json(nullptr));
    watcher.tick();
    workers.run_all();
    EXPECT_EQ(shot_count(), 2u);
}

TEST_F(ClipboardCommands, WatcherReportsAFailedSaveAndGoesOn)
{
    auto& clipboard = use_fake_clipboard();
    ManualExecutor workers;
    ClipboardWatcher watcher(state, workers);
    std::ofstream(root / "shots") << "a file where the folder should be";
    clipboard.held_image = make_image(7);

    ::testing::internal::CaptureStderr();
    watcher.tick();
    workers.run_all();
    const auto line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("clipboard watcher: failed to save capture: ")) << line;
    EXPECT_TRUE(line.ends_with("(os error 17)\n") || line.ends_with("(os error 20)\n")) << line;
    EXPECT_TRUE(events().empty());

    fs::remove(root / "shots");
    watcher.tick();
    workers.run_all();
    EXPECT_EQ(shot_count(), 1u);
    EXPECT_EQ(events().size(), 1u);
}

} // namespace
