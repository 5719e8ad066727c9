#include "shell/file_commands.hpp"

#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "platform/wsl.hpp"
#include "shell/workspace_watch.hpp"
#include "support/fake_program.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
namespace fs = std::filesystem;

namespace {

using tbk::testing::touch;

class FileCommandsTest : public ::testing::Test {
protected:
    FileCommandsTest() : async_pool("test-async", 2), blocking_pool("test-blocking", 2), dispatcher(state, async_pool, blocking_pool)
    {
        register_commands(dispatcher);
        subscription = state.events.subscribe([this](const std::string& name, const Json& payload) {
            if (name != "fs:changed") return;
            std::lock_guard lock(events_mutex);
            changes.push_back(payload);
            events_arrived.notify_all();
        });
    }
    ~FileCommandsTest() override
    {
        state.workspace_watcher.with([](auto& slot) { slot.reset(); });
        state.events.unsubscribe(subscription);
    }

    Result<Json> call(std::string_view name, Json args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        if (!dispatcher.invoke(name, std::move(args), [answer](Result<Json> result) { answer->set_value(std::move(result)); }))
            return fail(not_found_text(name));
        return future.get();
    }

    /// The next "fs:changed" payload, waited for generously; null when none came.
    Json next_change()
    {
        std::unique_lock lock(events_mutex);
        if (!events_arrived.wait_for(lock, std::chrono::seconds(20), [this] { return !changes.empty(); })) return Json(nullptr);
        auto payload = std::move(changes.front());
        changes.pop_front();
        return payload;
    }

    /// Creates a marker file in `folder` (which nothing else of the test touches) and returns the
    /// payloads that came before the marker's own, which must follow them: what the steps before
    /// produced, in order.
    std::vector<Json> changes_before_marker(const fs::path& folder)
    {
        touch(folder / "zz-marker");
        const Json marker = Json::array({folder.string()});
        std::vector<Json> before;
        for (;;) {
            auto payload = next_change();
            if (payload.is_null()) {
                ADD_FAILURE() << "the marker's change never came";
                return before;
            }
            if (payload == marker) break;
            before.push_back(std::move(payload));
        }
        fs::remove(folder / "zz-marker");
        EXPECT_EQ(next_change(), marker); // its removal
        return before;
    }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
    std::uint64_t subscription = 0;
    std::mutex events_mutex;
    std::condition_variable events_arrived;
    std::deque<Json> changes;
};

} // namespace

TEST_F(FileCommandsTest, ArgumentsAreReadInTheirOrder)
{
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"rename_path", R"({"to":"/x"})", "invalid args `from` for command `rename_path`: command rename_path missing required key from"},
        {"rename_path", R"({"from":"/x"})", "invalid args `to` for command `rename_path`: command rename_path missing required key to"},
        {"write_file", R"({"path":"/x"})", "invalid args `content` for command `write_file`: command write_file missing required key content"},
        {"search_files", R"({"path":"/x"})", "invalid args `query` for command `search_files`: command search_files missing required key query"},
        {"search_files", R"({"path":"/x","query":"a","maxResults":-1})", nullptr},
        {"open_external", R"({})", "invalid args `url` for command `open_external`: command open_external missing required key url"},
        {"watch_workspace", R"({"target":{"kind":"local"}})", "invalid args `path` for command `watch_workspace`: command watch_workspace missing required key path"},
    };
    for (const auto& [command, args, error] : cases) {
        SCOPED_TRACE(args);
        const auto result = call(command, Json::parse(args));
        ASSERT_FALSE(result.has_value());
        if (error) EXPECT_EQ(result.error().text, error);
        else EXPECT_TRUE(result.error().text.starts_with("invalid args `maxResults` for command `search_files`: ")) << result.error().text;
    }
}

TEST_F(FileCommandsTest, FileCommandsWorkOnALocalProject)
{
    const auto project = root / "project";
    ASSERT_TRUE(call("create_file", Json{{"path", (project / "src" / "main.ts").string()}, {"target", nullptr}}));
    ASSERT_TRUE(call("write_file", Json{{"path", (project / "src" / "main.ts").string()}, {"content", "let a = 1;\n"}, {"target", Json{{"kind", "local"}}}}));
    ASSERT_TRUE(call("create_dir", Json{{"path", (project / "docs").string()}}));
    EXPECT_EQ(call("read_file", Json{{"path", (project / "src" / "main.ts").string()}}).value(), "let a = 1;\n");
    EXPECT_EQ(call("read_dir", Json{{"path", project.string()}}).value(),
              Json::parse(R"([{"name":"docs","path":")" + (project / "docs").string() + R"(","is_dir":true},{"name":"src","path":")" +
                          (project / "src").string() + R"(","is_dir":true}])"));
    ASSERT_TRUE(call("rename_path", Json{{"from", (project / "docs").string()}, {"to", (project / "guide").string()}}));
    EXPECT_EQ(call("create_dir", Json{{"path", (project / "guide").string()}}).error().text, "errors.nameTaken");
    EXPECT_EQ(call("open_external", Json{{"url", "ftp://example.com"}}).error().text, "errors.urlNotAllowed");
}

TEST_F(FileCommandsTest, WslProjectsAreReachedThroughTheirShareOnly)
{
    // This machine has no distribution share: every call fails, and nothing appears here.
    const auto previous = fs::current_path();
    fs::current_path(root.path());
    const Json wsl = Json{{"kind", "wsl"}, {"distro", "Ubuntu"}};
    EXPECT_EQ(call("read_dir", Json{{"path", "/home/dev/app"}, {"target", wsl}}).error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(call("create_file", Json{{"path", "/home/dev/app/x"}, {"target", wsl}}).error().text, "No such file or directory (os error 2)");
    // The search cannot run inside the distribution either and walks nothing.
    EXPECT_EQ(call("search_files", Json{{"path", "/home/dev/app"}, {"query", ""}, {"target", wsl}}).value(), Json::array());
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(FileCommandsTest, WslSearchRunsInsideTheDistribution)
{
    tbk::testing::FakePrograms fakes;
    const Json wsl = Json{{"kind", "wsl"}, {"distro", "Ubuntu"}};
    fakes.install("wsl.exe", "f\t/home/dev/app/src/deep/Reader.ts\nd\t/home/dev/app/src\nf\t/home/dev/app/readme.md\nl\t/home/dev/app/read-link\n");
    const auto found = call("search_files", Json{{"path", "/home/dev/app"}, {"query", "read"}, {"maxResults", 3}, {"target", wsl}});
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, Json::parse(R"([{"name":"src","path":"/home/dev/app/src","is_dir":true},)"
                                  R"({"name":"readme.md","path":"/home/dev/app/readme.md","is_dir":false},)"
                                  R"({"name":"read-link","path":"/home/dev/app/read-link","is_dir":false}])"));
    EXPECT_EQ(fakes.arguments("wsl.exe"), wsl::find_arguments("Ubuntu", "/home/dev/app", "read"));

    // A failed find falls back to the distribution's share, which this machine does not have.
    fakes.install("wsl.exe", "", 1);
    EXPECT_EQ(call("search_files", Json{{"path", "/home/dev/app"}, {"query", "read"}, {"target", wsl}}).value(), Json::array());
}

TEST_F(FileCommandsTest, SearchHoldsItsLimits)
{
    for (int index = 0; index < 2100; ++index) touch(root / "many" / ("f" + std::to_string(index)));
    const std::vector<std::pair<Json, std::size_t>> cases = {
        {Json(nullptr), 500}, {Json(0), 0}, {Json(3), 3}, {Json(2000), 2000}, {Json(5000), 2000},
    };
    for (const auto& [max_results, expected] : cases) {
        SCOPED_TRACE(max_results.dump());
        const auto found = call("search_files", Json{{"path", (root / "many").string()}, {"query", "F"}, {"maxResults", max_results}});
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_EQ(found->size(), expected);
    }
    EXPECT_EQ(call("search_files", Json{{"path", (root / "nowhere").string()}, {"query", ""}}).value(), Json::array());
}

TEST_F(FileCommandsTest, WatchReportsTheParentsOfCreatedRenamedAndRemovedEntries)
{
    const auto project = root / "project";
    touch(project / "src" / "existing.txt");
    fs::create_directories(project / "lib");
    fs::create_directories(project / "marks");
    ASSERT_TRUE(call("watch_workspace", Json{{"path", project.string()}, {"target", nullptr}}).value().is_null());

    const Json src = Json::array({(project / "src").string()});
    touch(project / "src" / "a.txt");
    EXPECT_EQ(next_change(), src);
    fs::rename(project / "src" / "a.txt", project / "src" / "b.txt");
    EXPECT_EQ(next_change(), src); // both names share the folder: listed once
    fs::rename(project / "src" / "b.txt", project / "lib" / "b.txt");
    EXPECT_EQ(next_change(), Json::array({(project / "src").string(), (project / "lib").string()}));
    fs::remove(project / "lib" / "b.txt");
    EXPECT_EQ(next_change(), Json::array({(project / "lib").string()}));

    // Writing into a file changes no listing.
    std::ofstream(project / "src" / "existing.txt", std::ios::app) << "more content";
    EXPECT_EQ(changes_before_marker(project / "marks"), std::vector<Json>{});
}

TEST_F(FileCommandsTest, WatchFollowsNewFoldersAndLeavesIgnoredOnesOut)
{
    // The project itself sits in a folder named like a build folder: still watched.
    const auto project = root / "dist" / "project";
    fs::create_directories(project / "node_modules" / "pkg");
    fs::create_directories(project / "marks");
    ASSERT_TRUE(call("watch_workspace", Json{{"path", project.string()}}));

    touch(project / "node_modules" / "pkg" / "index.js");
    touch(project / "Dist" / "bundle.js");
    touch(project / ".tbk" / "catalog" / "state.json");
    touch(project / "src" / "__pycache__" / "m.pyc");
    fs::create_directories(project / "new" / "deeper");
    touch(project / "new" / "deeper" / "file.txt");

    // Only the project's own folders come up; the new ones are watched as they appear.
    std::set<std::string> reported;
    for (const auto& payload : changes_before_marker(project / "marks")) {
        for (const auto& folder : payload) reported.insert(folder.get<std::string>());
    }
    for (const auto& folder : reported) {
        SCOPED_TRACE(folder);
        const auto below = fs::path(folder).lexically_relative(project);
        EXPECT_FALSE(workspace_watch::has_ignored_component(below));
    }
    EXPECT_TRUE(reported.contains(project.string()));
    EXPECT_TRUE(reported.contains((project / "new").string()));
    touch(project / "new" / "deeper" / "later.txt");
    EXPECT_EQ(next_change(), Json::array({(project / "new" / "deeper").string()}));
}

TEST_F(FileCommandsTest, AProjectOpenedThroughALinkIsWatchedButLinksInsideItAreNot)
{
    const auto real = root / "real-project";
    const auto project = root / "project-link";
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(real / "src");
    fs::create_directories(real / "marks");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(real, project);
    fs::create_directory_symlink(elsewhere, real / "outside");
    ASSERT_TRUE(call("watch_workspace", Json{{"path", project.string()}}).value().is_null());

    // Changes are reported under the path the page gave, through the link.
    touch(real / "src" / "a.txt");
    EXPECT_EQ(next_change(), Json::array({(project / "src").string()}));
    touch(real / "top.txt");
    EXPECT_EQ(next_change(), Json::array({project.string()}));
    fs::create_directories(real / "new");
    EXPECT_EQ(next_change(), Json::array({project.string()}));
    touch(real / "new" / "b.txt");
    EXPECT_EQ(next_change(), Json::array({(project / "new").string()}));

    // A link inside the project does not lead the watch out of it.
    touch(elsewhere / "c.txt");
    EXPECT_EQ(changes_before_marker(project / "marks"), std::vector<Json>{});
}

TEST_F(FileCommandsTest, FailedOrWslWatchesKeepOrEndThePreviousOne)
{
    const auto first = root / "first";
    const auto second = root / "second";
    fs::create_directories(first);
    fs::create_directories(second / "marks");
    EXPECT_TRUE(call("unwatch_workspace", Json::object()).value().is_null());
    ASSERT_TRUE(call("watch_workspace", Json{{"path", first.string()}}));

    EXPECT_EQ(call("watch_workspace", Json{{"path", (root / "missing").string()}}).error().text, "No such file or directory (os error 2)");
    touch(first / "still-watched.txt");
    EXPECT_EQ(next_change(), Json::array({first.string()}));

    ASSERT_TRUE(call("watch_workspace", Json{{"path", "/home/dev/app"}, {"target", Json{{"kind", "wsl"}, {"distro", "Ubuntu"}}}}).value().is_null());
    touch(first / "unwatched.txt");
    ASSERT_TRUE(call("watch_workspace", Json{{"path", second.string()}}));
    touch(first / "unwatched-too.txt");
    EXPECT_EQ(changes_before_marker(second / "marks"), std::vector<Json>{});

    ASSERT_TRUE(call("unwatch_workspace", Json::object()));
    EXPECT_TRUE(state.workspace_watcher.with([](const auto& slot) { return slot == nullptr; }));
}

TEST(WorkspaceWatch, ReportsParentsOnceAndIgnoresNamesBelowTheRootOnly)
{
    using platform::ChangeKind;
    using platform::DirectoryChange;
    const fs::path root = "/work/target/app";
    struct Case {
        const char* name;
        DirectoryChange change;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Created", {ChangeKind::Created, {"/work/target/app/src/a.txt"}, false}, {"/work/target/app/src"}},
        {"RootEntry", {ChangeKind::Removed, {"/work/target/app/a.txt"}, false}, {"/work/target/app"}},
        {"RenameSameFolder", {ChangeKind::Renamed, {"/work/target/app/src/a", "/work/target/app/src/b"}, false}, {"/work/target/app/src"}},
        {"CaseOnlyDiffers", {ChangeKind::Renamed, {"/work/target/app/Src/a", "/work/target/app/src/b"}, false}, {"/work/target/app/Src"}},
        {"RenameAcross", {ChangeKind::Renamed, {"/work/target/app/a/x", "/work/target/app/b/x"}, false}, {"/work/target/app/a", "/work/target/app/b"}},
        {"IgnoredBelow", {ChangeKind::Created, {"/work/target/app/node_modules/x/y.js"}, false}, {}},
        {"IgnoredAnyCase", {ChangeKind::Created, {"/work/target/app/DIST/y.js", "/work/target/app/.Venv/z"}, false}, {}},
        {"IgnoredFolderItself", {ChangeKind::Created, {"/work/target/app/__pycache__"}, false}, {}},
        {"IgnoredOnlyWhole", {ChangeKind::Created, {"/work/target/app/distant/y.js"}, false}, {"/work/target/app/distant"}},
        {"MixedKeepsTheOthers", {ChangeKind::Renamed, {"/work/target/app/.git/x", "/work/target/app/y"}, false}, {"/work/target/app"}},
        {"OtherKinds", {ChangeKind::Other, {"/work/target/app/a.txt"}, false}, {}},
        {"LostNotifications", {ChangeKind::Other, {}, true}, {"/work/target/app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(workspace_watch::changed_folders(root, c.change), c.expected);
    }
    // The root as the page gave it, trailing separator included, is the prefix of what is reported.
    EXPECT_EQ(workspace_watch::changed_folders("/work/app/", {ChangeKind::Created, {"/work/app/dist/x"}, false}), std::vector<std::string>{});
}
