// The curated-memory commands of the page: `mem_remember`, `mem_recall`, `mem_forget`,
// `mem_reject`, `mem_restore`, `mem_approve`, `mem_list_pending` and `mem_status`.
#pragma once

#include "core/result.hpp"
#include "memory/memories.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

class Dispatcher;

void register_memory_commands(Dispatcher& dispatcher);

/// Runs one operation on memory.db under its guard, for the memory and knowledge-base commands;
/// the value turns into JSON after the guard is released.
template <class Operation>
auto with_memory_store(AppState& state, Operation&& operation) -> decltype(operation(static_cast<sqlite3*>(nullptr)))
{
    auto store = TRY(memory::lock_store(state.memory_db));
    // Start-up always sets the connection (a file or its in-memory stand-in).
    if (!store.db()) return fail("memory.db n'est pas ouverte");
    return operation(store.db());
}

} // namespace tbk::commands
