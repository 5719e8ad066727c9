#include "shell/catalog_install.hpp"

#include "core/digest.hpp"
#include "core/workspace.hpp"
#include "extensions/catalog_archive.hpp"
#include "extensions/catalog_download.hpp"
#include "extensions/catalog_installs.hpp"
#include "memory/project_memory.hpp"
#include "platform/wsl.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace tbk::catalog_install {

namespace catalog = agent_catalog;

namespace {

constexpr std::string_view install_db_error = "err:catalog_db";

bool entry_present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

/// Runs `action` on the projects.db connection under its lock, for one statement or one
/// transaction. Any failure, a poisoned lock or a registry that start-up did not open included,
/// is "err:catalog_db".
template <class Answer, class Action>
Result<Answer> on_registry(AppState& state, Action&& action)
{
    auto answer = state.project_registry.try_with([&](sqlite::Database& db) -> Result<Answer> {
        if (!db) return fail(std::string(install_db_error));
        return action(db.get());
    });
    if (!answer || !*answer) return fail(std::string(install_db_error));
    return std::move(*answer);
}

/// Sets the journal row's state; false when the statement failed.
bool record_state(AppState& state, const std::string& operation, std::string_view row_state)
{
    return on_registry<void>(state, [&](sqlite3* db) -> Result<void> {
               auto update = TRY(sqlite::Statement::prepare(
                   db, "UPDATE catalog_operations SET state=?3,updated_at=?2 WHERE id=?1"));
               update.bind(1, operation).bind(2, catalog::now_ms()).bind(3, row_state);
               return update.run();
           })
        .has_value();
}

/// The folders of one install, each checked to lie inside the project.
struct InstallPaths {
    fs::path root;
    std::string relative_destination;
    fs::path destination;
    fs::path staging;       ///< staging/<operation>/<skill>
    fs::path backup;        ///< backups/<operation>/<skill>
    fs::path failed;        ///< failed/<operation>/<skill>
    fs::path staging_group; ///< staging/<operation>
    fs::path backup_group;  ///< backups/<operation>
};

fs::path work_relative(std::string_view area, const std::string& operation, const std::string& skill)
{
    return fs::path(".tbk") / "catalog" / area / operation / skill;
}

/// Creates the parents of `relative` in the project and checks again, now that they exist, that
/// no link among them leads out of the project (.claude or .tbk made a link by a cloned
/// repository, for example).
bool make_parents_inside(const fs::path& root, const fs::path& relative)
{
    const auto first = catalog::inside_project(root, relative);
    if (!first) return false;
    std::error_code error;
    fs::create_directories(first->parent_path(), error);
    return !error && catalog::inside_project(root, relative).has_value();
}

/// Removes an operation's staging folder when it goes, unless disarmed.
struct StagingCleanup {
    fs::path group;
    bool armed = true;
    ~StagingCleanup()
    {
        std::error_code ignored;
        if (armed) fs::remove_all(group, ignored);
    }
};

/// Everything a failure past the move needs to put the previous state back.
class Rollback {
public:
    Rollback(AppState& state, const InstallPaths& paths, std::string operation, std::string skill)
        : m_state(state), m_paths(paths), m_operation(std::move(operation)), m_skill(std::move(skill))
    {
    }

    void backed_up() { m_backed_up = true; }

    /// The new copy out of the destination into the failed folder and the previous copy back.
    /// When both moves went through, the project is as before and the row is closed as
    /// rolled_back; otherwise it stays for the start-up recovery to finish.
    void files_after_move()
    {
        std::error_code error;
        if (!make_parents_inside(m_paths.root, work_relative("failed", m_operation, m_skill))) return;
        fs::rename(m_paths.destination, m_paths.failed, error);
        if (error) return;
        if (m_backed_up) {
            fs::rename(m_paths.backup, m_paths.destination, error);
            if (error) return;
        }
        (void)record_state(m_state, m_operation, "rolled_back");
    }

    /// The move into place did not happen: the previous copy, if it was backed up, goes back.
    void before_move()
    {
        std::error_code error;
        if (m_backed_up && !entry_present(m_paths.destination)) fs::rename(m_paths.backup, m_paths.destination, error);
        if (error) return;
        (void)record_state(m_state, m_operation, "rolled_back");
    }

private:
    AppState& m_state;
    const InstallPaths& m_paths;
    std::string m_operation;
    std::string m_skill;
    bool m_backed_up = false;
};

Result<std::vector<catalog::RecordedFile>> recorded_files(AppState& state, const std::string& installation_id)
{
    return on_registry<std::vector<catalog::RecordedFile>>(state, [&](sqlite3* db) {
        return catalog::read_installation_files(db, installation_id);
    });
}

/// The statements that make the installation visible, with the journal row's "committed", in
/// one transaction; "err:catalog_db" when any of them or the commit fails (rolled back).
Result<void> commit_installation(AppState& state, StepOutcome transaction_step, StepOutcome commit_step,
                                 const InstallInput& input,
                                 const catalog::ManifestEnvelope& envelope, const std::string& project_id,
                                 const std::string& installation_id, const std::string& operation,
                                 const InstallPaths& paths)
{
    return on_registry<void>(state, [&](sqlite3* db) -> Result<void> {
        if (!sqlite::exec(db, "BEGIN")) return fail(std::string(install_db_error));
        const auto statements = [&]() -> Result<void> {
            if (transaction_step == StepOutcome::fail) return fail("injected");
            auto clear = TRY(sqlite::Statement::prepare(
                db, "DELETE FROM catalog_installation_files WHERE installation_id=?1"));
            TRY_VOID(clear.bind(1, installation_id).run());
            auto upsert = TRY(sqlite::Statement::prepare(
                db,
                "INSERT INTO catalog_installations(id,project_id,provider,agent_slug,version,skill_name,relative_path,"
                "manifest_sha256,archive_sha256,installed_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10) "
                "ON CONFLICT(project_id,provider,skill_name) DO UPDATE SET agent_slug=excluded.agent_slug,"
                "version=excluded.version,relative_path=excluded.relative_path,"
                "manifest_sha256=excluded.manifest_sha256,archive_sha256=excluded.archive_sha256,"
                "updated_at=excluded.updated_at"));
            const auto& manifest = envelope.manifest;
            upsert.bind(1, installation_id)
                .bind(2, project_id)
                .bind(3, input.provider)
                .bind(4, input.slug)
                .bind(5, input.version)
                .bind(6, manifest.skill_name)
                .bind(7, paths.relative_destination)
                .bind(8, envelope.manifest_sha256)
                .bind(9, manifest.archive.sha256)
                .bind(10, catalog::now_ms());
            TRY_VOID(upsert.run());
            for (const auto& file : manifest.files) {
                auto insert = TRY(sqlite::Statement::prepare(
                    db, "INSERT INTO catalog_installation_files(installation_id,relative_path,sha256,executable) "
                        "VALUES(?1,?2,?3,?4)"));
                insert.bind(1, installation_id)
                    .bind(2, file.path)
                    .bind(3, file.sha256)
                    .bind(4, static_cast<std::int64_t>(file.executable ? 1 : 0));
                TRY_VOID(insert.run());
            }
            auto committed = TRY(sqlite::Statement::prepare(
                db, "UPDATE catalog_operations SET state='committed',updated_at=?2 WHERE id=?1"));
            TRY_VOID(committed.bind(1, operation).bind(2, catalog::now_ms()).run());
            if (commit_step == StepOutcome::fail) return fail("injected");
            return sqlite::exec(db, "COMMIT");
        }();
        if (!statements) {
            (void)sqlite::exec(db, "ROLLBACK");
            return fail(std::string(install_db_error));
        }
        return {};
    });
}

} // namespace

Result<void> decode(const Json& value, InstallInput& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogInstallInput"));
    InstallInput input;
    TRY_VOID(reader.required("project", input.project));
    TRY_VOID(reader.required("provider", input.provider));
    TRY_VOID(reader.required("slug", input.slug));
    TRY_VOID(reader.required("version", input.version));
    out = std::move(input);
    return {};
}

Json installation_status(bool installed, bool modified, const std::optional<std::string>& version,
                         const std::string& provider, const std::string& skill_name,
                         const std::optional<std::string>& path)
{
    return Json{{"installed", installed}, {"modified", modified},       {"version", encode(version)},
                {"provider", provider},   {"skillName", skill_name},    {"path", encode(path)}};
}

Result<void> make_executable(const catalog::ProjectRef& project, const fs::path& destination,
                             std::string_view relative_destination, const std::vector<catalog::ManifestFile>& files)
{
    constexpr const char* permissions_error = "err:catalog_permissions";
    if (const auto* wsl = std::get_if<WslTarget>(&project.target)) {
        auto base = project.path;
        while (base.ends_with('/')) base.pop_back();
        std::string relative(relative_destination);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        for (const auto& file : files) {
            if (!file.executable) continue;
            const auto linux_path = fmt::format("{}/{}/{}", base, relative, file.path);
            const auto ran = wsl::run_wsl({"-d", wsl->distro, "--exec", "chmod", "u+x", "--", linux_path});
            if (!ran || ran->exit_code != 0) return fail(permissions_error);
        }
        return {};
    }
    // Local projects here have mode bits: the executable files get their owner's execute bit.
    for (const auto& file : files) {
        if (!file.executable) continue;
        const auto path = destination / TRY(catalog::check_archive_path(file.path));
        std::error_code error;
        // The new copy holds regular files only; a link would change another file's mode.
        if (!fs::is_regular_file(fs::symlink_status(path, error))) return fail(permissions_error);
        fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, error);
        if (error) return fail(permissions_error);
    }
    return {};
}

Result<Json> install(AppState& state, const InstallInput& input, const StepHook& hook)
{
    const auto at = [&](Step step) { return hook ? hook(step) : StepOutcome::proceed; };

    // Download (the identity of the request is checked before anything is sent) and verification.
    const auto release = TRY(catalog::download_release(input.slug, input.version, input.provider));
    TRY_VOID(catalog::verify_manifest(release.envelope, release.archive, input.slug, input.version, input.provider,
                                      state.catalog_trust_keys));
    const auto& manifest = release.envelope.manifest;
    const auto& skill = manifest.skill_name;

    const catalog::ProjectRef catalog_project{input.project.path, input.project.target};
    InstallPaths paths;
    paths.root = TRY(catalog::project_root(catalog_project));
    paths.relative_destination = TRY(catalog::skill_destination(input.provider, skill));
    const auto operation = TRY(catalog::new_operation_id());

    // No folder of the install may lie, through a link, outside the project.
    const auto inside = [&](const fs::path& relative) -> Result<fs::path> {
        return catalog::inside_project(paths.root, relative);
    };
    paths.destination = TRY(inside(paths.relative_destination));
    paths.staging = TRY(inside(work_relative("staging", operation, skill)));
    paths.backup = TRY(inside(work_relative("backups", operation, skill)));
    paths.failed = TRY(inside(work_relative("failed", operation, skill)));
    paths.staging_group = paths.staging.parent_path();
    paths.backup_group = paths.backup.parent_path();

    // Until the journal row exists nothing would ever remove this operation's staging folder:
    // every failure up to then removes it.
    StagingCleanup cleanup{paths.staging_group};
    TRY_VOID(catalog::extract_archive(release.archive, release.envelope, paths.staging));
    // Checked again now that the staging folders exist.
    if (!inside(work_relative("staging", operation, skill))) return fail("err:catalog_path");

    const auto project = TRY(project_memory::ensure_project(state.project_registry, input.project));

    // Installs, status checks and uninstalls of the program go one at a time from here; the
    // projects.db lock is taken for single statements only.
    const std::lock_guard serial(state.catalog_lock);
    const auto owner = TRY(on_registry<std::optional<catalog::InstallationRow>>(state, [&](sqlite3* db) {
        return catalog::find_installation(db, project.id, input.provider, skill);
    }));
    const bool destination_present = entry_present(paths.destination);
    if (destination_present && !owner) return fail("err:catalog_unowned_conflict");
    // An owned copy must be as it was installed. One whose folder the user deleted is reinstalled:
    // there is nothing of theirs to keep.
    if (owner && destination_present) {
        std::error_code error;
        bool unchanged = fs::is_directory(fs::symlink_status(paths.destination, error));
        if (unchanged) {
            const auto files = recorded_files(state, owner->id);
            if (!files) return std::unexpected(files.error());
            unchanged = TRY(catalog::check_unmodified(*files, paths.destination));
        }
        if (!unchanged) return fail("err:catalog_installation_modified");
    }
    const auto installation_id =
        owner ? owner->id
              : "install-" + sha256_hex(fmt::format("{}:{}:{}", project.id, input.provider, input.slug));

    TRY_VOID(on_registry<void>(state, [&](sqlite3* db) -> Result<void> {
        auto insert = TRY(sqlite::Statement::prepare(
            db, "INSERT INTO catalog_operations(id,project_id,provider,state,staging_path,backup_path,destination_path,"
                "created_at,updated_at) VALUES(?1,?2,?3,'staged',?4,?5,?6,?7,?7)"));
        insert.bind(1, operation)
            .bind(2, project.id)
            .bind(3, input.provider)
            .bind(4, paths.staging.string())
            .bind(5, paths.backup.string())
            .bind(6, paths.destination.string())
            .bind(7, catalog::now_ms());
        return insert.run();
    }));
    cleanup.armed = false;

    Rollback rollback(state, paths, operation, skill);
    const auto stopped = [] { return fail(std::string(stopped_text)); };

    if (destination_present) {
        const auto backup_step = at(Step::backup);
        if (backup_step == StepOutcome::stop) return stopped();
        std::error_code error;
        if (backup_step == StepOutcome::fail
            || !make_parents_inside(paths.root, work_relative("backups", operation, skill)))
            error = std::make_error_code(std::errc::io_error);
        else fs::rename(paths.destination, paths.backup, error);
        if (error) {
            rollback.before_move();
            return fail("err:catalog_backup");
        }
        rollback.backed_up();
        const auto record_step = at(Step::backup_record);
        if (record_step == StepOutcome::stop) return stopped();
        // Only informative: the recovery looks at the folders themselves.
        if (record_step == StepOutcome::proceed) (void)record_state(state, operation, "backed_up");
    }

    const auto move_step = at(Step::move_into_place);
    if (move_step == StepOutcome::stop) return stopped();
    {
        std::error_code error;
        if (move_step == StepOutcome::fail || !make_parents_inside(paths.root, paths.relative_destination))
            error = std::make_error_code(std::errc::io_error);
        else fs::rename(paths.staging, paths.destination, error);
        if (error) {
            rollback.before_move();
            return fail("err:catalog_install");
        }
    }

    const auto permissions_step = at(Step::permissions);
    if (permissions_step == StepOutcome::stop) return stopped();
    if (permissions_step == StepOutcome::fail
        || !make_executable(catalog_project, paths.destination, paths.relative_destination, manifest.files)) {
        rollback.files_after_move();
        return fail("err:catalog_permissions");
    }

    const auto installed_step = at(Step::installed_record);
    if (installed_step == StepOutcome::stop) return stopped();
    if (installed_step == StepOutcome::fail || !record_state(state, operation, "installed")) {
        rollback.files_after_move();
        return fail("err:catalog_db");
    }

    const auto transaction_step = at(Step::transaction);
    const auto commit_step = at(Step::commit);
    if (transaction_step == StepOutcome::stop || commit_step == StepOutcome::stop) return stopped();
    // A failed transaction puts the files back too: the rows still describe the previous copy,
    // and so must the project.
    if (!commit_installation(state, transaction_step, commit_step, input, release.envelope, project.id,
                             installation_id, operation, paths)) {
        rollback.files_after_move();
        return fail("err:catalog_db");
    }

    std::error_code ignored;
    fs::remove_all(paths.backup_group, ignored);
    fs::remove_all(paths.staging_group, ignored);

    // The outbox may refuse the type; the install stands either way.
    state.usage_db.with([&](sqlite::Database& db) {
        if (db)
            (void)usage::telemetry::enqueue_event(
                db.get(), "catalog_agent_installed",
                Json{{"agent", input.slug}, {"version", input.version}, {"provider", input.provider}});
    });

    return Json{{"installation", installation_status(true, false, input.version, input.provider, skill,
                                                     paths.destination.string())},
                {"recipe", release.envelope.recipe},
                {"recipeDigest", manifest.recipe_sha256}};
}

} // namespace tbk::catalog_install
