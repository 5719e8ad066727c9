#include "shell/memory_commands.hpp"

#include "memory/memories.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <cstdint>

namespace tbk::commands {

namespace {

Result<Json> mem_remember(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<memory::RememberInput>("input"));
    const auto id = TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::insert(db, input); }));
    return Json(id);
}

Result<Json> mem_recall(AppState& state, const Args& args)
{
    const auto query = TRY(args.required<memory::Query>("query"));
    const auto hits = TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::search(db, query); }));
    return encode(hits);
}

Result<Json> mem_forget(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::int64_t>("id"));
    return Json(TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::forget(db, id); })));
}

Result<Json> mem_restore(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::int64_t>("id"));
    return Json(TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::restore(db, id); })));
}

Result<Json> mem_approve(AppState& state, const Args& args)
{
    const auto id = TRY(args.required<std::int64_t>("id"));
    return Json(TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::set_status(db, id, "approved"); })));
}

Result<Json> mem_list_pending(AppState& state, const Args& args)
{
    const auto project = TRY(args.optional<std::string>("project"));
    const auto records = TRY(with_memory_store(state, [&](sqlite3* db) { return memory::store::list_pending(db, project); }));
    return encode(records);
}

Result<Json> mem_status(AppState& state, const Args&)
{
    const auto status = TRY(with_memory_store(state, [](sqlite3* db) { return memory::store::counts_by_kind(db); }));
    return encode(status);
}

} // namespace

void register_memory_commands(Dispatcher& dispatcher)
{
    // Each waits for the memory.db guard, which an ingest or a backfill may hold for long, and
    // for the database itself (the memory server writes to the same file): off the main loop.
    dispatcher.add({"mem_remember", Kind::Blocking, mem_remember});
    dispatcher.add({"mem_recall", Kind::Blocking, mem_recall});
    dispatcher.add({"mem_forget", Kind::Blocking, mem_forget});
    // Rejecting a pending memory is the same soft delete as forgetting it.
    dispatcher.add({"mem_reject", Kind::Blocking, mem_forget});
    dispatcher.add({"mem_restore", Kind::Blocking, mem_restore});
    dispatcher.add({"mem_approve", Kind::Blocking, mem_approve});
    dispatcher.add({"mem_list_pending", Kind::Blocking, mem_list_pending});
    dispatcher.add({"mem_status", Kind::Blocking, mem_status});
}

} // namespace tbk::commands
