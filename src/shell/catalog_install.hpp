// The install of one signed skill release of the catalog into a project, for one installation
// flavour ("claude": .claude/skills/<skill>, "codex": .agents/skills/<skill>). The release is
// downloaded, verified and extracted into the project's staging folder; then, with the
// installs, status checks and uninstalls of the program serialised by the catalog lock, an
// owned and unchanged previous copy is moved into a backup folder, the new copy moved into
// place, its executable files marked, and the installation recorded. Every step from the first
// move on is journalled in catalog_operations, so that a failure, or a stop, leaves either the
// previous or the new copy and the journal says which: the install puts the previous copy back
// itself and marks its row rolled_back; a stop is rolled back by the start-up recovery.
// Depends on core, platform (the WSL runner), extensions (catalog) and memory (the registry).
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"
#include "extensions/agent_catalog.hpp"
#include "extensions/catalog_release.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk {
struct AppState;
}

namespace tbk::catalog_install {

/// The page's request: all four keys are required, other keys are ignored.
struct InstallInput {
    ProjectRef project;
    std::string provider;
    std::string slug;
    std::string version;
};
Result<void> decode(const Json& value, InstallInput& out);

/// An installation as the page sees it, keys in the page's order: installed, modified, version,
/// provider, skillName, path.
Json installation_status(bool installed, bool modified, const std::optional<std::string>& version,
                         const std::string& provider, const std::string& skill_name,
                         const std::optional<std::string>& path);

/// The points of an install from the backup on, where a test may make the step fail, or stop the
/// install there as a crash would.
enum class Step {
    backup,           ///< moving the previous copy into the backup folder
    backup_record,    ///< recording "backed_up"
    move_into_place,  ///< moving the new copy to the destination
    permissions,      ///< marking executable files
    installed_record, ///< recording "installed"
    transaction,      ///< the statements that record the installation
    commit,           ///< their commit
};

enum class StepOutcome {
    proceed, ///< the step runs
    fail,    ///< the step fails as if its operation had failed
    stop,    ///< the install ends at once, leaving everything as it is (a crash)
};

/// Asked before each step; an empty hook lets every step run.
using StepHook = std::function<StepOutcome(Step)>;

/// The error text of an install that a hook stopped.
inline constexpr std::string_view stopped_text = "err:catalog_stopped";

/// Marks the files of `files` that the manifest calls executable as executable for their owner,
/// under `destination` (the skill folder at `relative_destination` in the project). Local
/// projects: the file mode. WSL projects: chmod u+x inside the distribution through wsl.exe, one
/// call per file in manifest order, with the Linux path. The first failure (or a call that
/// cannot run, runs out of time or exits with another status than 0) is
/// "err:catalog_permissions"; later files are not tried. Thread: any; runs wsl.exe.
Result<void> make_executable(const agent_catalog::ProjectRef& project, const std::filesystem::path& destination,
                             std::string_view relative_destination,
                             const std::vector<agent_catalog::ManifestFile>& files);

/// Installs release `version` of `slug` into the project for `provider` and answers the page's
/// result {installation, recipe, recipeDigest}, or one error text: the "err:catalog_*" codes of
/// the download, verification, extraction and install steps, or the registry's own text when the
/// project cannot be registered. Releases are verified against the state's trust keys. The
/// projects.db lock is held for single statements and the final transaction only, never across
/// the wsl.exe calls or the hashing of a folder. Thread: any; blocks on the network.
Result<Json> install(AppState& state, const InstallInput& input, const StepHook& hook = {});

} // namespace tbk::catalog_install
