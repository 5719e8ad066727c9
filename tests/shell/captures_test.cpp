#include "shell/captures.hpp"

#include "core/files.hpp"
#include "platform/image_codec.hpp"
#include "support/temp_folder.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

using namespace tbk;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

platform::RgbaImage make_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed)
{
    platform::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t index = 0; index < image.pixels.size(); ++index)
        image.pixels[index] = static_cast<std::uint8_t>(index * 7 + seed);
    return image;
}

std::vector<std::string> file_names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Captures : public ::testing::Test {
protected:
    fs::path shots() const { return root / "shots"; }
    std::string shot(std::int64_t at) const { return (shots() / fmt::format("shot-{}.png", at)).string(); }

    Result<captures::SavedCapture> save(const platform::RgbaImage& image, captures::SaveOrigin origin)
    {
        return captures::save_clipboard_image(root.path(), last, image, origin, clock);
    }

    TempFolder root;
    Guarded<captures::LastCapture> last;
    ManualClock clock{1'700'000'000'000};
};

TEST_F(Captures, RepeatsOfTheLastCaptureAreNotWrittenAgain)
{
    const auto a = make_image(3, 2, 1);
    const auto b = make_image(3, 2, 2);
    struct Step {
        const platform::RgbaImage* image;
        captures::SaveOrigin origin;
        std::int64_t expected_name; // file the save returns
        bool is_new;
    };
    const auto t = clock.now_ms();
    // The clock stands still: every new capture takes the next free millisecond's name.
    const std::vector<Step> steps = {
        {&a, captures::SaveOrigin::Watcher, t, true},
        {&a, captures::SaveOrigin::Watcher, t, false},
        {&a, captures::SaveOrigin::Command, t, false},
        {&b, captures::SaveOrigin::Watcher, t + 1, true},
        {&a, captures::SaveOrigin::Command, t + 2, true},
        {&a, captures::SaveOrigin::Watcher, t + 2, false},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(index);
        const auto saved = save(*steps[index].image, steps[index].origin);
        ASSERT_TRUE(saved.has_value()) << saved.error().text;
        EXPECT_EQ(saved->path.string(), shot(steps[index].expected_name));
        EXPECT_EQ(saved->is_new, steps[index].is_new);
    }
    EXPECT_EQ(file_names(shots()), (std::vector<std::string>{fmt::format("shot-{}.png", t), fmt::format("shot-{}.png", t + 1),
                                                             fmt::format("shot-{}.png", t + 2)}));
    // Each file is the image it was saved from.
    for (const auto& [name, image] : {std::pair{t, &a}, {t + 1, &b}, {t + 2, &a}}) {
        const auto decoded = platform::decode_png(read_file_text(shot(name)).value()).value();
        EXPECT_EQ(decoded.width, 3u);
        EXPECT_EQ(decoded.height, 2u);
        EXPECT_EQ(decoded.pixels, image->pixels);
    }
    struct stat info {};
    ASSERT_EQ(::stat(shots().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Captures, DeletedLastCaptureIsWrittenAgainOnlyOnCommand)
{
    const auto a = make_image(4, 4, 9);
    const auto first = save(a, captures::SaveOrigin::Watcher).value();
    ASSERT_TRUE(fs::remove(first.path));

    const auto watcher = save(a, captures::SaveOrigin::Watcher).value();
    EXPECT_EQ(watcher.path, first.path);
    EXPECT_FALSE(watcher.is_new);
    EXPECT_TRUE(file_names(shots()).empty());

    clock.advance(5);
    const auto command = save(a, captures::SaveOrigin::Command).value();
    EXPECT_TRUE(command.is_new);
    EXPECT_NE(command.path, first.path);
    EXPECT_TRUE(fs::exists(command.path));

    // Clearing forgets nothing: the image on the clipboard is not captured again by the watcher.
    EXPECT_EQ(captures::clear_shots(root.path()), 1u);
    EXPECT_FALSE(save(a, captures::SaveOrigin::Watcher).value().is_new);
    EXPECT_TRUE(file_names(shots()).empty());
}

TEST_F(Captures, ExistingFileOfTheSameMillisecondIsNeverReplaced)
{
    fs::create_directories(shots());
    std::ofstream(shot(clock.now_ms())) << "keep";
    const auto saved = save(make_image(2, 2, 3), captures::SaveOrigin::Watcher).value();
    EXPECT_EQ(saved.path.string(), shot(clock.now_ms() + 1));
    EXPECT_EQ(read_file_text(shot(clock.now_ms())).value(), "keep");
}

TEST_F(Captures, InvalidBuffersAreRefusedWithoutAFile)
{
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {"one byte short", 3, 2, 23},
        {"empty buffer", 1, 1, 0},
        {"size overflows", 0xFFFFFFFFu, 0xFFFFFFFFu, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::RgbaImage image{c.width, c.height, std::vector<std::uint8_t>(c.bytes, 0x80)};
        const auto saved = save(image, captures::SaveOrigin::Command);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().text, "buffer image du presse-papiers invalide");
        EXPECT_TRUE(file_names(shots()).empty());
        // Nothing was recorded: a valid image with the same bytes is no repeat.
        EXPECT_FALSE(last.copy().hash.has_value());
    }
}

TEST_F(Captures, FolderThatCannotBeMadeGivesTheSystemText)
{
    std::ofstream(root / "shots") << "a file where the folder should be";
    const auto saved = save(make_image(1, 1, 0), captures::SaveOrigin::Command);
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().text.find("(os error "), std::string::npos) << saved.error().text;
}

TEST_F(Captures, OnlyPathsInsideTheFolderResolve)
{
    TempFolder elsewhere;
    std::ofstream(elsewhere / "secret.png") << "x";
    // Before the first capture the folder itself cannot be resolved.
    EXPECT_NE(captures::resolve_in_shots(root.path(), elsewhere / "secret.png").error().text.find("(os error 2)"),
              std::string::npos);
    fs::create_directories(shots() / "sub");
    std::ofstream(shots() / "a.png") << "x";
    fs::create_symlink(elsewhere / "secret.png", shots() / "link.png");
    fs::create_directory_symlink(elsewhere.path(), shots() / "out");
    const auto canonical = fs::canonical(shots() / "a.png");

    struct Case {
        std::string name;
        fs::path path;
        std::optional<fs::path> resolved;
        std::string error; // the error text, or a part of it
    };
    const std::vector<Case> cases = {
        {"plain", shots() / "a.png", canonical, ""},
        {"dot dot staying inside", shots() / "sub" / ".." / "a.png", canonical, ""},
        {"dot dot leaving", shots() / ".." / "shots" / ".." / "settings.json", std::nullopt,
         "chemin hors du dossier des captures"},
        {"another folder", elsewhere / "secret.png", std::nullopt, "chemin hors du dossier des captures"},
        {"dot dot to another folder", shots() / ".." / ".." / elsewhere.path().filename() / "secret.png", std::nullopt,
         "chemin hors du dossier des captures"},
        {"link to a file outside", shots() / "link.png", std::nullopt, "chemin hors du dossier des captures"},
        {"through a linked folder", shots() / "out" / "secret.png", std::nullopt, "chemin hors du dossier des captures"},
        {"the folder itself", shots(), std::nullopt, "chemin hors du dossier des captures"},
        {"missing file", shots() / "gone.png", std::nullopt, "(os error 2)"},
    };
    std::ofstream(root / "settings.json") << "{}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = captures::resolve_in_shots(root.path(), c.path);
        if (c.resolved) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
            EXPECT_EQ(*resolved, *c.resolved);
            continue;
        }
        ASSERT_FALSE(resolved.has_value());
        EXPECT_NE(resolved.error().text.find(c.error), std::string::npos) << resolved.error().text;
    }

    // Deleting follows the same rule and removes nothing outside.
    EXPECT_EQ(captures::delete_shot(root.path(), shots() / "link.png").error().text, "chemin hors du dossier des captures");
    EXPECT_TRUE(fs::exists(elsewhere / "secret.png"));
    EXPECT_EQ(captures::delete_shot(root.path(), shots() / ".." / "settings.json").error().text,
              "chemin hors du dossier des captures");
    EXPECT_TRUE(fs::exists(root / "settings.json"));
    ASSERT_TRUE(captures::delete_shot(root.path(), shots() / "sub" / ".." / "a.png").has_value());
    EXPECT_FALSE(fs::exists(shots() / "a.png"));
    EXPECT_NE(captures::delete_shot(root.path(), shots() / "a.png").error().text.find("(os error 2)"), std::string::npos);
}

TEST_F(Captures, ListsPngFilesNewestFirstAndClearRemovesThem)
{
    EXPECT_TRUE(captures::list_shots(root.path()).empty());
    EXPECT_EQ(captures::clear_shots(root.path()), 0u);
    EXPECT_FALSE(fs::exists(shots())) << "listing and clearing never create the folder";

    fs::create_directories(shots());
    const auto at = [](std::int64_t ms) {
        return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    };
    struct File {
        const char* name;
        const char* content;
        std::int64_t modified;
    };
    const std::vector<File> files = {
        {"old.png", "1", 1'000'000},
        {"NEW.PNG", "22", 3'000'000},
        {"tie-a.png", "333", 2'000'000},
        {"tie-b.Png", "4444", 2'000'000},
        {"photo.jpg", "5", 4'000'000},
        {"notes", "6", 4'000'000},
    };
    for (const auto& file : files) {
        std::ofstream(shots() / file.name) << file.content;
        fs::last_write_time(shots() / file.name, at(file.modified));
    }

    const auto entries = captures::list_shots(root.path());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "NEW.PNG");
    EXPECT_EQ(entries[0].path, (shots() / "NEW.PNG").string());
    EXPECT_EQ(entries[0].modified, 3'000'000);
    EXPECT_EQ(entries[0].size, 2u);
    EXPECT_EQ(entries[3].name, "old.png");
    // Equal times keep the folder's own order.
    std::vector<std::string> folder_order;
    for (const auto& entry : fs::directory_iterator(shots())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("tie-")) folder_order.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{entries[1].name, entries[2].name}), folder_order);
    EXPECT_EQ(to_compact_json(captures::encode(entries[3])),
              fmt::format(R"({{"path":"{}","name":"old.png","modified":1000000,"size":1}})", (shots() / "old.png").string()));

    EXPECT_EQ(captures::clear_shots(root.path()), 4u);
    EXPECT_EQ(captures::clear_shots(root.path()), 0u);
    EXPECT_EQ(file_names(shots()), (std::vector<std::string>{"notes", "photo.jpg"}));
}

TEST(CaptureThumbnail, FitsIn240WithTheAspectRatioKept)
{
    struct Case {
        std::uint32_t width, height, thumb_width, thumb_height;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 240, 135}, {100, 50, 240, 120}, {240, 240, 240, 240}, {50, 100, 120, 240},
        {1000, 1, 240, 1},      {1, 1000, 1, 240},   {1, 1, 240, 240},     {241, 3, 240, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
        EXPECT_EQ(captures::thumbnail_size(c.width, c.height), std::pair(c.thumb_width, c.thumb_height));
    }
}

TEST_F(Captures, ThumbnailIsAPngDataUrlOfTheFittedSize)
{
    for (const auto& [width, height, thumb_width, thumb_height] :
         std::vector<std::array<std::uint32_t, 4>>{{1920, 1080, 240, 135}, {100, 50, 240, 120}}) {
        SCOPED_TRACE(width);
        clock.advance(10);
        const auto saved = save(make_image(width, height, static_cast<std::uint8_t>(width)), captures::SaveOrigin::Command).value();
        const auto url = captures::shot_thumbnail(root.path(), saved.path);
        ASSERT_TRUE(url.has_value()) << url.error().text;
        constexpr std::string_view prefix = "data:image/png;base64,";
        ASSERT_TRUE(url->starts_with(prefix));
        const auto base64 = url->substr(prefix.size());
        std::string png(base64.size(), '\0');
        std::size_t length = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), base64.data(), base64.size(),
                                    nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        png.resize(length);
        const auto thumbnail = platform::decode_png(png).value();
        EXPECT_EQ(thumbnail.width, thumb_width);
        EXPECT_EQ(thumbnail.height, thumb_height);
    }
    std::ofstream(shots() / "broken.png") << "not a png";
    const auto broken = captures::shot_thumbnail(root.path(), shots() / "broken.png");
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().text.empty());
    EXPECT_NE(captures::shot_thumbnail(root.path(), shots() / "gone.png").error().text.find("(os error 2)"),
              std::string::npos);
}

TEST(ImageSampling, AveragesAreasWeightedByAlpha)
{
    // Two opaque red pixels, then two transparent black ones.
    const platform::RgbaImage strip{4, 1, {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(platform::resample_area_average(strip, 2, 1).pixels,
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0}));
    // Transparent pixels lend no colour: the mean is red at half opacity, not dark red.
    EXPECT_EQ(platform::resample_area_average(strip, 1, 1).pixels, (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // Four colours into one pixel.
    const platform::RgbaImage square{2, 2, {200, 0, 0, 255, 0, 200, 0, 255, 0, 0, 200, 255, 100, 100, 100, 255}};
    EXPECT_EQ(platform::resample_area_average(square, 1, 1).pixels, (std::vector<std::uint8_t>{75, 75, 75, 255}));
    // Enlarging three pixels to four: the middle ones straddle two source pixels.
    const platform::RgbaImage row{3, 1, {0, 0, 0, 255, 120, 120, 120, 255, 240, 240, 240, 255}};
    EXPECT_EQ(platform::resample_area_average(row, 4, 1).pixels,
              (std::vector<std::uint8_t>{0, 0, 0, 255, 80, 80, 80, 255, 160, 160, 160, 255, 240, 240, 240, 255}));
}

} // namespace
