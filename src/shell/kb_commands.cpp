#include "shell/kb_commands.hpp"

#include "memory/kb.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <cstdint>

namespace tbk::commands {

namespace {

/// Runs one knowledge-base operation under the memory.db guard (the embedder's lock, when the
/// operation needs it, is taken inside); the value turns into JSON after the guard is released.
template <class Operation>
auto with_kb_store(AppState& state, Operation&& operation) -> decltype(operation(static_cast<sqlite3*>(nullptr)))
{
    auto store = TRY(memory::lock_store(state.memory_db));
    if (!store.db()) return fail("memory.db n'est pas ouverte");
    return operation(store.db());
}

Result<Json> mem_kb_search(AppState& state, const Args& args)
{
    const auto text = TRY(args.required<std::string>("text"));
    const auto project = TRY(args.optional<std::string>("project"));
    const auto top_k = TRY(args.optional<std::uint64_t>("topK")).value_or(15);
    const auto hits = TRY(with_kb_store(state, [&](sqlite3* db) { return memory::kb::search(db, project, text, top_k); }));
    Json out = Json::array();
    for (const auto& hit : hits) out.push_back(memory::encode(hit));
    return out;
}

Result<Json> mem_kb_status(AppState& state, const Args&)
{
    return memory::encode(TRY(with_kb_store(state, [](sqlite3* db) { return memory::kb::kb_status(db); })));
}

Result<Json> mem_kb_backfill(AppState& state, const Args& args)
{
    const auto batch = TRY(args.optional<std::uint64_t>("batch")).value_or(256);
    return memory::encode(TRY(with_kb_store(state, [&](sqlite3* db) { return memory::kb::backfill_embeddings(db, batch); })));
}

Result<Json> mem_kb_clear(AppState& state, const Args& args)
{
    const auto project = TRY(args.optional<std::string>("project"));
    return Json(TRY(with_kb_store(state, [&](sqlite3* db) { return memory::kb::clear(db, project); })));
}

} // namespace

void register_kb_commands(Dispatcher& dispatcher)
{
    // A search may build the embedder (download and load the model) and a backfill embeds a
    // whole batch, both under the memory.db guard: off the main loop, as every memory command.
    dispatcher.add({"mem_kb_search", Kind::Blocking, mem_kb_search});
    dispatcher.add({"mem_kb_status", Kind::Blocking, mem_kb_status});
    dispatcher.add({"mem_kb_backfill", Kind::Blocking, mem_kb_backfill});
    dispatcher.add({"mem_kb_clear", Kind::Blocking, mem_kb_clear});
}

} // namespace tbk::commands
