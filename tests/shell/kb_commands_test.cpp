// The knowledge-base commands through the dispatcher, as the page calls them. The model hub is an
// address where nothing listens, so the embedder fails at its first use (stored for the process)
// and searches run on full text, as they do on a machine that cannot download the model.
#include "shell/commands.hpp"

#include "memory/kb.hpp"
#include "memory/model_hub.hpp"
#include "memory/store.hpp"
#include "shell/state.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;

namespace {

class KbCommandsTest : public ::testing::Test {
protected:
    KbCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path();
        auto db = memory::open(root / "memory.db").value();
        memory::SegmentedTranscript transcript{"/t/s.jsonl", {}, false};
        for (int index = 0; index < 20; ++index)
            transcript.segments.push_back({fmt::format("cargo build step {}", index), 0, 0, memory::SegmentKind::Command});
        EXPECT_TRUE(memory::kb::replace_session_chunks(db.get(), "/p", "s1", transcript).has_value());
        state.memory_db.replace(std::move(db));
        register_commands(dispatcher);
    }

    Result<Json> call(const std::string& name, const std::string& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, Json::parse(args), [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    tbk::testing::TempFolder root;
    tbk::testing::ScopedVariable cache{"XDG_CACHE_HOME", root.path().string()};
    tbk::testing::ScopedVariable hub{memory::model_hub_variable, std::string("http://127.0.0.1:1")};
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(KbCommandsTest, SearchCountsAndFilters)
{
    struct SearchCase {
        const char* args;
        std::size_t hits;
    };
    for (const auto& c : std::vector<SearchCase>{{R"({"text":"cargo build"})", 15},
                                                 {R"({"text":"cargo build","topK":null,"project":null})", 15},
                                                 {R"({"text":"cargo build","topK":0})", 1},
                                                 {R"({"text":"cargo build","topK":18446744073709551615})", 20},
                                                 {R"({"text":"cargo build","project":"/other"})", 0},
                                                 {R"({"text":"   "})", 0}}) {
        SCOPED_TRACE(c.args);
        const auto hits = call("mem_kb_search", c.args);
        ASSERT_TRUE(hits.has_value()) << hits.error().text;
        EXPECT_EQ(hits->size(), c.hits);
    }
    const auto refused = call("mem_kb_search", R"({"text":"x","topK":-1})");
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(call("mem_kb_search", R"({"project":"/p"})").has_value());
}

TEST_F(KbCommandsTest, StatusBackfillAndClear)
{
    const auto status = call("mem_kb_status", "{}");
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_EQ((*status)["total"], 20);
    EXPECT_EQ((*status)["vectorsPending"], 20);

    // No model can be had: the backfill says why, and so does every later one.
    for (int call_index = 0; call_index < 2; ++call_index) {
        const auto backfill = call("mem_kb_backfill", R"({"batch":null})");
        ASSERT_FALSE(backfill.has_value());
        EXPECT_NE(backfill.error().text.find("téléchargement de model.onnx impossible"), std::string::npos) << backfill.error().text;
    }
    const auto cleared = call("mem_kb_clear", R"({"project":"/p"})");
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(*cleared, 20);
    EXPECT_EQ(call("mem_kb_clear", "{}").value_or(Json(-1)), 0);
}

TEST_F(KbCommandsTest, IngestProjectStoresTheProjectsTranscripts)
{
    tbk::testing::ScopedVariable home{"HOME", (root / "home").string()};
    tbk::testing::write_text(root / "home/.claude/projects/-work-app/s2.jsonl",
                             R"({"type":"user","message":{"role":"user","content":"Add a test"}})" "\n");
    const auto report = call("mem_ingest_project", R"({"project":"/work/app"})");
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_EQ(to_compact_json(*report),
              R"({"byProvider":{"claude":{"chunks":1,"sessions":1}},"chunks":1,"sessionsIngested":1,"transcriptsFound":1})");
    const auto hits = call("mem_kb_search", R"({"text":"test","project":"/work/app"})");
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0]["sessionId"], "s2");
    EXPECT_FALSE(call("mem_ingest_project", "{}").has_value());
}
