#include "shell/audit_commands.hpp"

#include "mission/audit.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

Result<Json> mc_list_audit(AppState& state, const Args& args)
{
    const auto filter = TRY(args.required<mc::AuditFilter>("filter"));
    return encode(mc::list_audit(state.data_root, filter));
}

} // namespace

void register_audit_commands(Dispatcher& dispatcher)
{
    // It reads the log file: off the main loop.
    dispatcher.add({"mc_list_audit", Kind::Blocking, mc_list_audit});
}

} // namespace tbk::commands
