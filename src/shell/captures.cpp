#include "shell/captures.hpp"

#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "terminals/utf8_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <sodium.h>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tbk::captures {

namespace {

/// Names tried when the file of this millisecond (and the next ones) already exist.
constexpr int name_attempts = 1000;
constexpr double thumbnail_edge = 240.0;

bool has_png_extension(const fs::path& path)
{
    auto extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

/// Whether `path` lies below `folder` (not `folder` itself), comparing whole components.
bool is_strictly_inside(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (inner == path.end() || *inner != *outer) return false;
    }
    return inner != path.end();
}

std::string display_text(std::string_view bytes)
{
    std::string text;
    terminals::append_sanitised_utf8(text, bytes);
    return text;
}

std::int64_t epoch_ms(fs::file_time_type time)
{
    const auto system = std::chrono::file_clock::to_sys(time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
    return std::max<std::int64_t>(ms, 0);
}

} // namespace

Json encode(const CaptureEntry& entry)
{
    Json object = Json::object();
    object["path"] = entry.path;
    object["name"] = entry.name;
    object["modified"] = entry.modified;
    object["size"] = entry.size;
    return object;
}

fs::path shots_folder(const fs::path& data_root)
{
    return data_root / "shots";
}

std::uint64_t hash_pixels(const std::vector<std::uint8_t>& bytes)
{
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::uint64_t hash = std::hash<std::string_view>{}(view);
    // Fold the length in as well, with a final mix so that nearby lengths spread.
    hash ^= bytes.size() + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDULL;
    hash ^= hash >> 33;
    return hash;
}

Result<SavedCapture> save_clipboard_image(const fs::path& data_root, Guarded<LastCapture>& last,
                                          const platform::RgbaImage& image, SaveOrigin origin, const Clock& clock)
{
    const auto hash = hash_pixels(image.pixels);
    auto repeated = last.with([&](const LastCapture& capture) -> std::optional<fs::path> {
        if (capture.hash != hash) return std::nullopt;
        if (origin == SaveOrigin::Watcher) return capture.path;
        std::error_code error;
        if (fs::exists(capture.path, error)) return capture.path;
        return std::nullopt; // deleted since: the command saves it again
    });
    if (repeated) return SavedCapture{std::move(*repeated), false};

    const auto folder = shots_folder(data_root);
    TRY_VOID(create_folder(folder, FileAccess::OwnerOnly));
    const auto stamp = clock.now_ms();

    std::size_t row_bytes = 0;
    std::size_t total_bytes = 0;
    if (__builtin_mul_overflow(std::size_t{image.width}, std::size_t{4}, &row_bytes)
        || __builtin_mul_overflow(row_bytes, std::size_t{image.height}, &total_bytes)
        || image.pixels.size() < total_bytes)
        return fail(invalid_buffer_text);

    const auto png = TRY(platform::encode_png(image));
    auto file = TRY(write_new_file(
        [&](int attempt) { return folder / fmt::format("shot-{}.png", stamp + attempt); }, png, name_attempts));

    last.replace(LastCapture{hash, file});
    return SavedCapture{std::move(file), true};
}

Result<fs::path> resolve_in_shots(const fs::path& data_root, const fs::path& path)
{
    std::error_code error;
    const auto folder = fs::canonical(shots_folder(data_root), error);
    if (error) return fail(os_error_text(error));
    auto resolved = fs::canonical(path, error);
    if (error) return fail(os_error_text(error));
    if (!is_strictly_inside(resolved, folder)) return fail(outside_text);
    return resolved;
}

std::vector<CaptureEntry> list_shots(const fs::path& data_root)
{
    std::vector<CaptureEntry> entries;
    const auto listing = list_folder(shots_folder(data_root));
    if (!listing) return entries;
    for (const auto& entry : *listing) {
        if (!has_png_extension(entry.path)) continue;
        std::error_code entry_error;
        const auto size = fs::file_size(entry.path, entry_error);
        if (entry_error) continue;
        const auto written = fs::last_write_time(entry.path, entry_error);
        if (entry_error) continue;
        entries.push_back(CaptureEntry{display_text(entry.path.native()), display_text(entry.name().native()),
                                       epoch_ms(written), size});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CaptureEntry& left, const CaptureEntry& right) { return left.modified > right.modified; });
    return entries;
}

Result<void> delete_shot(const fs::path& data_root, const fs::path& path)
{
    const auto file = TRY(resolve_in_shots(data_root, path));
    std::error_code error;
    if (fs::remove(file, error)) return {};
    // Gone between the check and the removal: the same text as a missing file.
    return fail(os_error_text(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
}

std::size_t clear_shots(const fs::path& data_root)
{
    std::size_t removed = 0;
    std::vector<fs::path> files;
    const auto listing = list_folder(shots_folder(data_root));
    if (!listing) return 0;
    for (const auto& entry : *listing) {
        if (has_png_extension(entry.path)) files.push_back(entry.path);
    }
    for (const auto& file : files) {
        std::error_code remove_error;
        if (fs::remove(file, remove_error) && !remove_error) ++removed;
    }
    return removed;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0) return {1, 1};
    const double factor = std::min(thumbnail_edge / width, thumbnail_edge / height);
    const auto scaled = [factor](std::uint32_t size) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(size * factor)));
    };
    return {scaled(width), scaled(height)};
}

Result<std::string> shot_thumbnail(const fs::path& data_root, const fs::path& path)
{
    const auto file = TRY(resolve_in_shots(data_root, path));
    const auto bytes = TRY(read_file_text(file));
    const auto image = TRY(platform::decode_png(bytes));
    const auto [width, height] = thumbnail_size(image.width, image.height);
    const auto png = TRY(platform::encode_png(platform::resample_area_average(image, width, height)));
    std::string base64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.size() - 1); // the terminating NUL
    return "data:image/png;base64," + base64;
}

} // namespace tbk::captures
