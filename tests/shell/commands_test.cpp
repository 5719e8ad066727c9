#include "shell/commands.hpp"

#include "core/files.hpp"
#include "core/target.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>

using namespace tbk;
using namespace tbk::commands;

namespace {

/// A dispatcher over a bare state, with probe commands shaped like the page's file commands
/// (named apart from the real ones, which register_commands adds).
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : async_pool("test-async", 2), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        dispatcher.add({"probe_dir", Kind::Sync, [](AppState&, const Args& args) -> Result<Json> {
                            auto path = TRY(args.required<std::string>("path"));
                            auto target = TRY(args.optional<Target>("target"));
                            return Json{{"path", path}, {"local", !target || *target == Target{}}};
                        }});
        dispatcher.add({"probe_write", Kind::Sync, [](AppState&, const Args& args) -> Result<Json> {
                            auto path = TRY(args.required<std::string>("path"));
                            auto content = TRY(args.required<std::string>("content"));
                            return Json(path + content);
                        }});
        dispatcher.add({"fails", Kind::Sync, [](AppState&, const Args&) -> Result<Json> { return fail("Fichier trop volumineux (> 2 Mo)"); }});
        dispatcher.add({"throws", Kind::Blocking, [](AppState&, const Args&) -> Result<Json> {
                            throw std::runtime_error("disk on fire");
                        }});
        dispatcher.add({"wait_for_gate", Kind::Async, [this](AppState&, const Args&) -> Result<Json> {
                            gate.get_future().wait();
                            return Json("slow");
                        }});
        dispatcher.add({"quick", Kind::Async, [](AppState&, const Args&) -> Result<Json> { return Json("fast"); }});
        register_commands(dispatcher);
    }

    /// Calls and waits for the one reply.
    Result<Json> call(std::string_view name, Json args, bool bytes_payload = false)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        const bool known = dispatcher.invoke(name, std::move(args), [answer](Result<Json> result) { answer->set_value(std::move(result)); }, bytes_payload);
        if (!known) return fail(not_found_text(name));
        return future.get();
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
    std::promise<void> gate;
};

struct TextCase {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
};

} // namespace

TEST_F(DispatcherTest, AnswersWithTheExactTexts)
{
    const std::vector<TextCase> cases = {
        {"UnknownName", "no_such_command", "{}", "Command no_such_command not found"},
        {"CaseDiffers", "Read_dir", R"({"path":"/"})", "Command Read_dir not found"},
        {"MissingKey", "probe_dir", "{}", "invalid args `path` for command `probe_dir`: command probe_dir missing required key path"},
        {"WrongType", "probe_dir", R"({"path":5})", "invalid args `path` for command `probe_dir`: invalid type: integer `5`, expected a string"},
        {"FirstDeclaredReported", "probe_write", "{}", "invalid args `path` for command `probe_write`: command probe_write missing required key path"},
        {"SecondMissing", "probe_write", R"({"path":"a"})", "invalid args `content` for command `probe_write`: command probe_write missing required key content"},
        {"BadTarget", "probe_dir", R"({"path":"/","target":{"kind":"moon"}})", nullptr},
        {"NullRequired", "probe_dir", R"({"path":null})", "invalid args `path` for command `probe_dir`: invalid type: null, expected a string"},
        {"CommandText", "fails", "{}", "Fichier trop volumineux (> 2 Mo)"},
        {"NotAnObject", "probe_dir", "[1]", "invalid args `path` for command `probe_dir`: command probe_dir missing required key path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = call(c.command, Json::parse(c.args));
        ASSERT_FALSE(result.has_value());
        if (c.error) EXPECT_EQ(result.error().text, c.error);
        else EXPECT_TRUE(result.error().text.starts_with("invalid args `target` for command `probe_dir`: ")) << result.error().text;
    }
}

TEST_F(DispatcherTest, BytesPayloadNamesTheFirstArgument)
{
    const auto result = call("probe_dir", Json::object(), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "invalid args `path` for command `probe_dir`: command probe_dir expected a value for key path but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, AbsentOrNullTargetMeansLocalAndUndeclaredKeysAreIgnored)
{
    for (const char* args : {R"({"path":"/p"})", R"({"path":"/p","target":null})", R"({"path":"/p","target":{"kind":"local"},"extra":[1,2],"Path":3})"}) {
        SCOPED_TRACE(args);
        const auto result = call("probe_dir", Json::parse(args));
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ((*result)["path"], "/p");
        EXPECT_EQ((*result)["local"], true);
    }
    const auto version = call("app_version", Json{{"a", 1}, {"b", Json::array()}});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, "4.5.0");
}

TEST_F(DispatcherTest, BlockingJobThatThrowsStillReplies)
{
    const auto result = call("throws", Json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("disk on fire"), std::string::npos);
    // The dispatcher keeps no state from a failed call.
    EXPECT_TRUE(call("app_version", Json::object()).has_value());
}

TEST_F(DispatcherTest, AsyncRepliesMayArriveOutOfOrder)
{
    // Shared with the replies by ownership: the last reply may still be unlocking while the
    // test, woken by it, returns.
    struct Replies {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> order;
    };
    auto replies = std::make_shared<Replies>();
    auto record = [replies, this](Result<Json> result) {
        std::lock_guard lock(replies->mutex);
        replies->order.push_back(result.value().get<std::string>());
        // The first call may finish only once the second has answered.
        if (replies->order.back() == "fast") gate.set_value();
        replies->changed.notify_all();
    };
    ASSERT_TRUE(dispatcher.invoke("wait_for_gate", Json::object(), record));
    ASSERT_TRUE(dispatcher.invoke("quick", Json::object(), record));
    std::unique_lock lock(replies->mutex);
    replies->changed.wait(lock, [&] { return replies->order.size() == 2; });
    EXPECT_EQ(replies->order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(DispatcherTest, SyncCommandRepliesBeforeInvokeReturns)
{
    bool replied = false;
    ASSERT_TRUE(dispatcher.invoke("app_version", Json::object(), [&](Result<Json>) { replied = true; }));
    EXPECT_TRUE(replied);
}

TEST_F(DispatcherTest, SaveSettingsTakesDefaultsForMissingMembersAndDropsUnknownKeys)
{
    state.data_root = root.path();
    auto current = settings::AppSettings{};
    current.routing.enabled = false;
    current.locale = "fr";
    state.settings.replace(current);

    const auto saved = call("save_settings", Json{{"settings", Json{{"locale", "es"}, {"surprise", true}}}});
    ASSERT_TRUE(saved.has_value()) << saved.error().text;
    EXPECT_TRUE(saved->is_null());

    const auto read = call("get_settings", Json::object()).value();
    EXPECT_EQ(read["locale"], "es");
    // The routing block the page left out is back to its defaults, in memory and in the file.
    EXPECT_EQ(read["routing"]["enabled"], true);
    EXPECT_FALSE(read.contains("surprise"));
    EXPECT_EQ(settings::load_settings(root.path()), state.settings.copy());
}

TEST_F(DispatcherTest, SaveSettingsRefusesAnInvalidObjectAndKeepsTheOldValue)
{
    state.data_root = root.path();
    const auto refused = call("save_settings", Json{{"settings", Json{{"mc", Json{{"max_sessions_global", -1}}}}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text.starts_with("invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u32"))
        << refused.error().text;
    EXPECT_EQ(state.settings.copy(), settings::AppSettings{});
    EXPECT_FALSE(std::filesystem::exists(settings::settings_path(root.path())));
}

TEST_F(DispatcherTest, SaveSettingsRefusesABrokenRoutingBlockAsAWhole)
{
    state.data_root = root.path();
    auto current = settings::AppSettings{};
    current.locale = "fr";
    current.routing.quota.reservePct = 40;
    ASSERT_TRUE(call("save_settings", Json{{"settings", settings::encode(current)}}).has_value());
    const auto file_before = read_file_text(settings::settings_path(root.path())).value();

    const std::vector<std::pair<std::string, Json>> broken{
        {"quota.reservePct", Json{{"quota", {{"reservePct", 256}}}}},
        {"quota.windowHours", Json{{"quota", {{"windowHours", -1}}}}},
        {"heuristic.thresholds.high", Json{{"heuristic", {{"thresholds", {{"high", 2.5}}}}}}},
        {"defaultTier", Json{{"defaultTier", "Deep"}}},
        {"defaultTier", Json{{"defaultTier", {{"deep", 1}}}}},
        {"defaultTier", Json{{"defaultTier", "standard"}}},
    };
    for (const auto& [member, block] : broken) {
        SCOPED_TRACE(block.dump());
        // Everything else of the object is fine: the locale alone would be saved.
        const auto refused = call("save_settings", Json{{"settings", {{"locale", "es"}, {"routing", block}}}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().text.starts_with("invalid args `settings` for command `save_settings`: "))
            << refused.error().text;
        EXPECT_NE(refused.error().text.find("routing." + member), std::string::npos) << refused.error().text;
        EXPECT_EQ(state.settings.copy(), current);
        EXPECT_EQ(read_file_text(settings::settings_path(root.path())).value(), file_before);
    }
}

TEST_F(DispatcherTest, SaveSettingsTakesAQuietTimeWithinItsBoundsOnly)
{
    state.data_root = root.path();
    auto current = settings::AppSettings{};
    current.mc.quiescence_ms = 1500;
    ASSERT_TRUE(call("save_settings", Json{{"settings", settings::encode(current)}}).has_value());
    const auto file_before = read_file_text(settings::settings_path(root.path())).value();

    for (const std::uint64_t refused_ms : {std::uint64_t{0}, std::uint64_t{199}, std::uint64_t{60'001}, std::uint64_t{86'400'000'000}}) {
        SCOPED_TRACE(refused_ms);
        auto sent = current;
        sent.mc.quiescence_ms = refused_ms;
        const auto refused = call("save_settings", Json{{"settings", settings::encode(sent)}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text,
                  fmt::format("invalid args `settings` for command `save_settings`: invalid value: integer `{}`, "
                              "expected milliseconds from 200 to 60000 at `mc.quiescence_ms`",
                              refused_ms));
        // Neither the store nor the file takes it.
        EXPECT_EQ(state.settings.copy(), current);
        EXPECT_EQ(read_file_text(settings::settings_path(root.path())).value(), file_before);
    }
    for (const std::uint64_t bound_ms : {std::uint64_t{200}, std::uint64_t{60'000}}) {
        auto sent = current;
        sent.mc.quiescence_ms = bound_ms;
        ASSERT_TRUE(call("save_settings", Json{{"settings", settings::encode(sent)}}).has_value());
        EXPECT_EQ(state.settings.copy().mc.quiescence_ms, bound_ms);
    }
}

TEST_F(DispatcherTest, SaveSettingsReportsAWriteFailureAndKeepsTheOldValue)
{
    if (::geteuid() == 0) {
        // Root writes through read-only modes: make the file's place a folder instead.
        std::filesystem::create_directories(settings::settings_path(root.path()));
    } else {
        std::filesystem::permissions(root.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    state.data_root = root.path();
    const auto refused = call("save_settings", Json{{"settings", Json{{"locale", "es"}}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("(os error "), std::string::npos) << refused.error().text;
    EXPECT_EQ(call("get_settings", Json::object()).value()["locale"], "en");
}

TEST(PageCallReader, RefusesRepeatedKeysWithTheArgumentErrorOfTheirArgument)
{
    struct Case {
        const char* text;
        const char* error; ///< Empty when the call is read.
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"mem_recall","args":{"query":{"text":"a","topK":1}}})", ""},
        {R"({"cmd":"mem_status"})", ""},
        {R"({"cmd":"probe_write","args":{"path":"a","path":"b","content":"c"}})",
         "invalid args `path` for command `probe_write`: duplicate field `path`"},
        {R"({"cmd":"mem_remember","args":{"input":{"kind":"user","content":"x","content":"y"}}})",
         "invalid args `input` for command `mem_remember`: duplicate field `content`"},
        {R"({"cmd":"mem_recall","args":{"query":{"text":"a","kinds":["user"],"topK":1,"topK":2}}})",
         "invalid args `query` for command `mem_recall`: duplicate field `topK`"},
        {R"({"cmd":"mem_remember","args":{"input":{"kind":"user","content":"x","metadata":{"a":1,"a":2}}}})",
         "invalid args `input` for command `mem_remember`: duplicate field `a`"},
        // A settings object is read by the settings file's rule: a tier or provider may repeat in
        // the routing map (the last one counts), nothing else may.
        {R"({"cmd":"save_settings","args":{"settings":{"routing":{"map":{"fast":{},"fast":{"claude":{}}}}}}})", ""},
        {R"({"cmd":"save_settings","args":{"settings":{"routing":{"map":{"fast":{"claude":{},"claude":{}}}}}}})", ""},
        {R"({"cmd":"save_settings","args":{"settings":{"routing":{"quota":{"reservePct":1,"reservePct":2}}}}})",
         "invalid args `settings` for command `save_settings`: duplicate field `reservePct`"},
        {R"({"cmd":"save_settings","args":{"settings":{"routing":{"map":{"fast":{"claude":{"model":"a","model":"b"}}}}}}})",
         "invalid args `settings` for command `save_settings`: duplicate field `model`"},
        {R"({"cmd":"save_settings","args":{"settings":{"locale":"en","locale":"fr"}}})",
         "invalid args `settings` for command `save_settings`: duplicate field `locale`"},
        {R"({"cmd":"save_settings","args":{"other":{"routing":{"map":{"fast":{},"fast":{}}}}}})",
         "invalid args `other` for command `save_settings`: duplicate field `fast`"},
        // The call's own keys: not a call the page can mean.
        {R"({"cmd":"mem_status","cmd":"mem_forget","args":{}})", "requête invalide : {\"cmd\", \"args\"} attendu"},
        {R"({"cmd":"mem_status","args":{},"args":{"id":1}})", "requête invalide : {\"cmd\", \"args\"} attendu"},
        {R"({"cmd":1})", "requête invalide : {\"cmd\", \"args\"} attendu"},
        {R"(["mem_status"])", "requête invalide : {\"cmd\", \"args\"} attendu"},
        {R"({"cmd":"mem_status")", "requête invalide : {\"cmd\", \"args\"} attendu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto call = read_page_call(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(call.has_value()) << call.error().text;
        } else {
            ASSERT_FALSE(call.has_value());
            EXPECT_EQ(call.error().text, c.error);
        }
    }
}

TEST(PageCallReader, ARepeatedTierInTheRoutingMapKeepsItsLastValue)
{
    const auto call = read_page_call(
        R"({"cmd":"save_settings","args":{"settings":{"routing":{"map":{"fast":{"claude":{"model":"a"}},"fast":{"codex":{"model":"b"}}}}}}})");
    ASSERT_TRUE(call.has_value()) << call.error().text;
    EXPECT_EQ(call->args["settings"]["routing"]["map"], (Json{{"fast", Json{{"codex", Json{{"model", "b"}}}}}}));
}

TEST(PageCallReader, KeepsTheArgumentsAsSentAndDefaultsThemToAnEmptyObject)
{
    const auto call = read_page_call(R"({"cmd":"probe_dir","args":{"path":"/tmp","target":{"kind":"local"}}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->name, "probe_dir");
    EXPECT_EQ(call->args, Json::parse(R"({"path":"/tmp","target":{"kind":"local"}})"));
    const auto bare = read_page_call(R"({"cmd":"mem_status"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->args, Json::object());
}
