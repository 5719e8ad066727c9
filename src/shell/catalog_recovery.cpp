#include "shell/catalog_recovery.hpp"

#include "core/json.hpp"
#include "core/target.hpp"
#include "extensions/agent_catalog.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tbk {

namespace {

struct OperationRow {
    std::string id;
    std::string state;
    std::optional<std::string> staging_path;
    std::optional<std::string> backup_path;
    std::optional<std::string> destination_path;
    std::string project_path;
    std::string target_json;
};

constexpr const char* select_rows =
    "SELECT o.id,o.state,o.staging_path,o.backup_path,o.destination_path,p.path,p.target_json "
    "FROM catalog_operations o JOIN projects p ON p.id=o.project_id WHERE o.state!='committed'";
constexpr const char* close_row = "UPDATE catalog_operations SET state='rolled_back',updated_at=?2 WHERE id=?1";

std::vector<OperationRow> read_rows(sqlite3* db)
{
    std::vector<OperationRow> rows;
    auto statement = sqlite::Statement::prepare(db, select_rows);
    if (!statement) return rows;
    for (;;) {
        const auto stepped = statement->step();
        if (!stepped || !*stepped) break;
        auto id = statement->column_text(0);
        auto state = statement->column_text(1);
        auto project_path = statement->column_text(5);
        auto target_json = statement->column_text(6);
        if (!id || !state || !project_path || !target_json) continue;
        rows.push_back(OperationRow{std::move(*id), std::move(*state), statement->column_text(2),
                                    statement->column_text(3), statement->column_text(4), std::move(*project_path),
                                    std::move(*target_json)});
    }
    return rows;
}

Target read_target(const std::string& text)
{
    Target target;
    const auto parsed = parse_json(text);
    if (!parsed || !decode(*parsed, target)) return LocalTarget{};
    return target;
}

/// `path` without "." and ".." parts and without a trailing separator. Stored paths are
/// normalised before any "inside" test, so that ".." cannot lead a removal or a move out.
fs::path normalised(const fs::path& path)
{
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

/// Whether `path` is `folder` or lies below it, comparing whole components.
bool is_within(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (inner == path.end() || *inner != *outer) return false;
    }
    return true;
}

/// Whether `path` lies below `folder`, not being `folder` itself.
bool is_strictly_inside(const fs::path& path, const fs::path& folder)
{
    return is_within(path, folder) && path != folder;
}

/// An operation id names its folders: it must be one plain path component.
bool is_plain_component(const std::string& id)
{
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos
           && id.find('\0') == std::string::npos;
}

bool exists_as_entry(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void roll_back(sqlite3* db, const OperationRow& row)
{
    const auto root = agent_catalog::project_root({row.project_path, read_target(row.target_json)});
    // The project may come back (an unplugged drive): the row stays for a later start.
    if (!root) return;
    const auto work_area = *root / ".tbk" / "catalog";
    const bool plain_id = is_plain_component(row.id);
    std::error_code ignored;

    // Staged files: only within this operation's own staging folder, never the staging folder
    // itself, nor another operation's files, the backups or the failed folder.
    std::optional<fs::path> staging_victim;
    bool staged_copy_left = false;
    if (row.staging_path && plain_id) {
        const auto staging = normalised(*row.staging_path);
        const auto victim = staging.has_parent_path() ? staging.parent_path() : staging;
        if (is_within(victim, work_area / "staging" / row.id)) {
            staging_victim = victim;
            staged_copy_left = exists_as_entry(staging);
        }
    }

    // Whether the new copy reached the destination. "installed" is written only after the move;
    // before that the row may still say "staged" or "backed_up" when the stop (or a failed move
    // that put the previous copy back) came between the move and its record. The staged copy
    // leaves staging only through that move, so it is looked for before staging is removed; a
    // row whose staging path cannot be trusted counts as not moved, so that a working copy at
    // the destination is never taken away on a guess.
    const bool started = row.state == "staged" || row.state == "backed_up" || row.state == "installed";
    const bool moved_into_place =
        row.state == "installed" || (started && staging_victim.has_value() && !staged_copy_left);
    if (staging_victim) fs::remove_all(*staging_victim, ignored);

    if (started && row.destination_path) {
        const auto destination = normalised(*row.destination_path);
        if (is_strictly_inside(destination, *root)) {
            // Until the move into place, what stands at the destination is the earlier
            // installation (never moved, or put back by the install itself), which stays.
            if (moved_into_place && plain_id && exists_as_entry(destination)) {
                const auto failed = work_area / "failed" / row.id;
                fs::create_directories(failed, ignored);
                fs::rename(destination, failed / "interrupted-install", ignored);
            }
            if (row.backup_path) {
                const auto backup = normalised(*row.backup_path);
                if (is_strictly_inside(backup, work_area / "backups") && exists_as_entry(backup)
                    && !exists_as_entry(destination)) {
                    fs::create_directories(destination.parent_path(), ignored);
                    fs::rename(backup, destination, ignored);
                }
            }
        }
    }

    auto update = sqlite::Statement::prepare(db, close_row);
    if (!update) return;
    update->bind(1, row.id).bind(2, agent_catalog::now_ms());
    (void)update->run();
}

} // namespace

void recover_catalog_operations(Guarded<sqlite::Database>& registry)
{
    // A poisoned lock leaves the journal as it is.
    registry.try_with([](sqlite::Database& db) {
        for (const auto& row : read_rows(db.get())) roll_back(db.get(), row);
    });
}

} // namespace tbk
