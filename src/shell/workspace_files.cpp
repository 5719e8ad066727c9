#include "shell/workspace_files.hpp"

#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "platform/desktop.hpp"
#include "platform/host_paths.hpp"
#include "platform/trash.hpp"

#include <algorithm>
#include <array>
#include <sodium.h>
#include <utility>

namespace fs = std::filesystem;

namespace tbk::workspace_files {

namespace {

/// Whether anything is at `path`, links followed (a link to nothing counts as nothing).
bool anything_at(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

/// What is at a path, links followed.
struct FoundFile {
    fs::file_type type = fs::file_type::none;
    std::uintmax_t size = 0; ///< For a regular file only.
};

/// Looks at `path` without opening it: opening a pipe waits for a writer, and that wait would
/// freeze the window. The error is the OS error text.
Result<FoundFile> look_at(const fs::path& path)
{
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) return fail(os_error_text(error));
    if (!fs::is_regular_file(status)) return FoundFile{status.type(), 0};
    const auto size = fs::file_size(path, error);
    if (error) return fail(os_error_text(error));
    return FoundFile{fs::file_type::regular, size};
}

std::string join(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (!path.ends_with('/') && !path.ends_with(fs::path::preferred_separator)) path += fs::path::preferred_separator;
    path += name;
    return path;
}

std::string base64(std::string_view bytes)
{
    if (bytes.empty()) return {};
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

} // namespace

Json encode(const FileEntry& entry)
{
    return Json{{"name", entry.name}, {"path", entry.path}, {"is_dir", entry.is_dir}};
}

Result<std::vector<FileEntry>> read_dir(std::string_view folder)
{
    const auto native = TRY(platform::native_path(folder));
    const auto listed = TRY(list_folder(native));

    struct Keyed {
        FileEntry entry;
        std::string key;
    };
    std::vector<Keyed> entries;
    entries.reserve(listed.size());
    for (const auto& listed_entry : listed) {
        auto name = sanitised_utf8(listed_entry.name().native());
        std::error_code kind_error;
        const bool is_dir = fs::is_directory(listed_entry.path, kind_error);
        auto path = join(folder, name);
        auto key = unicode::to_lower(name);
        entries.push_back({FileEntry{std::move(name), std::move(path), is_dir && !kind_error}, std::move(key)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Keyed& left, const Keyed& right) {
        if (left.entry.is_dir != right.entry.is_dir) return left.entry.is_dir;
        return left.key < right.key; // byte order, shorter first on a common prefix
    });
    std::vector<FileEntry> result;
    result.reserve(entries.size());
    for (auto& keyed : entries) result.push_back(std::move(keyed.entry));
    return result;
}

Result<std::string> read_text(std::string_view file)
{
    const auto native = TRY(platform::native_path(file));
    const auto found = TRY(look_at(native));
    // A folder, a pipe or a device has no text to show.
    if (found.type != fs::file_type::regular) return fail(std::string(not_text));
    if (found.size > max_text_bytes) return fail(std::string(text_too_large));
    // One byte past the limit tells a file that grew from one that fits.
    auto content = read_file_prefix(native, max_text_bytes + 1, SpecialFiles::Refuse);
    if (!content || !is_valid_utf8(*content)) return fail(std::string(not_text));
    if (content->size() > max_text_bytes) return fail(std::string(text_too_large));
    return std::move(*content);
}

Result<std::string> read_data_url(std::string_view file)
{
    const auto native = TRY(platform::native_path(file));
    const auto found = TRY(look_at(native));
    if (found.type != fs::file_type::regular) return fail(special_file_error_text(found.type));
    if (found.size > max_data_url_bytes) return fail(std::string(data_url_too_large));
    const auto content = TRY(read_file_prefix(native, max_data_url_bytes + 1, SpecialFiles::Refuse));
    if (content.size() > max_data_url_bytes) return fail(std::string(data_url_too_large));
    return "data:" + std::string(mime_type(native.filename().native())) + ";base64," + base64(content);
}

std::string_view mime_type(std::string_view file_name)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"avif", "image/avif"},
        {"pdf", "application/pdf"},
    }};
    constexpr std::string_view fallback = "application/octet-stream";
    const auto dot = file_name.rfind('.');
    // A name without a dot, or whose only dot starts it (".png"), has no extension.
    if (dot == std::string_view::npos || dot == 0) return fallback;
    const auto extension = file_name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return fallback;
    const auto lowered = unicode::to_lower_ascii(extension);
    for (const auto& [known, type] : types) {
        if (known == lowered) return type;
    }
    return fallback;
}

Result<void> write_text(std::string_view file, std::string_view content)
{
    const auto native = TRY(platform::native_path(file));
    return write_file_in_place(native, content, SpecialFiles::Refuse);
}

Result<void> create_file(std::string_view file)
{
    const auto native = TRY(platform::native_path(file));
    if (anything_at(native)) return fail(std::string(name_taken));
    if (native.has_parent_path()) TRY_VOID(create_folder(native.parent_path()));
    return write_file_in_place(native, {});
}

Result<void> create_dir(std::string_view folder)
{
    const auto native = TRY(platform::native_path(folder));
    if (anything_at(native)) return fail(std::string(name_taken));
    return create_folder(native);
}

Result<void> rename_path(std::string_view from, std::string_view to)
{
    const auto native_from = TRY(platform::native_path(from));
    const auto native_to = TRY(platform::native_path(to));
    if (anything_at(native_to)) return fail(std::string(name_taken));
    std::error_code error;
    fs::rename(native_from, native_to, error);
    if (error) return fail(os_error_text(error));
    return {};
}

Result<void> trash_path(std::string_view path)
{
    auto native = platform::native_path(path);
    if (!native) return fail(std::string(trash_failure_prefix) + native.error().text);
    if (auto moved = platform::move_to_trash(*native); !moved) return fail(std::string(trash_failure_prefix) + moved.error().text);
    return {};
}

Result<void> reveal(std::string_view path)
{
    const auto native = TRY(platform::native_path(path));
    std::error_code ignored;
    if (fs::is_directory(native, ignored)) return platform::show_folder(native);
    return platform::show_item(native);
}

bool is_allowed_url(std::string_view url)
{
    return url.starts_with("http://") || url.starts_with("https://");
}

Result<void> open_external(std::string_view url)
{
    if (!is_allowed_url(url)) return fail(std::string(url_not_allowed));
    return platform::open_url(url);
}

} // namespace tbk::workspace_files
