#include "shell/catalog_commands.hpp"

#include "extensions/agent_catalog.hpp"
#include "extensions/catalog_archive.hpp"
#include "extensions/catalog_installs.hpp"
#include "memory/project_memory.hpp"
#include "shell/catalog_install.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "usage/telemetry.hpp"

#include <system_error>

namespace tbk::commands {

namespace {

namespace catalog = agent_catalog;

Result<Json> catalog_list(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<catalog::CatalogListInput>("input"));
    const auto page = TRY(catalog::fetch_cached<catalog::CatalogPage>(state.data_root, catalog::list_path(input)));
    return catalog::encode(page);
}

Result<Json> catalog_get(AppState& state, const Args& args)
{
    const auto slug = TRY(args.required<std::string>("slug"));
    const auto locale = TRY(args.required<std::string>("locale"));
    const auto path = TRY(catalog::detail_path(slug, locale));
    const auto detail = TRY(catalog::fetch_cached<catalog::CatalogDetail>(state.data_root, path));
    return catalog::encode(detail);
}

constexpr std::string_view db_error = "err:catalog_db";

/// Runs `action` on the projects.db connection under its lock; a poisoned lock or a registry
/// that start-up did not open is "err:catalog_db".
template <class Action>
auto with_catalog_db(AppState& state, Action&& action) -> decltype(action(std::declval<sqlite3*>()))
{
    using Answer = decltype(action(std::declval<sqlite3*>()));
    auto answer = state.project_registry.try_with([&](sqlite::Database& db) -> Answer {
        if (!db) return fail(std::string(db_error));
        return action(db.get());
    });
    if (!answer) return fail(std::string(db_error));
    return std::move(*answer);
}

struct InstalledSkillArgs {
    ProjectRef project;
    std::string slug;
    std::string provider;
};

Result<InstalledSkillArgs> read_installed_skill_args(const Args& args)
{
    InstalledSkillArgs read{TRY(args.required<ProjectRef>("project")), TRY(args.required<std::string>("slug")),
                            TRY(args.required<std::string>("provider"))};
    if (!catalog::is_valid_slug(read.slug) || !catalog::is_install_provider(read.provider))
        return fail("err:catalog_identity");
    return read;
}

catalog::ProjectRef catalog_project(const ProjectRef& project)
{
    return {project.path, project.target};
}

using catalog_install::installation_status;

/// Whether the installed copy at `folder` differs from its recorded files. The rows are read
/// under the projects.db lock; the files are hashed without it.
Result<bool> is_modified(AppState& state, const std::string& installation_id, const std::filesystem::path& folder)
{
    const auto files = TRY(with_catalog_db(state, [&](sqlite3* db) -> Result<std::vector<catalog::RecordedFile>> {
        auto read = catalog::read_installation_files(db, installation_id);
        if (!read) return fail(std::string(db_error));
        return read;
    }));
    return !TRY(catalog::check_unmodified(files, folder));
}

bool is_real_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::symlink_status(folder, error));
}

Result<Json> catalog_installation_status(AppState& state, const Args& args)
{
    const auto request = TRY(read_installed_skill_args(args));
    const auto project_id = project_memory::project_id(request.project);
    const std::lock_guard serial(state.catalog_lock);
    const auto row = TRY(with_catalog_db(state, [&](sqlite3* db) -> Result<std::optional<catalog::InstallationRow>> {
        auto found = catalog::find_installation(db, project_id, request.provider, request.slug);
        if (!found) return fail(std::string(db_error));
        return found;
    }));
    if (!row) return installation_status(false, false, std::nullopt, request.provider, request.slug, std::nullopt);

    const auto root = TRY(catalog::project_root(catalog_project(request.project)));
    const auto folder = catalog::inside_project(root, row->relative_path);
    // A folder that is gone (or that a link would take elsewhere) is not the installed copy.
    bool modified = true;
    if (folder && is_real_folder(*folder)) modified = TRY(is_modified(state, row->id, *folder));
    const auto shown = folder ? *folder : root / row->relative_path;
    return installation_status(true, modified, row->version, request.provider, request.slug, shown.string());
}

Result<void> forget_installation(AppState& state, const std::string& installation_id)
{
    return with_catalog_db(state, [&](sqlite3* db) -> Result<void> {
        if (!sqlite::exec(db, "BEGIN")) return fail(std::string(db_error));
        auto statement = sqlite::Statement::prepare(db, "DELETE FROM catalog_installations WHERE id=?1");
        const bool deleted = statement && statement->bind(1, installation_id).run().has_value();
        if (!deleted || !sqlite::exec(db, "COMMIT")) {
            (void)sqlite::exec(db, "ROLLBACK");
            return fail(std::string(db_error));
        }
        return {};
    });
}

/// The outbox may refuse the type; the uninstall stands either way.
void offer_uninstalled(AppState& state, const InstalledSkillArgs& request)
{
    state.usage_db.with([&](sqlite::Database& db) {
        if (db)
            (void)usage::telemetry::enqueue_event(
                db.get(), "catalog_agent_uninstalled",
                Json{{"agent", request.slug}, {"version", nullptr}, {"provider", request.provider}});
    });
}

Result<Json> catalog_uninstall(AppState& state, const Args& args)
{
    namespace fs = std::filesystem;
    const auto request = TRY(read_installed_skill_args(args));
    const auto root = TRY(catalog::project_root(catalog_project(request.project)));
    const auto project_id = project_memory::project_id(request.project);
    const std::lock_guard serial(state.catalog_lock);
    const auto row = TRY(with_catalog_db(state, [&](sqlite3* db) -> Result<catalog::InstallationRow> {
        auto found = catalog::find_installation(db, project_id, request.provider, request.slug);
        if (!found || !*found) return fail("err:catalog_not_installed");
        return std::move(**found);
    }));
    TRY(catalog::check_archive_path(row.relative_path));
    const auto folder = catalog::inside_project(root, row.relative_path);
    if (!folder) return fail("err:catalog_installation_modified");

    std::error_code error;
    // A skill whose folder the user deleted is only forgotten: there is nothing to put in the
    // trash, and keeping its rows would leave it installed for ever.
    if (!fs::exists(fs::symlink_status(*folder, error))) {
        TRY_VOID(forget_installation(state, row.id));
        offer_uninstalled(state, request);
        return Json(folder->string());
    }
    if (!is_real_folder(*folder) || TRY(is_modified(state, row.id, *folder)))
        return fail("err:catalog_installation_modified");

    const auto trash_name = fmt::format("{}-{}-{}", catalog::now_ms(), request.provider, request.slug);
    const auto trash = catalog::inside_project(root, fs::path(".tbk") / "catalog" / "trash" / trash_name);
    if (!trash) return fail("err:catalog_uninstall");
    fs::create_directories(trash->parent_path(), error);
    // Checked again once the folders exist: none of them may lead out of the project.
    if (error || !catalog::inside_project(root, fs::path(".tbk") / "catalog" / "trash" / trash_name))
        return fail("err:catalog_uninstall");
    fs::rename(*folder, *trash, error);
    if (error) return fail("err:catalog_uninstall");

    if (auto forgotten = forget_installation(state, row.id); !forgotten) {
        fs::rename(*trash, *folder, error);
        return std::unexpected(forgotten.error());
    }
    offer_uninstalled(state, request);
    return Json(trash->string());
}

Result<Json> install_command(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<catalog_install::InstallInput>("input"));
    return catalog_install::install(state, input);
}

} // namespace

void register_catalog_commands(Dispatcher& dispatcher)
{
    // Both wait on the backend for up to its time limit before the cache answers: the blocking
    // pool keeps that wait off the async pool's few threads.
    dispatcher.add({"catalog_list", Kind::Blocking, catalog_list});
    dispatcher.add({"catalog_get", Kind::Blocking, catalog_get});
    // They read and hash a whole skill folder: kept off the main loop.
    dispatcher.add({"catalog_installation_status", Kind::Blocking, catalog_installation_status});
    dispatcher.add({"catalog_uninstall", Kind::Blocking, catalog_uninstall});
    // Two downloads, then file moves and wsl.exe calls.
    dispatcher.add({"catalog_install", Kind::Blocking, install_command});
}

} // namespace tbk::commands
