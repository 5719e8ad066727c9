#include "shell/terminal_commands.hpp"

#include "core/target.hpp"
#include "platform/winpath.hpp"
#include "shell/agent_launch.hpp"
#include "shell/commands.hpp"
#include "shell/project_memory_commands.hpp"
#include "shell/state.hpp"
#include "shell/terminal_host.hpp"
#include "terminals/provider_spec.hpp"

#include <cstdio>

namespace tbk {

void TerminalHost::emit(std::string_view name, Json payload)
{
    m_state.events.emit(name, std::move(payload));
}

std::filesystem::path TerminalHost::data_root() const
{
    return m_state.data_root;
}

bool TerminalHost::kill_switch() const
{
    return m_state.settings.with([](const settings::AppSettings& settings) { return settings.mc.kill_switch; });
}

bool TerminalHost::auto_distill_on_close() const
{
    // Settings left half changed by a failed writer say nothing reliable: no capture then.
    return m_state.settings
        .try_with([](const settings::AppSettings& settings) { return settings.memory.autoDistillOnClose; })
        .value_or(false);
}

void TerminalHost::start_memory_capture(const terminals::MemoryCapture& capture)
{
    // Nobody waits for this run: its facts file stays in the project until the user collects it.
    (void)commands::start_distillation(m_state, capture.session_uuid, capture.project, capture.provider);
}

} // namespace tbk

namespace tbk::commands {

namespace {

Result<Json> shell_start(AppState& state, const Args& args)
{
    auto id = TRY(args.required<std::string>("id"));
    auto project = TRY(args.required<std::string>("cwd"));
    auto target = TRY(args.optional<Target>("target"));
    auto columns = TRY(args.required<std::uint16_t>("cols"));
    auto rows = TRY(args.required<std::uint16_t>("rows"));
    static const Target local_target{};
    const Target& where = target ? *target : local_target;
    // A shell inside WSL gets the distribution's own PATH; only a local one gets the refreshed one.
    std::optional<std::string> path;
    if (std::holds_alternative<LocalTarget>(where)) path = winpath::refreshed_path();
    const auto command = terminals::shell_command(where, project, terminals::login_shell(), path);
    TRY(state.terminals.start_shell(id, command, {rows, columns}));
    return Json(nullptr);
}

Result<Json> pty_start(AppState& state, const Args& args)
{
    pty::AgentLaunch launch;
    launch.id = TRY(args.required<std::string>("id"));
    launch.project = TRY(args.required<std::string>("cwd"));
    launch.provider = TRY(args.required<std::string>("provider"));
    launch.session_uuid = TRY(args.optional<std::string>("sessionUuid"));
    launch.resume = TRY(args.required<bool>("resume"));
    launch.target = TRY(args.optional<Target>("target"));
    launch.columns = TRY(args.required<std::uint16_t>("cols"));
    launch.rows = TRY(args.required<std::uint16_t>("rows"));
    launch.overrides = TRY(args.optional<Json>("settingsOverride"));
    TRY_VOID(pty::spawn_agent_session(state, launch));
    return Json(nullptr);
}

Result<Json> pty_write(AppState& state, const Args& args)
{
    auto id = TRY(args.required<std::string>("id"));
    auto data = TRY(args.required<std::string>("data"));
    TRY_VOID(state.terminals.write_session(id, data));
    return Json(nullptr);
}

Result<Json> pty_resize(AppState& state, const Args& args)
{
    auto id = TRY(args.required<std::string>("id"));
    auto columns = TRY(args.required<std::uint16_t>("cols"));
    auto rows = TRY(args.required<std::uint16_t>("rows"));
    TRY_VOID(state.terminals.resize(id, {rows, columns}));
    return Json(nullptr);
}

Result<Json> pty_kill(AppState& state, const Args& args)
{
    auto id = TRY(args.required<std::string>("id"));
    state.terminals.kill_session(id);
    return Json(nullptr);
}

Result<Json> pty_kill_all(AppState& state, const Args&)
{
    const auto count = state.terminals.kill_all();
    if (count > 0) std::fprintf(stderr, "[pty] reset au boot : %zu session(s) PTY orpheline(s) tuée(s)\n", count);
    return Json(nullptr);
}

Result<Json> pty_queue_prompt(AppState& state, const Args& args)
{
    auto id = TRY(args.required<std::string>("id"));
    auto text = TRY(args.required<std::string>("text"));
    auto submit = TRY(args.required<bool>("submit"));
    state.terminals.queue_prompt(id, text, submit);
    return Json(nullptr);
}

Result<Json> provider_specs(AppState&, const Args&)
{
    Json specs = Json::array();
    for (const auto& spec : provider_spec::all_specs()) specs.push_back(provider_spec::encode(spec));
    return specs;
}

} // namespace

void register_terminal_commands(Dispatcher& dispatcher)
{
    dispatcher.add({"shell_start", Kind::Sync, shell_start});
    dispatcher.add({"pty_start", Kind::Sync, pty_start});
    dispatcher.add({"pty_write", Kind::Sync, pty_write});
    dispatcher.add({"pty_resize", Kind::Sync, pty_resize});
    dispatcher.add({"pty_kill", Kind::Sync, pty_kill});
    dispatcher.add({"pty_kill_all", Kind::Sync, pty_kill_all});
    dispatcher.add({"pty_queue_prompt", Kind::Sync, pty_queue_prompt});
    dispatcher.add({"provider_specs", Kind::Sync, provider_specs});
}

} // namespace tbk::commands
