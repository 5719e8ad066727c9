// Clipboard captures: images copied to the clipboard become PNG files in the folder `shots` of
// the data root, where coding agents can read them. Saving (with the repeat check against the
// last capture), listing, deleting, clearing and thumbnails; the clipboard itself and the
// watcher are the commands' (shell/clipboard_commands). Depends on core, platform (image codecs)
// and terminals (UTF-8 repair of displayed paths).
#pragma once

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/image_codec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tbk::captures {

/// The last capture written: the hash of its pixel bytes and its file. Empty at every start.
struct LastCapture {
    std::optional<std::uint64_t> hash;
    std::filesystem::path path;
};

/// Who asks for a save: the watcher never writes the last capture again; the command writes it
/// again when its file has been deleted.
enum class SaveOrigin {
    Watcher,
    Command,
};

struct SavedCapture {
    std::filesystem::path path;
    bool is_new = false; ///< Whether a file was written (the page is told "ide:shots-changed").
};

/// One capture as the page lists it (keys in this order).
struct CaptureEntry {
    std::string path;      ///< Full path; bytes that are not UTF-8 become U+FFFD.
    std::string name;      ///< File name.
    std::int64_t modified; ///< Last write, Unix epoch milliseconds; 0 before 1970.
    std::uint64_t size;    ///< Bytes.
};
Json encode(const CaptureEntry& entry);

inline constexpr const char* invalid_buffer_text = "buffer image du presse-papiers invalide";
inline constexpr const char* outside_text = "chemin hors du dossier des captures";

/// data_root/"shots".
std::filesystem::path shots_folder(const std::filesystem::path& data_root);

/// A well-mixed 64-bit hash of the byte sequence (its length and its bytes). Never stored.
std::uint64_t hash_pixels(const std::vector<std::uint8_t>& bytes);

/// Saves `image` as "shot-<ms>.png" in the captures folder (0700) unless it repeats the last
/// capture (see SaveOrigin). The file is created exclusively: when the name of this millisecond
/// is taken, the next free millisecond's name is used, so no capture is ever overwritten.
/// `last` is locked only to compare and to record, never while the file is written. Errors: the
/// OS text, invalid_buffer_text, or the image library's text. Thread: any.
Result<SavedCapture> save_clipboard_image(const std::filesystem::path& data_root, Guarded<LastCapture>& last,
                                          const platform::RgbaImage& image, SaveOrigin origin,
                                          const Clock& clock = SystemClock{});

/// The canonical form of `path` (links and ".." resolved) when it lies inside the captures
/// folder; the OS text when either cannot be resolved, outside_text otherwise. Thread: any.
Result<std::filesystem::path> resolve_in_shots(const std::filesystem::path& data_root,
                                               const std::filesystem::path& path);

/// The "png" files of the captures folder (any case), newest first, the folder's order kept
/// among equal times. A missing or unreadable folder gives nothing. Thread: any.
std::vector<CaptureEntry> list_shots(const std::filesystem::path& data_root);

/// Removes one capture. Errors as resolve_in_shots, or the OS text. Thread: any.
Result<void> delete_shot(const std::filesystem::path& data_root, const std::filesystem::path& path);

/// Removes every "png" file of the captures folder; returns how many went. Thread: any.
std::size_t clear_shots(const std::filesystem::path& data_root);

/// Width and height of the thumbnail of a `width` × `height` image: fitted into 240 × 240 with
/// the aspect ratio kept (small images are enlarged), rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height);

/// "data:image/png;base64," and the PNG of the capture's thumbnail. Errors as resolve_in_shots,
/// the OS text, or the image library's text. Thread: any.
Result<std::string> shot_thumbnail(const std::filesystem::path& data_root, const std::filesystem::path& path);

} // namespace tbk::captures
