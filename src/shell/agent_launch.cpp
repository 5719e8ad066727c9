#include "shell/agent_launch.hpp"

#include "core/clock.hpp"
#include "core/workspace.hpp"
#include "extensions/mcp_wiring.hpp"
#include "memory/inject.hpp"
#include "memory/mcp_entries.hpp"
#include "memory/project_memory.hpp"
#include "memory/project_store.hpp"
#include "platform/folders.hpp"
#include "platform/host_paths.hpp"
#include "platform/winpath.hpp"
#include "shell/state.hpp"
#include "terminals/agent_command.hpp"
#include "terminals/provider_spec.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tbk::pty {

std::string refreshed_path()
{
    if (auto refreshed = winpath::refreshed_path()) return std::move(*refreshed);
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

namespace {

std::uint64_t now_seconds()
{
    const auto milliseconds = now_ms();
    return milliseconds > 0 ? static_cast<std::uint64_t>(milliseconds) / 1000 : 0;
}

/// Lays every member of `overrides` over `values` (null becomes an object), replacing members
/// of the same key.
void lay_over(Json& values, const Json& overrides)
{
    if (!overrides.is_object() || overrides.empty()) return;
    if (!values.is_object()) values = Json::object();
    for (const auto& [key, value] : overrides.items()) values[key] = value;
}

/// Counts the launch in the provider's quota window and saves the quota file, whatever the
/// routing settings say.
void count_launch(AppState& state, const std::string& provider)
{
    const auto quota_settings = state.settings.with([](const settings::AppSettings& settings) { return settings.routing.quota; });
    const auto saved = state.quota.with([&](routing::QuotaStore& store) {
        auto& entry = routing::quota_window_entry(store, provider, quota_settings, now_seconds());
        if (entry.launches < std::numeric_limits<std::uint32_t>::max()) ++entry.launches;
        return routing::save_quota_store(store, state.data_root);
    });
    if (!saved) std::fprintf(stderr, "routing: persistance du quota ignorée (%s)\n", saved.error().text.c_str());
}

/// What wiring needs of one launch. The memory servers' files are written only when wiring asks
/// for them (the memory wiring on, a provider that takes them).
mcp_wiring::WireRequest wire_request(AppState& state, const AgentLaunch& launch, const ProjectRef& project,
                                     const settings::MemorySettings& memory)
{
    mcp_wiring::WireRequest request;
    request.data_root = state.data_root;
    request.provider = launch.provider;
    request.launch_id = launch.id;
    request.project_id = project_memory::project_id(project);
    // A WSL project's folder is reached through the distribution's share.
    if (auto folder = platform::native_path(workspace::host_path(project.target, project.path))) request.project_folder = std::move(*folder);
    request.memory_servers = memory.wireMcpEnabled;
    request.write_memory_files = [&state, project] {
        // This build has no separate resource folder: the server program sits beside this one.
        const auto program_folder = platform::program_folder();
        std::vector<std::string> files;
        if (auto file = memory::mcp::write_server_config(state.data_root, std::nullopt, program_folder)) files.push_back(std::move(*file));
        if (auto file = project_memory::mcp_server_entry(state.data_root, std::nullopt, project, program_folder))
            files.push_back(std::move(*file));
        return files;
    };
    return request;
}

/// Steps after the screen model and the terminal: the bookkeeping, then the command.
Result<platform::PtyCommand> prepare_launch(AppState& state, const AgentLaunch& launch, terminals::AgentSessionSpec& spec)
{
    const auto& provider = launch.provider;
    Json values = state.settings.with([&](const settings::AppSettings& settings) {
        const auto found = settings.providers.find(provider);
        return found == settings.providers.end() ? Json(nullptr) : found->second;
    });

    std::optional<routing::RoutingDecision> decision;
    const auto routing_settings = state.settings.with([](const settings::AppSettings& settings) { return settings.routing; });
    if (routing_settings.enabled) {
        decision = state.quota.with([&](const routing::QuotaStore& store) {
            return routing::decide(routing_settings, values.is_null() ? nullptr : &values, store, provider,
                                   launch.initial_prompt, std::nullopt, false, now_seconds());
        });
    }
    count_launch(state, provider);
    if (decision) {
        // The launch starts the provider it was asked for. After a quota reroute the overrides
        // name the other provider's model and effort, which this one may not even know: they
        // stay in the stored decision and are not applied.
        if (decision->provider == provider) lay_over(values, decision->overrides);
        state.routing_decisions.with([&](auto& decisions) { decisions.insert_or_assign(launch.id, routing::encode(*decision)); });
        std::fprintf(stderr, "routing[%s] %s → %s\n", launch.id.c_str(), provider.c_str(), decision->reason.c_str());
    }
    if (launch.overrides) lay_over(values, *launch.overrides);

    const Target target = launch.target.value_or(Target{LocalTarget{}});
    const bool local = std::holds_alternative<LocalTarget>(target);
    const ProjectRef project{launch.project, target};
    const auto memory = state.settings.with([](const settings::AppSettings& settings) { return settings.memory; });
    auto wired = mcp_wiring::wire_agent(wire_request(state, launch, project, memory), state.project_registry, *state.secrets, values);
    spec.launch_files = std::move(wired.launch_files);
    const bool obsidian = wired.obsidian;

    const auto instruction_file = memory::inject::instruction_file_path(provider, launch.project);
    if (local) {
        // A poisoned memory store leaves the instruction file as it is; the agent still starts.
        if (auto store = memory::lock_store(state.memory_db); !store) {
            std::fputs("lorecask Voie B: verrou mémoire indisponible\n", stderr);
        } else {
            const auto injected = [&]() -> Result<void> {
                if (!memory.injectFileEnabled) return memory::inject::remove_block(instruction_file);
                if (!store->db()) return {};
                return memory::inject::inject_for_provider(store->db(), provider, launch.project, memory.injectTopK);
            }();
            if (!injected) std::fprintf(stderr, "lorecask Voie B: injection ignorée (%s)\n", injected.error().text.c_str());
        }
    }
    // The project block is refreshed for WSL projects too, through the distribution's share.
    const auto written = memory.injectFileEnabled
        ? project_memory::inject_project_block(state.data_root, state.project_registry, project, provider,
                                               memory.injectTopK, obsidian)
        : project_memory::remove_project_block(project, provider);
    if (!written) std::fprintf(stderr, "project-memory: injection ignorée (%s)\n", written.error().text.c_str());

    AgentCommandInput input;
    input.words = TRY(scheduler::agent_launch_argv(provider, launch.session_uuid, launch.resume));
    if (!values.is_null()) provider_spec::build_option_args(provider, values, input.words, input.option_environment);
    if (launch.initial_prompt) {
        const auto words = initial_prompt_words(provider, *launch.initial_prompt);
        input.words.insert(input.words.end(), words.begin(), words.end());
    }
    input.project = launch.project;
    input.target = target;
    if (local) {
        input.path_value = refreshed_path();
        // The program the availability probe found is the one started, even outside PATH
        // (agy's own install folder).
        input.program_file = winpath::find_program(input.words.front());
    }
    return agent_command(input);
}

} // namespace

Result<void> spawn_agent_session(AppState& state, const AgentLaunch& launch)
{
    if (state.terminals.has_session(launch.id)) return {};
    // Checked before anything changes, so that an unknown provider leaves no trace.
    TRY(scheduler::agent_program(launch.provider));

    terminals::AgentSessionSpec spec;
    spec.id = launch.id;
    spec.provider = launch.provider;
    spec.project = launch.project;
    spec.session_uuid = launch.session_uuid;
    spec.local = !launch.target || std::holds_alternative<LocalTarget>(*launch.target);
    spec.size = {launch.rows, launch.columns};
    TRY(state.terminals.launch_agent(std::move(spec), [&](terminals::AgentSessionSpec& prepared) {
        return prepare_launch(state, launch, prepared);
    }));
    return {};
}

} // namespace tbk::pty
