// The workspace's file operations behind the page's file commands: list a folder, read a file as
// text or as a data URL, write, create, rename, move to the trash, show in the file manager, and
// open a web link. Every path here is already the host's form of the page's path (see
// workspace::host_path); the commands map it and, for a WSL project, map listed paths back.
// Depends on core and platform (host paths, trash, desktop).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::workspace_files {

/// One entry of a folder listing as the page receives it.
struct FileEntry {
    std::string name; ///< The entry's file name, ill-formed UTF-8 replaced.
    std::string path; ///< The entry's full path.
    bool is_dir = false;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

/// {"name","path","is_dir"} in this order.
Json encode(const FileEntry& entry);

inline constexpr std::size_t max_text_bytes = 2'000'000;
inline constexpr std::size_t max_data_url_bytes = 25'000'000;
inline constexpr std::string_view text_too_large = "Fichier trop volumineux (> 2 Mo)";
inline constexpr std::string_view data_url_too_large = "Fichier trop volumineux (> 25 Mo)";
inline constexpr std::string_view not_text = "Fichier non affichable (binaire ?)";
inline constexpr std::string_view name_taken = "errors.nameTaken";
inline constexpr std::string_view url_not_allowed = "errors.urlNotAllowed";
inline constexpr std::string_view trash_failure_prefix = "Error during a `trash` operation: ";

/// The entries of `folder`, folders first, each group by lower-cased name (stable). An entry is a
/// folder when its path, links followed, is one; its `path` is `folder` and the name joined by
/// one separator. The error is the OS error text of a folder that cannot be listed.
Result<std::vector<FileEntry>> read_dir(std::string_view folder);

/// The file's content as UTF-8 text, as it is (no byte-order mark removed). Fails with
/// text_too_large past max_text_bytes, with not_text for content that is not UTF-8 and for what
/// is not a regular file (a folder, a pipe, a device: refused without being opened, so nothing
/// waits for a writer), and with the OS error text when the file cannot be found.
Result<std::string> read_text(std::string_view file);

/// "data:<type>;base64,<content>". Fails with data_url_too_large past max_data_url_bytes, with
/// special_file_error_text for what is not a regular file (refused without being opened), else
/// with the OS error text.
Result<std::string> read_data_url(std::string_view file);

/// The MIME type a data URL gives a file of this name: by the extension after the last ".",
/// ASCII letters compared without case; application/octet-stream for others and for none.
std::string_view mime_type(std::string_view file_name);

/// Replaces the file's whole content with `content`, creating the file (not its folder). What is
/// not a regular file (a folder, a pipe, a device) is refused with special_file_error_text and
/// left as it was.
Result<void> write_text(std::string_view file, std::string_view content);

/// Creates an empty file and its missing folders; name_taken when anything is at `file`.
Result<void> create_file(std::string_view file);

/// Creates a folder and its missing parents; name_taken when anything is at `folder`.
Result<void> create_dir(std::string_view folder);

/// Moves `from` to `to` in one operation; name_taken when anything is at `to`.
Result<void> rename_path(std::string_view from, std::string_view to);

/// Moves the file or folder to the user's trash; the error is trash_failure_prefix followed by
/// the trash's own description.
Result<void> trash_path(std::string_view path);

/// Opens a folder in the file manager, or the folder of a file (or of a missing path) with the
/// file selected. The error is the OS error text of a file manager that could not be started.
Result<void> reveal(std::string_view path);

/// Opens an http:// or https:// link (exactly these lower-case prefixes, nothing trimmed) in the
/// default browser; any other text fails with url_not_allowed and starts nothing.
Result<void> open_external(std::string_view url);

/// Whether open_external lets `url` through.
bool is_allowed_url(std::string_view url);

} // namespace tbk::workspace_files
