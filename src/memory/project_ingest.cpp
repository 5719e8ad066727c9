#include "memory/project_ingest.hpp"

#include "core/digest.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "core/workspace.hpp"
#include "extensions/agent_catalog.hpp"
#include "memory/project_store.hpp"
#include "platform/host_paths.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace tbk::project_memory {

namespace {

constexpr std::array<std::string_view, 7> skipped_folder_names = {"node_modules", "target", "dist", "vendor",
                                                                  ".git",         ".tbk",   ".lorecask"};
constexpr std::array<std::string_view, 16> collected_extensions = {"md",   "markdown", "txt", "rs",   "ts",  "tsx",
                                                                   "js",   "jsx",      "php", "vue",  "css", "scss",
                                                                   "json", "yaml",     "yml", "toml"};
constexpr std::string_view env_example_name = ".env.example";

/// The folders one walk has entered, by device and inode.
using EnteredFolders = std::set<std::pair<dev_t, ino_t>>;

/// Marks `folder` entered; false when it was already (or cannot be identified, which would let a
/// loop through it run unchecked).
bool enter_folder(const std::filesystem::path& folder, EnteredFolders& entered)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    return entered.insert({info.st_dev, info.st_ino}).second;
}

void walk_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files, EnteredFolders& entered)
{
    if (files.size() >= collect_limit) return;
    std::error_code error;
    std::filesystem::directory_iterator listing(folder, error);
    if (error) return;
    for (auto entry = std::filesystem::begin(listing); entry != std::filesystem::end(listing); entry.increment(error)) {
        if (error) return;
        if (files.size() >= collect_limit) return;
        const auto name = sanitised_utf8(entry->path().filename().string());
        if (name.starts_with('.') && name != env_example_name) continue;
        std::error_code status_error;
        const auto status = entry->status(status_error); // Links followed.
        if (status_error) continue;
        if (status.type() == std::filesystem::file_type::directory) {
            if (!is_skipped_dir(name) && enter_folder(entry->path(), entered)) walk_folder(entry->path(), files, entered);
        } else if (status.type() == std::filesystem::file_type::regular) {
            if (is_collected_file(name)) files.push_back(entry->path());
        }
    }
}

/// The digest stored for `source`, or nothing when the file is to be written: no row, or a row
/// from before digests were kept (NULL), which counts as changed.
Result<std::optional<std::string>> stored_digest(sqlite::Statement& select, const std::string& source)
{
    auto digest = sqlite::query_first_column(select, {source});
    if (digest) return std::optional<std::string>(std::move(*digest));
    if (digest.error().kind == ErrorKind::NoRows || digest.error().kind == ErrorKind::NullValue)
        return std::optional<std::string>();
    return std::unexpected(std::move(digest).error());
}

} // namespace

Result<void> decode(const Json& value, ProjectIngestInput& out)
{
    auto reader = TRY(FieldReader::of(value, "ProjectIngestInput", Positional::Allowed));
    TRY_VOID(reader.required("project", out.project));
    TRY_VOID(reader.field("mode", out.mode));
    TRY_VOID(reader.field("paths", out.paths));
    return reader.finish();
}

Json encode(const ProjectIngestReport& report)
{
    Json json = Json::object();
    json["filesFound"] = report.filesFound;
    json["filesIngested"] = report.filesIngested;
    json["chunks"] = report.chunks;
    json["skippedUnchanged"] = report.skippedUnchanged;
    return json;
}

bool is_skipped_dir(std::string_view name)
{
    return std::ranges::find(skipped_folder_names, name) != skipped_folder_names.end();
}

bool is_collected_file(std::string_view name)
{
    if (name == env_example_name) return true;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return std::ranges::find(collected_extensions, name.substr(dot + 1)) != collected_extensions.end();
}

void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files)
{
    EnteredFolders entered;
    if (!enter_folder(folder, entered)) return;
    walk_folder(folder, files, entered);
}

std::optional<std::filesystem::path> walkable_folder(const Target& target, std::string_view path)
{
    auto native = platform::native_path(workspace::host_path(target, path));
    if (!native) return std::nullopt;
    return std::move(*native);
}

Result<ProjectIngestReport> ingest_listed_files(sqlite3* db, const std::vector<std::filesystem::path>& files,
                                                bool only_changed)
{
    auto select = TRY(sqlite::Statement::prepare(db, "SELECT content_digest FROM kb_chunks WHERE source_ref=?1"));
    auto remove = TRY(sqlite::Statement::prepare(db, "DELETE FROM kb_chunks WHERE source_ref=?1"));
    auto insert = TRY(sqlite::Statement::prepare(
        db, "INSERT INTO kb_chunks(source_ref, session_id, kind, content, content_digest, created_at) "
            "VALUES (?1, NULL, 'file', ?2, ?3, ?4)"));
    ProjectIngestReport report;
    report.filesFound = files.size();
    for (const auto& file : files) {
        // One file that cannot be read (locked, removed meanwhile, a special file) costs only its
        // own row; the rest of the project is still worth indexing.
        auto bytes = read_file_prefix(file, ingest_bytes_limit, SpecialFiles::Refuse);
        if (!bytes) continue;
        if (bytes->empty()) continue;
        const auto text = sanitised_utf8(*bytes);
        const auto digest = sha256_hex(text);
        const auto source = sanitised_utf8(file.string());
        if (only_changed) {
            const auto stored = TRY(stored_digest(select, source));
            if (stored == digest) {
                ++report.skippedUnchanged;
                continue;
            }
        }
        remove.reset();
        remove.bind(1, std::string_view(source));
        TRY_VOID(remove.run());
        insert.reset();
        insert.bind(1, std::string_view(source)).bind(2, std::string_view(text)).bind(3, std::string_view(digest)).bind(4, now_ms());
        TRY_VOID(insert.run());
        ++report.filesIngested;
    }
    report.chunks = report.filesIngested;
    return report;
}

Result<ProjectIngestReport> ingest_files(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                         const ProjectIngestInput& input)
{
    const std::string mode = input.mode.value_or("changed");
    if (mode != "changed" && mode != "full") return fail("mode d'ingestion invalide");
    const bool only_changed = mode == "changed";
    auto opened = TRY(open_store_for_project(data_root, registry, input.project));
    sqlite3* db = opened.db.get();

    const std::filesystem::path project_folder(input.project.path);
    const std::vector<std::string> entries = input.paths.value_or(std::vector<std::string>{input.project.path});
    std::vector<std::filesystem::path> files;
    for (const auto& entry : entries) {
        std::filesystem::path folder(entry);
        if (folder.is_relative()) folder = project_folder / folder;
        if (const auto walkable = walkable_folder(input.project.target, folder.string())) collect_files(*walkable, files);
    }

    return ingest_listed_files(db, files, only_changed);
}

} // namespace tbk::project_memory
