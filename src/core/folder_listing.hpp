// The one way to list a folder. A listing goes on past an entry that fails to be read (a flaky
// network share, a file system hiccup): that entry is skipped and the rest still comes, rather
// than the whole listing ending at the first bad entry. Nothing here throws. Depends on
// core/result.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace tbk {

/// One entry of a folder, as the listing gives it.
struct FolderEntry {
    std::filesystem::path path; ///< The listed folder joined with the entry's name.
    /// The entry's own type, links not followed (a link is file_type::symlink); file_type::none
    /// when neither the listing nor a look at the entry could tell.
    std::filesystem::file_type type = std::filesystem::file_type::none;

    std::filesystem::path name() const { return path.filename(); }
    /// A folder itself, not a link to one.
    bool is_folder() const { return type == std::filesystem::file_type::directory; }
};

/// The file type that a stat mode names (a link is file_type::symlink).
std::filesystem::file_type file_type_of_mode(mode_t mode);

/// How many failed reads in a row end a listing: past that the folder's stream is broken, not
/// one entry.
inline constexpr int max_failed_reads_in_a_row = 16;

/// The entries of `folder` in the order the system lists them, "." and ".." left out. An entry
/// whose read fails is skipped and the listing goes on; it ends after max_failed_reads_in_a_row
/// failures in a row. The error is the OS error text of a folder that cannot be opened.
/// Thread: any.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

} // namespace tbk
