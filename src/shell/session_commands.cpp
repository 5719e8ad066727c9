#include "shell/session_commands.hpp"

#include "platform/winpath.hpp"
#include "platform/wsl.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "terminals/antigravity.hpp"
#include "terminals/conversations.hpp"
#include "terminals/saved_tabs.hpp"
#include "terminals/tool_probe.hpp"

namespace tbk::commands {

namespace {

/// Runs the background work of a command that never fails for file, process or WSL reasons:
/// when the work itself breaks down, the page gets `fallback`, the answer that lets it go on.
template <class Work>
Json answer_or(Json fallback, Work&& work)
{
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return fallback;
    }
}

Result<Json> save_sessions(AppState& state, const Args& args)
{
    auto cwd = TRY(args.required<std::string>("cwd"));
    // A malformed tab entry fails here, before anything is written.
    auto sessions = TRY(args.required<std::vector<session::SessionInfo>>("sessions"));
    TRY_VOID(session::save_sessions(state.data_root, cwd, sessions));
    return Json(nullptr);
}

Result<Json> list_sessions(AppState& state, const Args& args)
{
    auto cwd = TRY(args.required<std::string>("cwd"));
    return encode(session::list_sessions(state.data_root, cwd));
}

Result<Json> list_past_conversations(AppState&, const Args& args)
{
    auto cwd = TRY(args.required<std::string>("cwd"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    return answer_or(Json::array(), [&] { return encode(session::list_past_conversations(target, cwd)); });
}

Result<Json> claude_session_exists(AppState&, const Args& args)
{
    auto cwd = TRY(args.required<std::string>("cwd"));
    auto uuid = TRY(args.required<std::string>("uuid"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    return answer_or(Json(true), [&] { return Json(session::claude_session_exists(target, cwd, uuid)); });
}

Result<Json> antigravity_auth_status(AppState&, const Args&)
{
    return answer_or(encode(antigravity::AuthStatus{}), [] { return encode(antigravity::auth_status()); });
}

/// Programs on this machine's refreshed PATH; inside a distribution, through its login shell.
tools::ProgramLookup program_lookup()
{
    return {
        .on_host = [](std::string_view program) { return winpath::executable_on_path(program); },
        .in_distro = [](const std::string& distro, std::string_view program) { return wsl::has_command(distro, program); },
    };
}

Result<Json> provider_available(AppState&, const Args& args)
{
    auto provider = TRY(args.required<std::string>("provider"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    return answer_or(Json(false), [&] { return Json(tools::provider_available(provider, target, program_lookup())); });
}

Result<Json> probe_tools(AppState&, const Args& args)
{
    auto names = TRY(args.required<std::vector<std::string>>("tools"));
    auto target = TRY(args.optional<Target>("target")).value_or(Target{});
    return answer_or(Json(std::vector<bool>(names.size(), false)),
                     [&] { return Json(tools::probe_tools(names, target, program_lookup())); });
}

} // namespace

void register_session_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"save_sessions", Kind::Sync, save_sessions});
    dispatcher.add({"list_sessions", Kind::Sync, list_sessions});
    dispatcher.add({"list_past_conversations", Kind::Blocking, list_past_conversations});
    dispatcher.add({"claude_session_exists", Kind::Blocking, claude_session_exists});
    dispatcher.add({"antigravity_auth_status", Kind::Blocking, antigravity_auth_status});
    dispatcher.add({"provider_available", Kind::Blocking, provider_available});
    dispatcher.add({"probe_tools", Kind::Blocking, probe_tools});
}

} // namespace tbk::commands
