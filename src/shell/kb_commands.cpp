#include "shell/kb_commands.hpp"
#include "shell/memory_commands.hpp"

#include "memory/ingest_providers.hpp"
#include "memory/kb.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <cstdint>

namespace tbk::commands {

namespace {

Result<Json> mem_kb_search(AppState& state, const Args& args)
{
    const auto text = TRY(args.required<std::string>("text"));
    const auto project = TRY(args.optional<std::string>("project"));
    const auto top_k = TRY(args.optional<std::uint64_t>("topK")).value_or(15);
    const auto hits = TRY(with_memory_store(state, [&](sqlite3* db) { return memory::kb::search(db, project, text, top_k); }));
    Json out = Json::array();
    for (const auto& hit : hits) out.push_back(memory::encode(hit));
    return out;
}

Result<Json> mem_kb_status(AppState& state, const Args&)
{
    return memory::encode(TRY(with_memory_store(state, [](sqlite3* db) { return memory::kb::kb_status(db); })));
}

Result<Json> mem_kb_backfill(AppState& state, const Args& args)
{
    const auto batch = TRY(args.optional<std::uint64_t>("batch")).value_or(256);
    return memory::encode(TRY(with_memory_store(state, [&](sqlite3* db) { return memory::kb::backfill_embeddings(db, batch); })));
}

Result<Json> mem_kb_clear(AppState& state, const Args& args)
{
    const auto project = TRY(args.optional<std::string>("project"));
    return Json(TRY(with_memory_store(state, [&](sqlite3* db) { return memory::kb::clear(db, project); })));
}

Result<Json> mem_ingest_project(AppState& state, const Args& args)
{
    const auto project = TRY(args.required<std::string>("project"));
    return memory::ingest_providers::encode(TRY(memory::ingest_providers::ingest_project(state.memory_db, project)));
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
    // Reads every transcript of the project: the guard is taken per stored session only.
    dispatcher.add({"mem_ingest_project", Kind::Blocking, mem_ingest_project});
}

} // namespace tbk::commands
