// `mc_list_audit` through the dispatcher, as the panel calls it.
#include "shell/commands.hpp"

#include "mission/audit.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;

namespace {

class AuditCommandsTest : public ::testing::Test {
protected:
    AuditCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        register_commands(dispatcher);
    }

    Result<Json> call(const char* args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke("mc_list_audit", Json::parse(args),
                                      [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST_F(AuditCommandsTest, ListsTheNewestEntriesThatMeetTheFilter)
{
    EXPECT_EQ(call(R"({"filter":{}})").value(), Json::array());
    for (const char* source : {"human", "rule:p1", "manual-inject"}) {
        mc::AuditEntry entry{.ts = 7, .agent_id = "ag", .project = "/p", .provider = "claude", .action_summary = source,
                             .decision = "allow", .source = source, .keystroke_sent = std::nullopt, .signature_id = ""};
        ASSERT_TRUE(mc::append_audit(state.data_root, entry).has_value());
    }
    const auto listed = call(R"({"filter":{"source_kind":"human","limit":300}})");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    EXPECT_EQ(*listed, Json::parse(R"([
        {"ts":7,"agent_id":"ag","project":"/p","provider":"claude","action_summary":"manual-inject","decision":"allow",
         "source":"manual-inject","keystroke_sent":null,"signature_id":""},
        {"ts":7,"agent_id":"ag","project":"/p","provider":"claude","action_summary":"human","decision":"allow",
         "source":"human","keystroke_sent":null,"signature_id":""}])"));
    EXPECT_EQ(call(R"({"filter":{"limit":1}})").value()[0]["source"], "manual-inject");
}

TEST_F(AuditCommandsTest, AFilterThatCannotBeReadIsAnArgumentError)
{
    const auto missing = call("{}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "invalid args `filter` for command `mc_list_audit`: command mc_list_audit missing required key filter");
    const auto wrong = call(R"({"filter":{"limit":"300"}})");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().text.starts_with("invalid args `filter` for command `mc_list_audit`: ")) << wrong.error().text;
    EXPECT_NE(wrong.error().text.find("limit"), std::string::npos) << wrong.error().text;
}
