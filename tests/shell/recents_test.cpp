// Recent and open projects: the list rules, the files, and the five commands as the page calls them.
#include "shell/recents.hpp"

#include "core/files.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using workspace::RecentWorkspace;

namespace {

const Target local{};
const Target ubuntu{WslTarget{"Ubuntu"}};
const Target debian{WslTarget{"Debian"}};

RecentWorkspace recent(std::string path, Target target = local, std::int64_t opened = 1)
{
    return {path, "n", opened, std::move(target)};
}

/// The paths of `list` in order, each followed by its target's distribution when it has one.
std::vector<std::string> keys(const std::vector<RecentWorkspace>& list)
{
    std::vector<std::string> out;
    for (const auto& item : list) {
        const auto* wsl = std::get_if<WslTarget>(&item.target);
        out.push_back(wsl ? item.path + "@" + wsl->distro : item.path);
    }
    return out;
}

class ProjectCommandsTest : public ::testing::Test {
protected:
    ProjectCommandsTest() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        std::filesystem::create_directories(root / "projects/app");
        std::filesystem::create_directories(root / "projects/lib");
        register_commands(dispatcher);
    }

    Result<Json> call(std::string_view name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    std::string project(const std::string& name) const { return (root.path() / "projects" / name).string(); }
    std::filesystem::path recents_file() const { return state.data_root / "recents.json"; }

    tbk::testing::TempFolder root;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

} // namespace

TEST(RecentList, AddMovesToTheFrontAndKeepsOneEntryPerPathAndTarget)
{
    std::vector<RecentWorkspace> list;
    workspace::add_recent(list, recent("/a"));
    workspace::add_recent(list, recent("/b"));
    workspace::add_recent(list, recent("/a", ubuntu));
    workspace::add_recent(list, recent("/a", debian));
    // Byte-for-byte paths: another case or a trailing separator is another project.
    workspace::add_recent(list, recent("/A"));
    workspace::add_recent(list, recent("/b/"));
    EXPECT_EQ(keys(list), (std::vector<std::string>{"/b/", "/A", "/a@Debian", "/a@Ubuntu", "/b", "/a"}));

    // Adding again moves the entry with its new time, and the list does not grow.
    workspace::add_recent(list, recent("/a", ubuntu, 99));
    EXPECT_EQ(keys(list), (std::vector<std::string>{"/a@Ubuntu", "/b/", "/A", "/a@Debian", "/b", "/a"}));
    EXPECT_EQ(list.front().last_opened, 99);

    workspace::remove_recent(list, "/a", local);
    workspace::remove_recent(list, "/b", ubuntu);
    EXPECT_EQ(keys(list), (std::vector<std::string>{"/a@Ubuntu", "/b/", "/A", "/a@Debian", "/b"}));
}

TEST(RecentList, KeepsTheFiftyNewest)
{
    std::vector<RecentWorkspace> list;
    for (int index = 1; index <= 50; ++index) workspace::add_recent(list, recent("/p" + std::to_string(index)));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.back().path, "/p1");
    workspace::add_recent(list, recent("/p51"));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().path, "/p51");
    EXPECT_EQ(list.back().path, "/p2");
    // Re-adding an entry of a full list drops nothing.
    workspace::add_recent(list, recent("/p2"));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().path, "/p2");
    EXPECT_EQ(list.back().path, "/p3");
}

TEST(RecentFile, LoadsEntriesWithDefaultsOrNothing)
{
    const struct {
        std::string_view name;
        std::string_view bytes;
        std::string_view loaded; ///< The list as it is written again.
    } cases[] = {
        {"Defaults", R"([{"path":"C:\\w\\app","name":"app","extra":1},{"name":"x","path":"/x","last_opened":5,"target":{"kind":"wsl","distro":"Ubuntu"}}])",
         R"([{"path":"C:\\w\\app","name":"app","last_opened":0,"target":{"kind":"local"}},
             {"path":"/x","name":"x","last_opened":5,"target":{"kind":"wsl","distro":"Ubuntu"}}])"},
        // Taken as stored: neither sorted nor cut.
        {"AsStored", R"([{"path":"/old","name":"old","last_opened":1},{"path":"/new","name":"new","last_opened":9}])",
         R"([{"path":"/old","name":"old","last_opened":1,"target":{"kind":"local"}},{"path":"/new","name":"new","last_opened":9,"target":{"kind":"local"}}])"},
        {"EntryWithoutName", R"([{"path":"/a","name":"a"},{"path":"/b"}])", "[]"},
        {"EntryWithoutPath", R"([{"name":"a"}])", "[]"},
        {"NotAnArray", R"({"path":"/a","name":"a"})", "[]"},
        {"NotJson", "[", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder root;
        ASSERT_TRUE(write_file_atomically(root / "recents.json", c.bytes).has_value());
        EXPECT_EQ(encode(workspace::load_recents(root.path())), Json::parse(c.loaded));
    }
    tbk::testing::TempFolder empty;
    EXPECT_TRUE(workspace::load_recents(empty.path()).empty());
}

TEST_F(ProjectCommandsTest, AddReturnsAndWritesTheWholeList)
{
    const auto before = now_ms();
    ASSERT_TRUE(call("add_recent_workspace", {{"path", project("lib")}}).has_value());
    const auto added = call("add_recent_workspace", {{"path", project("app") + "/"}, {"target", nullptr}});
    ASSERT_TRUE(added.has_value()) << added.error().text;
    ASSERT_EQ(added->size(), 2u);
    const auto& first = (*added)[0];
    EXPECT_EQ(first["path"], project("app") + "/");
    EXPECT_EQ(first["name"], "app");
    EXPECT_GE(first["last_opened"].get<std::int64_t>(), before);
    EXPECT_EQ(first["target"], Json::parse(R"({"kind":"local"})"));
    // Keys in the record's order.
    std::vector<std::string> order;
    for (const auto& [key, value] : first.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"path", "name", "last_opened", "target"}));

    EXPECT_EQ(Json::parse(read_file_text(recents_file()).value()), *added);
    EXPECT_EQ(call("list_recent_workspaces", Json::object()).value(), *added);
    // A WSL folder is not looked for on this machine.
    const auto wsl = call("add_recent_workspace", {{"path", "/home/me/app"}, {"target", {{"kind", "wsl"}, {"distro", "Ubuntu"}}}});
    ASSERT_TRUE(wsl.has_value()) << wsl.error().text;
    EXPECT_EQ(wsl->size(), 3u);
}

TEST_F(ProjectCommandsTest, AddRefusesWhatIsNoFolderAndChangesNothing)
{
    ASSERT_TRUE(call("add_recent_workspace", {{"path", project("app")}}).has_value());
    const auto file_before = read_file_text(recents_file()).value();
    ASSERT_TRUE(write_file_atomically(root / "projects/notes.txt", "x").has_value());
    for (const auto& path : {project("missing"), project("notes.txt"), std::string()}) {
        SCOPED_TRACE(path);
        const auto refused = call("add_recent_workspace", {{"path", path}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "Dossier introuvable : " + path);
    }
    EXPECT_EQ(read_file_text(recents_file()).value(), file_before);
    EXPECT_EQ(call("list_recent_workspaces", Json::object()).value().size(), 1u);
}

TEST_F(ProjectCommandsTest, RemoveRewritesTheFileEvenWhenNothingMatches)
{
    ASSERT_TRUE(call("add_recent_workspace", {{"path", project("app")}}).has_value());
    ASSERT_TRUE(call("add_recent_workspace", {{"path", project("app")}, {"target", {{"kind", "wsl"}, {"distro", "Ubuntu"}}}}).has_value());
    std::filesystem::remove(recents_file());
    const auto unchanged = call("remove_recent_workspace", {{"path", project("lib")}});
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().text;
    EXPECT_EQ(unchanged->size(), 2u);
    EXPECT_EQ(Json::parse(read_file_text(recents_file()).value()), *unchanged);

    // Only the entry with the same target goes.
    const auto removed = call("remove_recent_workspace", {{"path", project("app")}});
    ASSERT_TRUE(removed.has_value());
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_EQ((*removed)[0]["target"]["kind"], "wsl");
    EXPECT_EQ(Json::parse(read_file_text(recents_file()).value()), *removed);
}

TEST_F(ProjectCommandsTest, AFailedWriteKeepsTheChangeInMemory)
{
    // The data root is a file: nothing can be written below it.
    ASSERT_TRUE(write_file_atomically(state.data_root, "x").has_value());
    const auto added = call("add_recent_workspace", {{"path", project("app")}});
    ASSERT_FALSE(added.has_value());
    EXPECT_NE(added.error().text.find("(os error "), std::string::npos) << added.error().text;
    EXPECT_EQ(call("list_recent_workspaces", Json::object()).value().size(), 1u);
    const auto removed = call("remove_recent_workspace", {{"path", project("app")}});
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(call("list_recent_workspaces", Json::object()).value().empty());
    const auto saved = call("save_open_projects", {{"open", Json::object()}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().text.find("(os error "), std::string::npos) << saved.error().text;
}

TEST_F(ProjectCommandsTest, OpenProjectsTakeDefaultsAndComeBackAsSaved)
{
    EXPECT_EQ(call("list_open_projects", Json::object()).value(), Json::parse(R"({"items":[],"active":0})"));

    const auto open = Json::parse(R"({"items":[{"path":"C:\\a"},{"target":{"kind":"wsl","distro":"Ubuntu"},"path":"/b"}],"active":7})");
    ASSERT_TRUE(call("save_open_projects", {{"open", open}}).value().is_null());
    const auto expected = Json::parse(R"({"items":[{"path":"C:\\a","target":{"kind":"local"}},
                                                   {"path":"/b","target":{"kind":"wsl","distro":"Ubuntu"}}],"active":7})");
    EXPECT_EQ(call("list_open_projects", Json::object()).value(), expected);
    EXPECT_EQ(read_file_text(state.data_root / "open_projects.json").value(), to_pretty_json(expected));

    ASSERT_TRUE(call("save_open_projects", {{"open", Json::object()}}).has_value());
    EXPECT_EQ(call("list_open_projects", Json::object()).value(), Json::parse(R"({"items":[],"active":0})"));

    const auto refused = call("save_open_projects", {{"open", {{"items", {{{"target", {{"kind", "local"}}}}}}}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid args `open` for command `save_open_projects`: missing field `path` at `items`");

    for (const char* bytes : {"{", R"({"items":[{"target":{"kind":"local"}}]})", R"({"active":-1})", "[]"}) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(write_file_atomically(state.data_root / "open_projects.json", bytes).has_value());
        EXPECT_EQ(call("list_open_projects", Json::object()).value(), Json::parse(R"({"items":[],"active":0})"));
    }
}
