// The curated-memory commands of the page: `mem_remember`, `mem_recall`, `mem_forget`,
// `mem_reject`, `mem_restore`, `mem_approve`, `mem_list_pending` and `mem_status`.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_memory_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
