// The curated-memory commands through the dispatcher, as the page calls them.
#include "shell/commands.hpp"

#include "memory/memories.hpp"
#include "memory/store.hpp"
#include "shell/state.hpp"
#include "support/manual_executor.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;

namespace {

class MemoryCommandsTest : public ::testing::Test {
protected:
    MemoryCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path();
        state.memory_db.replace(memory::open_in_memory().value());
        register_commands(dispatcher);
    }

    Result<Json> call(const std::string& name, const std::string& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, Json::parse(args),
                                      [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    Json value(const std::string& name, const std::string& args)
    {
        auto result = call(name, args);
        EXPECT_TRUE(result.has_value()) << name << " " << args << ": " << result.error().text;
        return result.value_or(Json());
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(MemoryCommandsTest, RememberRecallAndTheReviewCycle)
{
    const auto id = value("mem_remember", R"({"input":{"kind":"feedback","content":"prefer small commits"}})");
    ASSERT_TRUE(id.is_number_integer());
    const auto pending_id = value("mem_remember", R"({"input":["/p","project","pending-to-be commits",{"src":"x"}]})");
    for (int index = 0; index < 15; ++index)
        value("mem_remember", fmt::format(R"({{"input":{{"kind":"user","content":"filler {}","project":"/q"}}}})", index));

    // Only the text: every project, top K 8, every kind.
    const auto recalled = value("mem_recall", R"({"query":{"text":"commits"}})");
    ASSERT_EQ(recalled.size(), 2U);
    // The shorter memory ranks first; both carry the fused score of their rank.
    EXPECT_EQ(recalled[0]["memory"]["id"], id);
    EXPECT_EQ(recalled[1]["memory"]["metadata"], Json::parse(R"({"src":"x"})"));
    EXPECT_DOUBLE_EQ(recalled[1]["score"].get<double>(), 1.0 / 62);
    EXPECT_DOUBLE_EQ(recalled[0]["score"].get<double>(), 1.0 / 61);
    const auto first = recalled[0]["memory"];
    EXPECT_EQ(std::vector<std::string>({"id", "project", "kind", "content", "metadata", "createdAt", "updatedAt", "deletedAt"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& item : first.items()) keys.push_back(item.key());
                  return keys;
              }());
    EXPECT_EQ(value("mem_recall", R"({"query":["/q","filler",0]})").size(), 1U);
    EXPECT_EQ(value("mem_recall", R"({"query":["/p","filler"]})").size(), 0U);
    EXPECT_EQ(value("mem_recall", R"({"query":{"text":"filler","topK":18446744073709551615}})").size(), 15U);

    // Approval through the dispatcher, then reject and restore: back as pending.
    EXPECT_EQ(value("mem_list_pending", R"({"project":null})"), Json::array());
    ASSERT_TRUE(state.memory_db.with([&](sqlite::Database& db) {
        return memory::store::set_status(db.get(), pending_id.get<std::int64_t>(), "pending");
    }).value());
    EXPECT_EQ(value("mem_list_pending", R"({"project":"/p"})").size(), 1U);
    EXPECT_EQ(value("mem_list_pending", R"({"project":"/other"})"), Json::array());
    EXPECT_EQ(value("mem_reject", fmt::format(R"({{"id":{}}})", pending_id.get<std::int64_t>())), true);
    EXPECT_EQ(value("mem_list_pending", "{}"), Json::array());
    EXPECT_EQ(value("mem_restore", fmt::format(R"({{"id":{}}})", pending_id.get<std::int64_t>())), true);
    EXPECT_EQ(value("mem_list_pending", "{}").at(0)["id"], pending_id);
    EXPECT_EQ(value("mem_approve", fmt::format(R"({{"id":{}}})", pending_id.get<std::int64_t>())), true);
    EXPECT_EQ(value("mem_list_pending", "{}"), Json::array());

    EXPECT_EQ(value("mem_forget", fmt::format(R"({{"id":{}}})", id.get<std::int64_t>())), true);
    EXPECT_EQ(value("mem_forget", fmt::format(R"({{"id":{}}})", id.get<std::int64_t>())), false);
    EXPECT_EQ(value("mem_approve", fmt::format(R"({{"id":{}}})", id.get<std::int64_t>())), true);
    EXPECT_EQ(value("mem_recall", R"({"query":{"text":"commits"}})").size(), 1U); // still deleted
    EXPECT_EQ(value("mem_restore", R"({"id":-5})"), false);
    EXPECT_EQ(value("mem_approve", R"({"id":9223372036854775807})"), false);

    EXPECT_EQ(value("mem_status", "{}"),
              Json::parse(R"({"total":16,"byKind":{"project":1,"user":15},"vectorEnabled":false})"));
}

TEST_F(MemoryCommandsTest, RememberWithoutMetadataStoresNullAndAGlobalMemory)
{
    const auto id = value("mem_remember", R"({"input":{"kind":"user","content":""}})");
    const auto record = state.memory_db.with([&](sqlite::Database& db) {
        return memory::query_memory_by_id(db.get(), id.get<std::int64_t>());
    });
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->project, std::nullopt);
    EXPECT_TRUE((*record)->metadata.is_null());
    EXPECT_EQ((*record)->content, "");
}

struct ArgumentErrorCase {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
};

class MemoryCommandArguments : public MemoryCommandsTest, public ::testing::WithParamInterface<ArgumentErrorCase> {};

TEST_P(MemoryCommandArguments, AreRefusedBeforeTheStoreIsTouched)
{
    const auto& item = GetParam();
    const auto result = call(item.command, item.args);
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().text, item.error);
    EXPECT_EQ(value("mem_status", "{}")["total"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryCommandArguments,
    ::testing::ValuesIn(std::vector<ArgumentErrorCase>{
        {"RememberWithoutInput", "mem_remember", "{}",
         "invalid args `input` for command `mem_remember`: command mem_remember missing required key input"},
        {"RememberNullInput", "mem_remember", R"({"input":null})",
         "invalid args `input` for command `mem_remember`: invalid type: null, expected struct RememberInput"},
        {"RememberCapitalKind", "mem_remember", R"({"input":{"kind":"Project","content":"c"}})",
         "invalid args `input` for command `mem_remember`: unknown variant `Project`, expected one of `user`, "
         "`feedback`, `project`, `reference` at `kind`"},
        {"RememberUnknownKind", "mem_remember", R"({"input":{"kind":"misc","content":"c"}})",
         "invalid args `input` for command `mem_remember`: unknown variant `misc`, expected one of `user`, "
         "`feedback`, `project`, `reference` at `kind`"},
        {"RememberWithoutContent", "mem_remember", R"({"input":{"kind":"user"}})",
         "invalid args `input` for command `mem_remember`: missing field `content`"},
        {"RememberContentNotText", "mem_remember", R"({"input":{"kind":"user","content":7}})",
         "invalid args `input` for command `mem_remember`: invalid type: integer `7`, expected a string at `content`"},
        {"RememberProjectNotText", "mem_remember", R"({"input":{"kind":"user","content":"c","project":true}})",
         "invalid args `input` for command `mem_remember`: invalid type: boolean `true`, expected a string at `project`"},
        {"RememberArrayTooLong", "mem_remember", R"({"input":[null,"user","c",null,"extra"]})",
         "invalid args `input` for command `mem_remember`: invalid length 5, expected struct RememberInput with 4 elements"},
        {"RememberArrayTooShort", "mem_remember", R"({"input":[null,"user"]})",
         "invalid args `input` for command `mem_remember`: missing field `content`"},
        {"RememberNotARecord", "mem_remember", R"({"input":"remember this"})",
         "invalid args `input` for command `mem_remember`: invalid type: string \"remember this\", expected struct RememberInput"},
        {"RecallWithoutText", "mem_recall", R"({"query":{"topK":3}})",
         "invalid args `query` for command `mem_recall`: missing field `text`"},
        {"RecallNegativeTopK", "mem_recall", R"({"query":{"text":"a","topK":-1}})",
         "invalid args `query` for command `mem_recall`: invalid value: integer `-1`, expected u64 at `topK`"},
        {"RecallFractionalTopK", "mem_recall", R"({"query":{"text":"a","topK":2.5}})",
         "invalid args `query` for command `mem_recall`: invalid type: floating point `2.5`, expected u64 at `topK`"},
        {"RecallTopKText", "mem_recall", R"({"query":{"text":"a","topK":"8"}})",
         "invalid args `query` for command `mem_recall`: invalid type: string \"8\", expected u64 at `topK`"},
        {"RecallKindsNull", "mem_recall", R"({"query":{"text":"a","kinds":null}})",
         "invalid args `query` for command `mem_recall`: invalid type: null, expected a sequence at `kinds`"},
        {"RecallKindsNotAList", "mem_recall", R"({"query":{"text":"a","kinds":"user"}})",
         "invalid args `query` for command `mem_recall`: invalid type: string \"user\", expected a sequence at `kinds`"},
        {"RecallUnknownKindInList", "mem_recall", R"({"query":{"text":"a","kinds":["user","Reference"]}})",
         "invalid args `query` for command `mem_recall`: unknown variant `Reference`, expected one of `user`, "
         "`feedback`, `project`, `reference` at `kinds`"},
        {"RecallTextNotText", "mem_recall", R"({"query":{"text":null}})",
         "invalid args `query` for command `mem_recall`: invalid type: null, expected a string at `text`"},
        {"RecallArrayTooLong", "mem_recall", R"({"query":[null,"a",8,[],true]})",
         "invalid args `query` for command `mem_recall`: invalid length 5, expected struct Query with 4 elements"},
        {"RecallArrayWithoutText", "mem_recall", R"({"query":["/p"]})",
         "invalid args `query` for command `mem_recall`: missing field `text`"},
        {"ForgetWithoutId", "mem_forget", "{}",
         "invalid args `id` for command `mem_forget`: command mem_forget missing required key id"},
        {"ForgetIdAboveI64", "mem_forget", R"({"id":9223372036854775808})",
         "invalid args `id` for command `mem_forget`: invalid value: integer `9223372036854775808`, expected i64"},
        {"RejectIdFractional", "mem_reject", R"({"id":1.5})",
         "invalid args `id` for command `mem_reject`: invalid type: floating point `1.5`, expected i64"},
        {"RestoreIdText", "mem_restore", R"({"id":"3"})",
         "invalid args `id` for command `mem_restore`: invalid type: string \"3\", expected i64"},
        {"ApproveIdFarOutOfRange", "mem_approve", R"({"id":1e30})",
         "invalid args `id` for command `mem_approve`: invalid type: floating point `1e+30`, expected i64"},
        {"ListPendingProjectNotText", "mem_list_pending", R"({"project":5})",
         "invalid args `project` for command `mem_list_pending`: invalid type: integer `5`, expected a string"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryCommandsTest, APoisonedStoreFailsEveryCommand)
{
    EXPECT_THROW(state.memory_db.with([](sqlite::Database&) { throw std::runtime_error("boom"); }), std::runtime_error);
    const std::pair<const char*, const char*> calls[] = {
        {"mem_remember", R"({"input":{"kind":"user","content":"c"}})"},
        {"mem_recall", R"({"query":{"text":"c"}})"},
        {"mem_forget", R"({"id":1})"},
        {"mem_reject", R"({"id":1})"},
        {"mem_restore", R"({"id":1})"},
        {"mem_approve", R"({"id":1})"},
        {"mem_list_pending", "{}"},
        {"mem_status", "{}"},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        const auto result = call(name, args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "verrou mémoire empoisonné");
    }
}

namespace {

/// The dispatcher with pools that only queue, so a test sees where each call went.
class LongMemoryCommandsTest : public ::testing::Test {
protected:
    LongMemoryCommandsTest() : dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path();
        state.memory_db.replace(memory::open_in_memory().value());
        register_commands(dispatcher);
    }

    tbk::testing::TempFolder root;
    AppState state;
    tbk::testing::ManualExecutor async_pool;
    tbk::testing::ManualExecutor blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

// Work that can take long (a store opened for the first time, an ingest, a backfill, a search
// that loads the model, a distillation start) never runs on the caller's thread: the call
// returns with no answer and one job on the blocking pool, which answers once when it runs.
TEST_F(LongMemoryCommandsTest, RunOnTheBlockingPoolAndAnswerOnce)
{
    const std::pair<const char*, const char*> calls[] = {
        {"mem_remember", R"({"input":{"kind":"user","content":"c"}})"},
        {"mem_recall", R"({"query":{"text":"c"}})"},
        {"mem_forget", R"({"id":1})"},
        {"mem_reject", R"({"id":1})"},
        {"mem_restore", R"({"id":1})"},
        {"mem_approve", R"({"id":1})"},
        {"mem_list_pending", "{}"},
        {"mem_status", "{}"},
        // Arguments that are refused keep these jobs short: no model, no transcript, no agent.
        {"mem_kb_search", "{}"},
        {"mem_kb_backfill", R"({"batch":-1})"},
        {"mem_ingest_project", "{}"},
        {"project_memory_ensure", "{}"},
        {"project_memory_ingest", "{}"},
        {"project_memory_analyze", "{}"},
        {"mem_distill_session", "{}"},
        // The other commands on the same stores, which may wait for the guard an ingest holds.
        {"mem_kb_status", "{}"},
        {"mem_kb_clear", "{}"},
        {"project_memory_list_projects", "{}"},
        {"project_memory_status", "{}"},
        {"project_memory_list_facts", "{}"},
        {"project_memory_search", "{}"},
        {"project_memory_create_fact", "{}"},
        {"project_memory_set_fact_status", "{}"},
        {"project_memory_create_link", "{}"},
        {"project_memory_set_link_status", "{}"},
        {"project_memory_list_links", "{}"},
        {"project_memory_collect_distill", "{}"},
        {"mem_distill_ready", "{}"},
        {"mem_distill_collect", "{}"},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        int replies = 0;
        ASSERT_TRUE(dispatcher.invoke(name, Json::parse(args), [&](Result<Json>) { ++replies; }));
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(blocking_pool.queued(), 1U);
        EXPECT_EQ(async_pool.queued(), 0U);
        blocking_pool.run_all();
        EXPECT_EQ(replies, 1);
    }
}
