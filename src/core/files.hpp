// Small file helpers shared by every store: whole-file reads, the atomic replace that every JSON
// state file uses, the OS error text, and keeping a copy of a file that could not be loaded.
// Depends on core/result only.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tbk {

/// The operating system's text for an error: its message, " (os error ", the code and ")".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);

/// Reads a whole file. The error is the OS error text.
Result<std::string> read_file_text(const std::filesystem::path& file);

/// Which files a read or a write takes.
enum class SpecialFiles {
    Allow,  ///< Whatever opens: a pipe or a device may keep the caller waiting for its other end.
    Refuse, ///< Regular files only (links followed): anything else fails at once, never waited on.
};

/// The error of a refused special file: the OS text of EISDIR for a folder, of ENOTSUP for the
/// others (pipes, sockets, devices).
std::string special_file_error_text(std::filesystem::file_type type);

/// Reads a file, but at most `max_bytes` of it: a caller that refuses files past a size gets no
/// more than it needs to tell, even from a file that grows or never ends. The error is the OS
/// error text, or special_file_error_text for what `special` refuses.
Result<std::string> read_file_prefix(const std::filesystem::path& file, std::size_t max_bytes,
                                     SpecialFiles special = SpecialFiles::Allow);

/// Writes `bytes` as the whole content of `file`, creating it or emptying it first, in place
/// (the file keeps its identity and mode; the folder must exist). A failure part way leaves what
/// was written. The error is the OS error text, or special_file_error_text for what `special`
/// refuses (such a file is left as it was).
Result<void> write_file_in_place(const std::filesystem::path& file, std::string_view bytes,
                                 SpecialFiles special = SpecialFiles::Allow);

/// Who may read a written file.
enum class FileAccess {
    Default,   ///< As the process's umask allows.
    OwnerOnly, ///< 0600: the file can hold secrets.
};

/// Writes `bytes` to a temporary sibling, flushes it and renames it over `file`, so that readers
/// and a crash see the old file or the new one, never half of one. Creates missing parent folders.
/// The error is the OS error text.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   FileAccess access = FileAccess::Default);

/// The same, with the written file's permission bits set to exactly `permissions` (for a copy that
/// must stay as private as the file it was taken from).
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   std::filesystem::perms permissions);

/// Writes `bytes` to a file that does not exist yet: `name_for(0)`, or when that name is taken
/// `name_for(1)`, and so on for `attempts` names. The file is created exclusively, so no existing
/// file is ever replaced; a write that fails removes it. Returns the file written; the error is
/// the OS text.
Result<std::filesystem::path> write_new_file(const std::function<std::filesystem::path(int)>& name_for,
                                             std::string_view bytes, int attempts);

/// Creates `folder` and its missing parents; the folder itself (not the parents) gets mode 0700
/// when `access` is OwnerOnly. The error is the OS error text.
Result<void> create_folder(const std::filesystem::path& folder, FileAccess access = FileAccess::Default);

/// A file that exists but could not be loaded is about to be replaced by defaults: copy it to
/// "<name>.invalid-<ms>" beside it (once per distinct content) and write one line on standard
/// error that starts with `area` (for example "settings:") and gives `reason`. What cannot be
/// read to be copied (a folder, a file without read permission) is moved to that name instead,
/// so that the first save cannot replace it. Returns the copy's path, or nothing when no copy was
/// needed or possible.
std::optional<std::filesystem::path> keep_invalid_copy(const std::filesystem::path& file, std::string_view area,
                                                       std::string_view reason);

/// Appends to `out` every file whose extension is exactly "jsonl" in `folder` and, depth first
/// in listing order, in its sub-folders while `depth_limit` (lowered by one per level) stays
/// above zero: 1 searches `folder` alone, 6 also five levels below it. Folders that cannot be
/// listed and entries that cannot be read are skipped.
void collect_jsonl_files(const std::filesystem::path& folder, int depth_limit, std::vector<std::filesystem::path>& out);

} // namespace tbk
