#include "shell/heartbeat_commands.hpp"

#include "heartbeat/turns.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

Result<Json> hb_default_template(AppState&, const Args& args)
{
    const auto locale = TRY(args.optional<std::string>("locale"));
    return Json(std::string(heartbeat::checklist_template(locale.value_or("en"))));
}

} // namespace

void register_heartbeat_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"hb_default_template", Kind::Sync, hb_default_template});
}

} // namespace tbk::commands
