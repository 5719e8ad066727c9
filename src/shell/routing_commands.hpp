// The routing commands of the page: the project's fallback providers (`routing_refuges`,
// `routing_set_refuge`), the outcomes of routing proposals (`routing_note_outcome`,
// `routing_outcome_summary`, `routing_forget_outcome`), the questions that launch nothing
// (`routing_pick`, `routing_preview`), the quota windows (`routing_quota_gauges`,
// `routing_note_limit_hit`, `routing_reset_quota`) and the decisions of launched sessions
// (`routing_decision`, `routing_decisions`).
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_routing_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
