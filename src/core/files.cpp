#include "core/files.hpp"

#include "core/clock.hpp"
#include "core/folder_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tbk {

std::string os_error_text(const std::error_code& error)
{
    return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string os_error_text(int errno_value)
{
    return os_error_text(std::error_code(errno_value, std::generic_category()));
}

namespace {

/// Owns a file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    /// Closes now and reports the error of close itself.
    int close_now()
    {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

/// Opens `file` with `flags`. When special files are refused, what is already there is looked at
/// before it is opened (opening a device can act on it, opening a pipe waits for its other end),
/// the open itself does not wait, and what was opened is checked again: it may have been swapped
/// in between.
Result<int> open_file(const fs::path& file, int flags, SpecialFiles special)
{
    if (special == SpecialFiles::Refuse) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return fail(special_file_error_text(file_type_of_mode(status.st_mode)));
        flags |= O_NONBLOCK;
    }
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    if (special == SpecialFiles::Refuse) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        if (!S_ISREG(status.st_mode)) {
            ::close(fd);
            return fail(special_file_error_text(file_type_of_mode(status.st_mode)));
        }
        // A regular file never waits anyway; the flag goes so that nothing later depends on it.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

} // namespace

std::string special_file_error_text(fs::file_type type)
{
    return os_error_text(type == fs::file_type::directory ? EISDIR : ENOTSUP);
}

Result<std::string> read_file_prefix(const fs::path& file, std::size_t max_bytes, SpecialFiles special)
{
    UniqueFd fd(TRY(open_file(file, O_RDONLY, special)));
    std::string text;
    char buffer[65536];
    while (text.size() < max_bytes) {
        const auto wanted = std::min(sizeof buffer, max_bytes - text.size());
        const auto count = ::read(fd.get(), buffer, wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

Result<std::string> read_file_text(const fs::path& file)
{
    return read_file_prefix(file, std::numeric_limits<std::size_t>::max());
}

Result<void> write_file_in_place(const fs::path& file, std::string_view bytes, SpecialFiles special)
{
    UniqueFd fd(TRY(open_file(file, O_WRONLY | O_CREAT | O_TRUNC, special)));
    TRY_VOID(write_all(fd.get(), bytes));
    if (fd.close_now() != 0) return fail(os_error_text(errno));
    return {};
}

Result<void> create_folder(const fs::path& folder, FileAccess access)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    if (access == FileAccess::OwnerOnly && ::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return {};
}

namespace {

Result<void> write_atomically_with_mode(const fs::path& file, std::string_view bytes, mode_t mode, bool exact_mode)
{
    if (file.has_parent_path()) {
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (error) return fail(os_error_text(error));
    }
    auto temporary = file;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), now_ms());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(os_error_text(errno));
    // The umask only narrows the mode given to open; an exact copy of another file's mode needs
    // fchmod.
    Result<void> written = {};
    if (exact_mode && ::fchmod(fd.get(), mode) != 0) written = fail(os_error_text(errno));
    if (written) written = write_all(fd.get(), bytes);
    if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    if (written && fd.close_now() != 0) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

} // namespace

Result<void> write_file_atomically(const fs::path& file, std::string_view bytes, FileAccess access)
{
    return write_atomically_with_mode(file, bytes, access == FileAccess::OwnerOnly ? 0600 : 0666, false);
}

Result<void> write_file_atomically(const fs::path& file, std::string_view bytes, fs::perms permissions)
{
    return write_atomically_with_mode(file, bytes, static_cast<mode_t>(permissions & fs::perms::mask), true);
}

Result<fs::path> write_new_file(const std::function<fs::path(int)>& name_for, std::string_view bytes, int attempts)
{
    int last_error = EEXIST;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto file = name_for(attempt);
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            last_error = errno;
            if (last_error == EEXIST) continue;
            break;
        }
        auto written = write_all(fd.get(), bytes);
        if (written && fd.close_now() != 0) written = fail(os_error_text(errno));
        if (!written) {
            ::unlink(file.c_str());
            return std::unexpected(written.error());
        }
        return file;
    }
    return fail(os_error_text(last_error));
}

std::optional<fs::path> keep_invalid_copy(const fs::path& file, std::string_view area, std::string_view reason)
{
    auto content = read_file_text(file);
    if (!content) {
        // Nothing to copy from, but the save that follows would replace it all the same.
        auto aside = file;
        aside += fmt::format(".invalid-{}", now_ms());
        if (::rename(file.c_str(), aside.c_str()) != 0) {
            std::fprintf(stderr, "%s\n",
                         fmt::format("{} {} illisible ({}) ; mise de côté impossible ({}), le fichier sera remplacé",
                                     area, file.filename().string(), reason, os_error_text(errno))
                             .c_str());
            return std::nullopt;
        }
        std::fprintf(stderr, "%s\n",
                     fmt::format("{} {} illisible ({}) ; mis de côté : {}", area, file.filename().string(), reason,
                                 aside.string())
                         .c_str());
        return aside;
    }

    // One copy per distinct content: a file that stays broken across starts is kept once.
    // A folder that cannot be listed just means no earlier copy is known.
    const auto prefix = file.filename().string() + ".invalid-";
    const auto listing = list_folder(file.parent_path()).value_or(std::vector<FolderEntry>{});
    for (const auto& entry : listing) {
        if (!entry.name().string().starts_with(prefix)) continue;
        const auto existing = read_file_text(entry.path);
        if (existing && *existing == *content) return std::nullopt;
    }

    auto copy = file;
    copy += fmt::format(".invalid-{}", now_ms());
    struct stat info {};
    const bool private_file = ::stat(file.c_str(), &info) == 0 && (info.st_mode & 0077) == 0;
    if (!write_file_atomically(copy, *content, private_file ? FileAccess::OwnerOnly : FileAccess::Default)) {
        std::fprintf(stderr, "%s\n",
                     fmt::format("{} {} illisible ({}) ; copie impossible, le fichier sera remplacé", area,
                                 file.filename().string(), reason)
                         .c_str());
        return std::nullopt;
    }
    std::fprintf(stderr, "%s\n",
                 fmt::format("{} {} illisible ({}) ; copie conservée : {}", area, file.filename().string(), reason,
                             copy.string())
                     .c_str());
    return copy;
}

void collect_jsonl_files(const fs::path& folder, int depth_limit, std::vector<fs::path>& out)
{
    if (depth_limit <= 0) return;
    const auto listing = list_folder(folder);
    if (!listing) return;
    for (const auto& entry : *listing) {
        // Links are followed here: a link to a folder of transcripts is searched like the folder.
        std::error_code type_error;
        const bool is_folder =
            entry.is_folder() || (entry.type != fs::file_type::regular && fs::is_directory(entry.path, type_error));
        if (is_folder) {
            collect_jsonl_files(entry.path, depth_limit - 1, out);
        } else if (entry.path.extension() == ".jsonl") {
            out.push_back(entry.path);
        }
    }
}

} // namespace tbk

