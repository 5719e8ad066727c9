// The knowledge-base commands of the page: `mem_kb_search`, `mem_kb_status`, `mem_kb_backfill`
// and `mem_kb_clear`, and `mem_ingest_project`, which stores the project's agent transcripts.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_kb_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
