#include "extensions/catalog_archive.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "extensions/agent_catalog.hpp"

#include <array>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace tbk::agent_catalog {

namespace {

constexpr std::string_view path_error = "err:catalog_archive_path";

std::vector<std::string_view> split_parts(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool is_device_stem(std::string_view part)
{
    const auto stem = unicode::to_lower_ascii(part.substr(0, part.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) return stem[3] >= '1' && stem[3] <= '9';
    return false;
}

bool is_plain_part(std::string_view part)
{
    if (part == "..") return false;
    if (part.find(':') != std::string_view::npos) return false;
    if (part.back() == '.' || part.back() == ' ') return false;
    for (const char32_t code : unicode::code_points(part)) {
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    }
    return !is_device_stem(part);
}

} // namespace

Result<std::string> check_archive_path(std::string_view path)
{
    if (path.empty() || path.size() > max_archive_path_bytes) return fail(std::string(path_error));
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return fail(std::string(path_error));
    // A name that is not UTF-8 has no single meaning on disk (and no normal form to compare).
    if (!is_valid_utf8(path)) return fail(std::string(path_error));
    if (path.front() == '/') return fail(std::string(path_error));

    const auto all_parts = split_parts(path);
    std::vector<std::string_view> parts;
    for (std::size_t index = 0; index < all_parts.size(); ++index) {
        const auto part = all_parts[index];
        if (part.empty() || (part == "." && index > 0)) continue;
        parts.push_back(part);
    }
    if (parts.empty() || parts.size() > max_archive_path_parts) return fail(std::string(path_error));
    if (parts.front() == ".") return fail(std::string(path_error));
    for (const auto part : parts) {
        if (!is_plain_part(part)) return fail(std::string(path_error));
    }
    return std::string(path);
}

namespace {

struct ZipClose {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

constexpr std::array<std::string_view, 6> release_top_level_names = {"assets",     "agents", "scripts",
                                                                     "SKILL.md",   "references",
                                                                     ".tbk-release.json"};

/// Opens the archive held in memory; the bytes must outlive the handle.
ZipHandle open_archive(std::string_view bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) zip_source_free(source);
    zip_error_fini(&error);
    return ZipHandle(archive);
}

/// The content of an open entry, at most `cap` bytes; nothing on a read error (a CRC-32
/// mismatch included, which the library reports at the end of the entry).
std::optional<std::string> read_entry(zip_file_t* file, std::uint64_t declared, std::uint64_t cap)
{
    std::string content;
    content.reserve(static_cast<std::size_t>(declared));
    std::array<char, 64 * 1024> chunk{};
    while (content.size() < cap) {
        const auto wanted = std::min<std::uint64_t>(chunk.size(), cap - content.size());
        const auto count = zip_fread(file, chunk.data(), wanted);
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        content.append(chunk.data(), static_cast<std::size_t>(count));
    }
    return content;
}

} // namespace

Result<void> extract_archive(std::string_view archive_bytes, const ManifestEnvelope& envelope, const fs::path& staging)
{
    const auto& manifest = envelope.manifest;
    if (manifest.files.size() > max_release_files || manifest.archive.expanded_size > max_expanded_size)
        return fail("err:catalog_archive_limits");

    std::unordered_map<std::string_view, const ManifestFile*> listed;
    for (const auto& file : manifest.files) {
        if (!listed.emplace(file.path, &file).second) return fail("err:catalog_archive_duplicate");
    }

    const auto archive = open_archive(archive_bytes);
    if (!archive) return fail("err:catalog_archive");
    const auto entry_count = zip_get_num_entries(archive.get(), 0);
    if (entry_count < 0) return fail("err:catalog_archive");
    if (static_cast<std::uint64_t>(entry_count) != manifest.files.size()) return fail("err:catalog_archive_files");

    std::error_code error;
    fs::create_directories(staging, error);
    if (error || !fs::is_directory(staging, error)) return fail("err:catalog_staging");

    std::set<std::string> seen_keys;
    std::uint64_t declared_total = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(entry_count); ++index) {
        // The name as the format prescribes: UTF-8 when flagged (or given by a Unicode path
        // field), code page 437 otherwise.
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (!raw_name || zip_stat_index(archive.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
            return fail("err:catalog_archive");
        const bool plain_method = (stat.valid & ZIP_STAT_COMP_METHOD) != 0
                                  && (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
        const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
        if (!plain_method || encrypted) return fail("err:catalog_archive");
        const ZipFileHandle file(zip_fopen_index(archive.get(), index, 0));
        if (!file) return fail("err:catalog_archive");
        const std::string name(raw_name);

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0)
            return fail("err:catalog_archive");
        const std::uint32_t unix_mode = attributes >> 16;
        const bool symlink = system == ZIP_OPSYS_UNIX && (unix_mode & 0xA000U) == 0xA000U;
        const bool folder = name.ends_with('/') || name.ends_with('\\');
        if (folder || symlink || stat.size > max_entry_size) return fail("err:catalog_archive_type");

        declared_total += stat.size;
        if (declared_total > max_expanded_size) return fail("err:catalog_archive_limits");

        if (!check_archive_path(name)) return fail(std::string(path_error));
        const auto top = std::string_view(name).substr(0, name.find('/'));
        if (std::find(release_top_level_names.begin(), release_top_level_names.end(), top)
            == release_top_level_names.end())
            return fail(std::string(path_error));

        // Two names that one file system may take for the same file (case, composed or decomposed
        // accents) cannot both be written.
        if (!seen_keys.insert(unicode::to_lower(unicode::compose_canonical(name))).second)
            return fail("err:catalog_archive_duplicate");

        const auto found = listed.find(name);
        if (found == listed.end()) return fail("err:catalog_archive_files");
        const ManifestFile& expected = *found->second;
        if (expected.size != stat.size) return fail("err:catalog_file_size");

        const auto target = staging / fs::path(name);
        fs::create_directories(target.parent_path(), error);
        if (error) return fail("err:catalog_staging");

        const auto content = read_entry(file.get(), stat.size, max_entry_size + 1);
        if (!content) return fail("err:catalog_archive");
        if (content->size() != expected.size) return fail("err:catalog_file_size");
        if (sha256_hex(*content) != expected.sha256) return fail("err:catalog_file_hash");

        if (!write_new_file([&](int) { return target; }, *content, 1)) return fail("err:catalog_staging");
    }

    if (declared_total != manifest.archive.expanded_size) return fail("err:catalog_archive_size");
    return {};
}

} // namespace tbk::agent_catalog
