#include "shell/settings_commands.hpp"

#include "shell/commands.hpp"
#include "shell/settings.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

Result<Json> get_settings(AppState& state, const Args&)
{
    return settings::encode(state.settings.copy());
}

Result<Json> save_settings(AppState& state, const Args& args)
{
    // Members the page left out take their defaults, not their current values: it sends the whole settings.
    auto decoded = TRY(args.required<settings::AppSettings>("settings"));
    if (auto bounded = settings::check_bounds(decoded); !bounded)
        return fail(args.invalid_text("settings", bounded.error().text));
    // The file first: when it cannot be written, the settings in memory stay as they were.
    TRY_VOID(settings::write_settings_file(state.data_root, decoded));
    state.settings.replace(std::move(decoded));
    return Json(nullptr);
}

Result<Json> app_version(AppState&, const Args&)
{
    return Json(TBK_VERSION);
}

} // namespace

void register_settings_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"get_settings", Kind::Sync, get_settings});
    dispatcher.add({"save_settings", Kind::Sync, save_settings});
    dispatcher.add({"app_version", Kind::Sync, app_version});
}

} // namespace tbk::commands
