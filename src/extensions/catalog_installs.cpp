#include "extensions/catalog_installs.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "extensions/catalog_archive.hpp"

#include <sodium.h>
#include <system_error>

namespace fs = std::filesystem;

namespace tbk::agent_catalog {

namespace {

constexpr std::string_view modified_error = "err:catalog_installation_modified";

/// Whether `path` is `folder` or lies below it, comparing whole components.
bool lies_within(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (outer->empty() && std::next(outer) == folder.end()) break; // a trailing separator
        if (inner == path.end() || *inner != *outer) return false;
    }
    return true;
}

std::string slashed(std::string text)
{
    for (auto& character : text)
        if (character == '\\') character = '/';
    return text;
}

Result<void> walk_into(const fs::path& root, const fs::path& folder, std::set<std::string>& out)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return fail(std::string(modified_error));
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return fail(std::string(modified_error));
        const auto status = entries->symlink_status(error);
        if (error || fs::is_symlink(status)) return fail(std::string(modified_error));
        if (fs::is_directory(status)) {
            TRY_VOID(walk_into(root, entries->path(), out));
            continue;
        }
        const auto relative = entries->path().lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return fail(std::string(modified_error));
        out.insert(slashed(relative.generic_string()));
    }
    if (error) return fail(std::string(modified_error));
    return {};
}

} // namespace

bool is_install_provider(std::string_view provider)
{
    return provider == "claude" || provider == "codex";
}

Result<std::string> new_operation_id()
{
    if (sodium_init() < 0) return fail("err:catalog_random");
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    std::string id("catalog-");
    for (const auto byte : bytes) id += fmt::format("{:02x}", byte);
    return id;
}

Result<std::string> skill_destination(std::string_view provider, std::string_view skill_name)
{
    if (!is_valid_slug(skill_name)) return fail("err:catalog_slug");
    if (provider == "claude") return fmt::format(".claude/skills/{}", skill_name);
    if (provider == "codex") return fmt::format(".agents/skills/{}", skill_name);
    return fail("err:catalog_provider");
}

Result<std::set<std::string>> walk_files(const fs::path& root, const fs::path& folder)
{
    std::set<std::string> files;
    TRY_VOID(walk_into(root, folder, files));
    return files;
}

Result<std::vector<RecordedFile>> read_installation_files(sqlite3* db, std::string_view installation_id)
{
    auto statement =
        TRY(sqlite::Statement::prepare(db, "SELECT relative_path,sha256 FROM catalog_installation_files WHERE installation_id=?1"));
    statement.bind(1, installation_id);
    std::vector<RecordedFile> files;
    while (TRY(statement.step())) {
        files.push_back({statement.column_text(0).value_or(""), statement.column_text(1).value_or("")});
    }
    return files;
}

Result<bool> check_unmodified(const std::vector<RecordedFile>& files, const fs::path& folder)
{
    std::set<std::string> expected;
    for (const auto& file : files) {
        const auto path = slashed(file.relative_path);
        expected.insert(path);
        TRY(check_archive_path(path));
        // A link must not make the check read, and call unchanged, a file outside the folder.
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(folder / path, error))) return fail(std::string(modified_error));
        const auto content = read_file_text(folder / path);
        if (!content) return fail(std::string(modified_error));
        if (sha256_hex(*content) != file.sha256) return false;
    }
    const auto listed = TRY(walk_files(folder, folder));
    return listed == expected;
}

Result<std::optional<InstallationRow>> find_installation(sqlite3* db, std::string_view project_id,
                                                         std::string_view provider, std::string_view skill_name)
{
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT id,version,relative_path FROM catalog_installations WHERE project_id=?1 AND provider=?2 AND skill_name=?3"));
    statement.bind(1, project_id).bind(2, provider).bind(3, skill_name);
    if (!TRY(statement.step())) return std::optional<InstallationRow>{};
    return std::optional<InstallationRow>(InstallationRow{statement.column_text(0).value_or(""),
                                                          statement.column_text(1).value_or(""),
                                                          statement.column_text(2).value_or("")});
}

Result<fs::path> inside_project(const fs::path& root, const fs::path& relative)
{
    const auto joined = (root / relative).lexically_normal();
    if (!lies_within(joined, root) || joined == root) return fail("err:catalog_path");
    // The deepest part that exists, links resolved, must still be inside the real root.
    fs::path existing = joined;
    std::error_code error;
    while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_parent_path() && existing != root)
        existing = existing.parent_path();
    // The last part itself may be a link (a skill folder replaced by one): it is judged by its
    // parent, and the callers refuse links where they read or move.
    const auto resolved_parent = fs::weakly_canonical(existing == joined ? joined.parent_path() : existing, error);
    if (error || !lies_within(resolved_parent, root)) return fail("err:catalog_path");
    return joined;
}

} // namespace tbk::agent_catalog
