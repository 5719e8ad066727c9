#include "platform/winpath.hpp"

#include "core/clock.hpp"

#include "support/fake_program.hpp"
#include "support/temp_folder.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <future>
#include <map>
#include <thread>

using namespace tbk;
using namespace tbk::winpath;

namespace {

std::optional<std::string> windows_environment(const std::string& name)
{
    static const std::map<std::string, std::string> variables = {{"SystemRoot", "C:\\Windows"}, {"A", "1"}, {"B", "2"}};
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
}

struct ExpandCase {
    const char* name;
    const char* text;
    const char* expected;
};

class ExpandReferences : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandReferences, ExpandsKnownNamesOnly)
{
    EXPECT_EQ(expand_references(GetParam().text, windows_environment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandReferences, ::testing::ValuesIn(std::vector<ExpandCase>{
    {"Known", R"(%SystemRoot%\system32)", R"(C:\Windows\system32)"},
    {"Unset", R"(%NOT_SET%\bin)", R"(%NOT_SET%\bin)"},
    {"LonePercent", R"(C:\100%\bin;D:\x)", R"(C:\100%\bin;D:\x)"},
    {"EmptyName", "a%%b", "a%%b"},
    {"EmptyNameThenLone", "%%SystemRoot%", "%%SystemRoot%"},
    {"Adjacent", "%A%%B%", "12"},
    {"UnsetBetweenKnown", "%A%x%NOPE%y%B%", "1x%NOPE%y2"},
    {"NoReference", "C:\\plain", "C:\\plain"},
    {"Empty", "", ""},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(FolderKey, TrimsQuotesSeparatorsAndCase)
{
    EXPECT_EQ(folder_key(R"(  "C:\Tools\"  )", true), R"(c:\tools)");
    EXPECT_EQ(folder_key(R"(C:\Tools/\)", true), R"(c:\tools)");
    EXPECT_EQ(folder_key("/Opt/Bin/", false), "/Opt/Bin");
    EXPECT_EQ(folder_key(R"( "" )", true), "");
}

struct MergeCase {
    const char* name;
    PathListStyle style;
    const char* current;
    const char* machine;
    const char* user;
    std::optional<std::string> expected;
};

class MergePathLists : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergePathLists, KeepsEachFolderOnceAsWritten)
{
    const auto& c = GetParam();
    EXPECT_EQ(merge_path_lists(c.current, expand_references(c.machine, windows_environment), c.user, c.style), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergePathLists, ::testing::ValuesIn(std::vector<MergeCase>{
    {"RegistryFoldersAdded", windows_style, R"(C:\Tools;c:\tools\)", R"(C:\Tools;%SystemRoot%\system32)", "",
     R"(C:\Tools;C:\Windows\system32)"},
    {"UserAfterMachine", windows_style, R"(C:\a)", R"(C:\m)", R"(C:\u;c:\M\)", R"(C:\a;C:\m;C:\u)"},
    // Duplicates and empty pieces of the current PATH go too, without any new folder.
    {"CurrentDuplicatesDropped", windows_style, R"(C:\a;; ;C:\A\;C:\b)", R"(C:\b)", "", R"(C:\a;C:\b)"},
    {"NothingFromRegistry", windows_style, R"(C:\a;C:\a)", "", "", std::nullopt},
    {"SameAsCurrent", windows_style, R"(C:\a;C:\b)", R"(C:\b\;"C:\a")", "", std::nullopt},
    // The first spelling is kept with its spaces and quotes; later spellings of it are dropped.
    {"FirstSpellingKept", windows_style, R"( "C:\Prog Files" ;C:\x)", R"(c:\prog files\;"C:\PROG FILES/";C:\new)", "",
     R"( "C:\Prog Files" ;C:\x;C:\new)"},
    {"QuotesOnlyPieceDropped", windows_style, R"(C:\a)", R"("";\;C:\b)", "", R"(C:\a;C:\b)"},
    {"PosixCaseSensitive", posix_style, "/usr/bin", "/USR/BIN:/home/u/.local/bin/:/usr/bin/", "",
     "/usr/bin:/USR/BIN:/home/u/.local/bin/"},
    {"PosixEmptyCurrent", posix_style, "", "/usr/bin:/bin", "", "/usr/bin:/bin"},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(SplitSearchPath, FollowsEachStyle)
{
    EXPECT_EQ(split_search_path(R"(C:\a;"C:\b;c";;D:\;)", windows_style),
              (std::vector<std::string>{R"(C:\a)", R"(C:\b;c)", R"(D:\)"}));
    EXPECT_EQ(split_search_path(R"(/a::"/b:c")", posix_style), (std::vector<std::string>{"/a", R"("/b)", R"(c")"}));
    EXPECT_EQ(split_extensions(";.COM;;.exe;"), (std::vector<std::string>{".COM", ".exe"}));
}

void write_script(const std::filesystem::path& file, std::string_view text = "#!/bin/sh\n", bool executable = true)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    if (executable) std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

bool is_regular(const std::filesystem::path& file)
{
    return std::filesystem::is_regular_file(file);
}

TEST(FindOnSearchPath, ExtensionsInOrderThenBareNameFolderByFolder)
{
    tbk::testing::TempFolder root;
    const auto extensions = split_extensions(default_extensions);
    // A folder named like a candidate does not count.
    std::filesystem::create_directories(root / "one" / "node.COM");
    write_script(root / "one" / "node.CMD");
    write_script(root / "one" / "node.BAT");
    write_script(root / "one" / "node");
    write_script(root / "two" / "node.EXE");
    write_script(root / "three" / "tool");
    write_script(root / "three" / "tool.exe"); // Extensions are used as written: .EXE is not .exe.

    const auto search = fmt::format("{};\"{}\";{}", (root / "one").string(), (root / "two").string(), (root / "three").string());
    const auto find = [&](std::string_view name) { return find_on_search_path(name, search, extensions, windows_style, is_regular); };
    EXPECT_EQ(find("node"), root / "one" / "node.BAT");
    EXPECT_EQ(find("tool"), root / "three" / "tool");
    EXPECT_EQ(find("missing"), std::nullopt);
    EXPECT_EQ(find_on_search_path("node", search, {}, windows_style, is_regular), root / "one" / "node");
}

using tbk::testing::ScopedVariable;

TEST(PathRefresher, MergesTheConfiguredPathReadOnceAndFindsExecutables)
{
    tbk::testing::TempFolder root;
    const auto own = (root / "own").string();
    const auto configured = (root / "configured").string();
    write_script(root / "own" / "tool", "not a program", false); // No execute permission: skipped.
    write_script(root / "configured" / "tool");
    std::filesystem::create_directories(root / "own" / "folder-tool");
    ScopedVariable path("PATH", own + ":/usr/bin");

    std::atomic<int> reads = 0;
    PathRefresher refresher([&] {
        ++reads;
        return configured + ":/usr/bin/:" + own + "/";
    });
    EXPECT_EQ(refresher.refreshed_path(), own + ":/usr/bin:" + configured);
    EXPECT_EQ(refresher.find_program("tool"), std::filesystem::path(configured) / "tool");
    EXPECT_EQ(refresher.find_program("folder-tool"), std::nullopt);
    EXPECT_EQ(refresher.find_program("sh"), std::filesystem::path("/usr/bin/sh"));
    EXPECT_EQ(reads.load(), 1);
}

TEST(PathRefresher, WithoutConfiguredFoldersUsesTheOwnPath)
{
    tbk::testing::TempFolder root;
    write_script(root / "own" / "tool");
    ScopedVariable path("PATH", (root / "own").string());
    PathRefresher empty([] { return std::string(); });
    EXPECT_EQ(empty.refreshed_path(), std::nullopt);
    EXPECT_EQ(empty.find_program("tool"), root / "own" / "tool");
    PathRefresher unchanged([&] { return (root / "own").string(); });
    EXPECT_EQ(unchanged.refreshed_path(), std::nullopt);
}

TEST(PathRefresher, AgyIsFoundInTheDataFolderByItsExactName)
{
    tbk::testing::TempFolder root;
    ScopedVariable path("PATH", (root / "empty").string());
    ScopedVariable data("XDG_DATA_HOME", (root / "data").string());
    PathRefresher refresher([] { return std::string(); });
    EXPECT_EQ(refresher.find_program("agy"), std::nullopt);
    write_script(root / "data" / "agy" / "bin" / "agy");
    EXPECT_EQ(refresher.find_program("agy"), root / "data" / "agy" / "bin" / "agy");
    EXPECT_EQ(refresher.find_program("AGY"), std::nullopt);
    EXPECT_EQ(refresher.find_program("bin"), std::nullopt);
}

TEST(PathRefresher, ASlowReadIsNotWaitedForTwiceAndCountsOnceItArrives)
{
    tbk::testing::TempFolder root;
    const auto own = (root / "own").string();
    ScopedVariable path("PATH", own);
    auto gate = std::make_shared<std::promise<void>>();
    PathRefresher refresher([future = gate->get_future().share()] {
        future.wait();
        return std::string("/late/bin");
    }, std::chrono::milliseconds(100));
    // The first call waits the limit and goes on with this program's PATH alone.
    EXPECT_EQ(refresher.refreshed_path(), std::nullopt);
    EXPECT_EQ(refresher.refreshed_path(), std::nullopt);
    gate->set_value();
    std::optional<std::string> refreshed;
    for (int attempt = 0; attempt < 500 && !refreshed; ++attempt) {
        refreshed = refresher.refreshed_path();
        if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refreshed, own + ":/late/bin");
}

TEST(LoginShellPath, ReadsThePathBetweenWhatProfilesPrint)
{
    tbk::testing::TempFolder root;
    // Stands in for a login shell whose profile prints a banner and sets PATH.
    write_script(root / "banner-shell", "#!/bin/sh\necho 'Welcome <<tbk'\nPATH=/login/bin:/usr/bin\nexec /bin/sh -c \"$2\"\n");
    EXPECT_EQ(read_login_shell_path((root / "banner-shell").string()), "/login/bin:/usr/bin");

    write_script(root / "failing-shell", "#!/bin/sh\necho '<<tbk-path>>/x<<tbk-path>>'\nexit 3\n");
    EXPECT_EQ(read_login_shell_path((root / "failing-shell").string()), "");
    EXPECT_EQ(read_login_shell_path((root / "no-such-shell").string()), "");
}

TEST(PathRefresher, AProgramNotFoundHasTheShellsPathReadAgainAtMostOnceAnInterval)
{
    tbk::testing::TempFolder root;
    // Stands in for the user's shell: its PATH is whatever the file "shell-path" says when it
    // starts, and each start leaves a line in "starts".
    const auto shell = root / "shell";
    write_script(shell, "#!/bin/sh\necho started >> '" + (root / "starts").string() + "'\nPATH=$(/bin/cat '" +
                          (root / "shell-path").string() + "')\nexec /bin/sh -c \"$2\"\n");
    const auto starts = [&] {
        std::ifstream file(root / "starts");
        int count = 0;
        for (std::string line; std::getline(file, line);) ++count;
        return count;
    };
    const auto set_shell_path = [&](const std::string& path) { std::ofstream(root / "shell-path") << path; };
    const auto own = (root / "own").string();
    const auto first = (root / "first").string();
    const auto later = (root / "later").string();
    set_shell_path(first + ":/usr/bin:/bin");
    ScopedVariable path("PATH", own);
    ScopedVariable user_shell("SHELL", shell.string());

    ManualClock clock(1'000'000);
    PathRefresher refresher(read_user_shell_path, login_shell_limit, clock);
    EXPECT_EQ(refresher.find_program("tool"), std::nullopt);
    EXPECT_EQ(starts(), 1);

    // The tool is installed and the user's shell now finds it; the program's own PATH never changes.
    write_script(root / "later" / "tool");
    set_shell_path(first + ":" + later + ":/usr/bin:/bin");
    // Right after a read, a miss does not start the shell again.
    clock.advance(reread_interval.count() - 1);
    EXPECT_EQ(refresher.find_program("tool"), std::nullopt);
    EXPECT_EQ(starts(), 1);
    clock.advance(1);
    EXPECT_EQ(refresher.find_program("tool"), std::filesystem::path(later) / "tool");
    EXPECT_EQ(starts(), 2);
    // Launches get the new PATH too, without reading it again.
    EXPECT_EQ(refresher.refreshed_path(), own + ":" + first + ":" + later + ":/usr/bin:/bin");
    EXPECT_EQ(refresher.find_program("tool"), std::filesystem::path(later) / "tool");
    EXPECT_EQ(refresher.find_program("still-missing"), std::nullopt);
    EXPECT_EQ(starts(), 2);
    clock.advance(reread_interval.count());
    EXPECT_EQ(refresher.find_program("still-missing"), std::nullopt);
    EXPECT_EQ(starts(), 3);
}

TEST(LoginShellPath, FindsWhatTheUsersInteractiveStartUpFilesAdd)
{
    tbk::testing::TempFolder root;
    // The usual start-up files: the profile reads ~/.bashrc, which returns at once unless the
    // shell is interactive, and adds its folder only after that.
    write_script(root / ".profile", "[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n", false);
    write_script(root / ".bashrc",
               "case $- in *i*) ;; *) return;; esac\nPATH=\"$HOME/interactive-bin:$PATH\"\n", false);
    ScopedVariable home("HOME", root.path().string());
    const auto path = read_login_shell_path("/bin/bash");
    EXPECT_NE(path.find((root / "interactive-bin").string()), std::string::npos) << path;
}

TEST(LoginShellPath, RunsTheShellInASessionOfItsOwn)
{
    tbk::testing::TempFolder root;
    // An interactive shell takes over the terminal of its session: the shell must have none to
    // take. This one tells whether it leads a session of its own (field 6 of its stat line).
    write_script(root / "session-shell",
               "#!/bin/sh\nset -- $(cat /proc/$$/stat)\n[ \"$6\" = \"$$\" ] && PATH=/own/session || PATH=/shared/session\n"
               "printf '<<tbk-path>>%s<<tbk-path>>' \"$PATH\"\n");
    EXPECT_EQ(read_login_shell_path((root / "session-shell").string()), "/own/session");
}

} // namespace
