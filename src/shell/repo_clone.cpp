#include "shell/repo_clone.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/commands.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace tbk::commands {

namespace {

Result<Json> clone_repo_command(AppState&, const Args& args)
{
    auto url = TRY(args.required<std::string>("url"));
    auto dest_parent = TRY(args.required<std::string>("destParent"));
    return Json(TRY(clone_repo(url, dest_parent)));
}

} // namespace

std::optional<std::string> clone_folder_name(std::string_view url)
{
    auto name = trim_white_space(url);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    while (name.ends_with(".git")) name.remove_suffix(4);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string clone_destination(std::string_view parent, std::string_view name)
{
    std::string destination(parent);
    if (!destination.ends_with('/')) destination += '/';
    destination += name;
    return destination;
}

Result<std::string> clone_repo(std::string_view url, std::string_view dest_parent)
{
    const auto name = clone_folder_name(url);
    if (!name) return fail("errors.repoUrlInvalid");
    auto destination = clone_destination(dest_parent, *name);
    std::error_code error;
    // Anything at all is refused: a file, a folder, a link to either (followed).
    if (std::filesystem::exists(destination, error) || error)
        return fail(fmt::format("errors.folderExists|{}", destination));

    ProcessSpec spec;
    // "--" makes git read the address as an address even when it begins with "-".
    spec.argv = {"git", "clone", "--", std::string(trim_white_space(url)), destination};
    // No credential prompt: with its input closed and no terminal, git fails instead of waiting.
    spec.environment_overrides["GIT_TERMINAL_PROMPT"] = "0";
    const auto output = run_process(spec);
    if (!output) {
        const auto& start_error = output.error();
        return fail(fmt::format("errors.gitNotFound|{}", start_error.kind == ErrorKind::ProgramNotFound
                                                             ? std::string("program not found")
                                                             : start_error.text));
    }
    if (output->exit_code != 0) return fail(std::string(trim_white_space(sanitised_utf8(output->standard_error))));
    return destination;
}

void register_clone_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"clone_repo", Kind::Blocking, clone_repo_command});
}

} // namespace tbk::commands
