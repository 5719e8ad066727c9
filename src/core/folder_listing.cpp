#include "core/folder_listing.hpp"

#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tbk {

namespace {

struct DirClose {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

/// The entry's type from the listing; file systems that do not say are asked about the entry
/// itself, relative to the open folder.
fs::file_type type_of_entry(DIR* stream, const dirent& entry)
{
    switch (entry.d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: break;
    }
    struct stat status {};
    if (::fstatat(::dirfd(stream), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::none;
    return file_type_of_mode(status.st_mode);
}

} // namespace

fs::file_type file_type_of_mode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    case S_IFCHR: return fs::file_type::character;
    case S_IFBLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
    }
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder)
{
    std::unique_ptr<DIR, DirClose> stream(::opendir(folder.c_str()));
    if (!stream) return fail(os_error_text(errno));

    std::vector<FolderEntry> entries;
    int failures_in_a_row = 0;
    while (failures_in_a_row < max_failed_reads_in_a_row) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            // The end of the folder leaves errno alone; a failed read sets it, and the next read
            // moves on to the entries after it.
            if (errno == 0) break;
            ++failures_in_a_row;
            continue;
        }
        failures_in_a_row = 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back(FolderEntry{folder / entry->d_name, type_of_entry(stream.get(), *entry)});
    }
    return entries;
}

} // namespace tbk
