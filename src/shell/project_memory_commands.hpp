// The project-memory commands of the page: the project registry and each project's fact store
// (`project_memory_*`: facts, links, file ingest, analysis, collecting a distillation's facts)
// and the distillation runs of finished agent sessions (`mem_distill_*`).
#pragma once

#include "core/result.hpp"
#include "memory/distill.hpp"

#include <string_view>

namespace tbk {
struct AppState;
}

namespace tbk::commands {

class Dispatcher;

void register_project_memory_commands(Dispatcher& dispatcher);

/// Starts a distillation run of the Claude session `session_id` of the local `project`, its
/// agent launched as an ordinary agent session (120 x 30, this machine, no option overrides).
/// For `mem_distill_session` and the capture at the end of a Claude session. Thread: any but the
/// window's (it reads a whole transcript).
[[nodiscard]] Result<memory::distill::DistillStarted> start_distillation(AppState& state, std::string_view session_id,
                                                                         std::string_view project,
                                                                         std::string_view provider);

} // namespace tbk::commands
