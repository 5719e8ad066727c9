#include "shell/project_memory_commands.hpp"

#include "heartbeat/turns.hpp"
#include "memory/distill.hpp"
#include "memory/project_analysis.hpp"
#include "memory/project_facts.hpp"
#include "memory/project_ingest.hpp"
#include "memory/project_store.hpp"
#include "shell/agent_launch.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <cstdint>

namespace tbk::commands {

namespace {

template <class T>
Json encode_list(const std::vector<T>& items)
{
    Json array = Json::array();
    for (const auto& item : items) array.push_back(project_memory::encode(item));
    return array;
}

Result<Json> project_memory_ensure(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    return project_memory::encode(TRY(project_memory::ensure_store(state.data_root, state.project_registry, project)));
}

Result<Json> project_memory_list_projects(AppState& state, const Args&)
{
    return encode_list(TRY(project_memory::list_projects(state.project_registry)));
}

Result<Json> project_memory_status(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    return project_memory::encode(TRY(project_memory::store_status(state.data_root, state.project_registry, project)));
}

Result<Json> project_memory_list_facts(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto status = TRY(args.optional<std::string>("status"));
    const auto limit = TRY(args.optional<std::uint64_t>("limit"));
    return encode_list(TRY(project_memory::list_facts(state.data_root, state.project_registry, project, status, limit)));
}

Result<Json> project_memory_search(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto query = TRY(args.required<std::string>("query"));
    const auto top_k = TRY(args.optional<std::uint64_t>("topK"));
    return encode_list(TRY(project_memory::search_facts(state.data_root, state.project_registry, project, query, top_k)));
}

Result<Json> project_memory_create_fact(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectFactInput>("input"));
    return Json(TRY(project_memory::create_fact(state.data_root, state.project_registry, input)));
}

Result<Json> project_memory_set_fact_status(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectFactStatusInput>("input"));
    return Json(TRY(project_memory::set_fact_status(state.data_root, state.project_registry, input)));
}

Result<Json> project_memory_create_link(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectLinkInput>("input"));
    return Json(TRY(project_memory::create_link(state.data_root, state.project_registry, input)));
}

Result<Json> project_memory_set_link_status(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectLinkStatusInput>("input"));
    return Json(TRY(project_memory::set_link_status(state.data_root, state.project_registry, input)));
}

Result<Json> project_memory_list_links(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    const auto status = TRY(args.optional<std::string>("status"));
    return encode_list(TRY(project_memory::list_links(state.data_root, state.project_registry, project, status)));
}

Result<Json> project_memory_ingest(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectIngestInput>("input"));
    return project_memory::encode(TRY(project_memory::ingest_files(state.data_root, state.project_registry, input)));
}

Result<Json> project_memory_analyze(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<ProjectRef>("project"));
    return project_memory::encode(TRY(project_memory::analyze_project(state.data_root, state.project_registry, project)));
}

Result<Json> project_memory_collect_distill(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<project_memory::ProjectDistillCollectInput>("input"));
    return Json(TRY(project_memory::collect_distill(state.data_root, state.project_registry, input)));
}

Result<Json> mem_distill_session(AppState& state, const Args& args)
{
    const auto session_id = TRY(args.required<std::string>("sessionId"));
    const auto project = TRY(args.required<std::string>("project"));
    const auto provider = TRY(args.required<std::string>("provider"));
    return memory::distill::encode(TRY(start_distillation(state, session_id, project, provider)));
}

Result<Json> mem_distill_ready(AppState&, const Args& args)
{
    const auto output = TRY(args.required<std::string>("outputPath"));
    // Without a project the only paths worth asking about are the runs' own facts files.
    if (!memory::distill::is_facts_file_path(output)) return fail(memory::distill::refused_output_text(output));
    return Json(memory::distill::output_ready(output));
}

Result<Json> mem_distill_collect(AppState& state, const Args& args)
{
    const auto output = TRY(args.required<std::string>("outputPath"));
    const auto project = TRY(args.required<std::string>("project"));
    const auto session_id = TRY(args.required<std::string>("sessionId"));
    if (!memory::distill::lies_in_run_folder(output, project)) return fail(memory::distill::refused_output_text(output));
    return Json(TRY(memory::distill::collect(state.memory_db, output, project, session_id)));
}

} // namespace

Result<memory::distill::DistillStarted> start_distillation(AppState& state, std::string_view session_id,
                                                           std::string_view project, std::string_view provider)
{
    return memory::distill::start_session(session_id, project, provider, [&state](const memory::distill::AgentStart& start) {
        pty::AgentLaunch launch;
        launch.id = start.session_id;
        launch.project = start.project;
        launch.provider = start.provider;
        launch.initial_prompt = scheduler::file_instruction("fr", start.prompt_file);
        launch.target = Target{};
        launch.columns = 120;
        launch.rows = 30;
        return pty::spawn_agent_session(state, launch);
    });
}

void register_project_memory_commands(Dispatcher& dispatcher)
{
    // Every one of them registers the project and opens its store, which re-indexes the store's
    // text: on a large store that takes long, so none runs on the window's thread.
    dispatcher.add({"project_memory_ensure", Kind::Blocking, project_memory_ensure});
    dispatcher.add({"project_memory_list_projects", Kind::Blocking, project_memory_list_projects});
    dispatcher.add({"project_memory_status", Kind::Blocking, project_memory_status});
    dispatcher.add({"project_memory_list_facts", Kind::Blocking, project_memory_list_facts});
    dispatcher.add({"project_memory_search", Kind::Blocking, project_memory_search});
    dispatcher.add({"project_memory_create_fact", Kind::Blocking, project_memory_create_fact});
    dispatcher.add({"project_memory_set_fact_status", Kind::Blocking, project_memory_set_fact_status});
    dispatcher.add({"project_memory_create_link", Kind::Blocking, project_memory_create_link});
    dispatcher.add({"project_memory_set_link_status", Kind::Blocking, project_memory_set_link_status});
    dispatcher.add({"project_memory_list_links", Kind::Blocking, project_memory_list_links});
    // Walks and reads the project's files.
    dispatcher.add({"project_memory_ingest", Kind::Blocking, project_memory_ingest});
    dispatcher.add({"project_memory_analyze", Kind::Blocking, project_memory_analyze});
    dispatcher.add({"project_memory_collect_distill", Kind::Blocking, project_memory_collect_distill});
    // Reads a whole transcript and starts an agent.
    dispatcher.add({"mem_distill_session", Kind::Blocking, mem_distill_session});
    dispatcher.add({"mem_distill_ready", Kind::Blocking, mem_distill_ready});
    // Holds memory.db's guard for all its writes.
    dispatcher.add({"mem_distill_collect", Kind::Blocking, mem_distill_collect});
}

} // namespace tbk::commands
