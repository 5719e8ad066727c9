#include "shell/wsl_commands.hpp"

#include "platform/wsl.hpp"
#include "shell/commands.hpp"

namespace tbk::commands {

namespace {

Result<Json> wsl_list_distros(AppState&, const Args&)
{
    return Json(TRY(wsl::list_distros()));
}

Result<Json> wsl_to_linux(AppState&, const Args& args)
{
    auto distro = TRY(args.required<std::string>("distro"));
    auto windows_path = TRY(args.required<std::string>("winPath"));
    return Json(TRY(wsl::wslpath_to_linux(distro, windows_path)));
}

Result<Json> wsl_to_unc(AppState&, const Args& args)
{
    auto distro = TRY(args.required<std::string>("distro"));
    auto linux_path = TRY(args.required<std::string>("linuxPath"));
    return Json(TRY(wsl::wslpath_to_windows(distro, linux_path)));
}

} // namespace

void register_wsl_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"wsl_list_distros", Kind::Blocking, wsl_list_distros});
    dispatcher.add({"wsl_to_linux", Kind::Blocking, wsl_to_linux});
    dispatcher.add({"wsl_to_unc", Kind::Blocking, wsl_to_unc});
}

} // namespace tbk::commands
