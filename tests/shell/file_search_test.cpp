#include "shell/file_search.hpp"

#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

using namespace tbk;
using namespace tbk::file_search;
using workspace_files::FileEntry;
namespace fs = std::filesystem;

namespace {

using tbk::testing::touch;

std::set<std::string> name_set(const std::vector<FileEntry>& entries)
{
    std::set<std::string> result;
    for (const auto& entry : entries) result.insert(entry.name);
    return result;
}

std::size_t depth(const std::string& path)
{
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

} // namespace

TEST(FileSearch, ResultLimitIsHeldToTheCap)
{
    EXPECT_EQ(result_limit(std::nullopt), 500u);
    EXPECT_EQ(result_limit(0), 0u);
    EXPECT_EQ(result_limit(7), 7u);
    EXPECT_EQ(result_limit(2000), 2000u);
    EXPECT_EQ(result_limit(5000), 2000u);
    EXPECT_EQ(result_limit(UINT64_MAX), 2000u);
}

TEST(FileSearch, WalkStopsAtTheLimit)
{
    tbk::testing::TempFolder root;
    for (int index = 0; index < 2100; ++index) touch(root / ("f" + std::to_string(index) + ".txt"));
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{2000}}) {
        SCOPED_TRACE(limit);
        const auto found = walk(root.path().string(), "", limit);
        EXPECT_EQ(found.size(), limit);
        EXPECT_EQ(name_set(found).size(), limit); // no entry twice
    }
}

TEST(FileSearch, MatchesNamesWithoutCase)
{
    tbk::testing::TempFolder root;
    touch(root / "readme.md");
    touch(root / "src" / "Reader.ts");
    fs::create_directories(root / "src" / "thread");
    touch(root / "src" / "other.txt");
    touch(root / "\xC3\x89T\xC3\x89.md"); // ÉTÉ

    const auto found = walk(root.path().string(), "READ", 100);
    EXPECT_EQ(name_set(found), (std::set<std::string>{"readme.md", "Reader.ts", "thread"}));
    for (const auto& entry : found) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.is_dir, entry.name == "thread");
        EXPECT_TRUE(entry.path.ends_with("/" + entry.name));
        EXPECT_TRUE(fs::exists(entry.path));
    }
    EXPECT_EQ(name_set(walk(root.path().string(), "\xC3\xA9t\xC3\xA9", 100)), (std::set<std::string>{"\xC3\x89T\xC3\x89.md"}));
}

TEST(FileSearch, LeavesExcludedFoldersAndLinksUnentered)
{
    tbk::testing::TempFolder root;
    for (const char* excluded : {"node_modules", ".git", "target", "dist"}) touch(root / "app" / excluded / "inner-node.txt");
    touch(root / "app" / "Dist" / "node-in-Dist.txt"); // the names are compared with their case
    touch(root / "shared" / "node-shared.txt");
    fs::create_directory_symlink(root / "shared", root / "app" / "node-link");

    const auto found = walk(root.path().string(), "node", 100);
    EXPECT_EQ(name_set(found), (std::set<std::string>{"node_modules", "node-in-Dist.txt", "node-shared.txt", "node-link"}));
    for (const auto& entry : found) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.is_dir, entry.name == "node_modules");
        // The file behind the link is found once, at its own place.
        if (entry.name == "node-shared.txt") {
            EXPECT_EQ(entry.path, (root / "shared" / "node-shared.txt").string());
        }
    }
    EXPECT_EQ(name_set(walk(root.path().string(), "inner", 100)), std::set<std::string>{});
}

TEST(FileSearch, WalksBreadthFirst)
{
    tbk::testing::TempFolder root;
    touch(root / "a" / "b" / "c" / "deep.txt");
    touch(root / "a" / "b" / "mid.txt");
    touch(root / "z.txt");
    touch(root / "y" / "x" / "w.txt");

    const auto found = walk(root.path().string(), "", 100);
    EXPECT_EQ(name_set(found), (std::set<std::string>{"a", "b", "c", "deep.txt", "mid.txt", "z.txt", "y", "x", "w.txt"}));
    for (std::size_t index = 1; index < found.size(); ++index) {
        SCOPED_TRACE(found[index].path);
        EXPECT_LE(depth(found[index - 1].path), depth(found[index].path));
    }
    // The root's own entries come first; a small limit keeps the shallowest ones.
    EXPECT_EQ(name_set(walk(root.path().string(), "", 3)), (std::set<std::string>{"a", "y", "z.txt"}));
}

TEST(FileSearch, MissingRootGivesNothing)
{
    tbk::testing::TempFolder root;
    EXPECT_TRUE(walk((root / "missing").string(), "", 100).empty());
    EXPECT_TRUE(walk("\\\\wsl.localhost\\Ubuntu\\home", "", 100).empty());
    touch(root / "file.txt");
    EXPECT_TRUE(walk((root / "file.txt").string(), "", 100).empty());
}

TEST(FileSearch, FoundPathsComeShallowestFirstAndCut)
{
    const std::vector<wsl::FindHit> found = {
        {"/home/u/p/src/deep/a.ts", false},
        {"/home/u/p/src", true},
        {"/home/u/p/readme", false},
        {"/home/u/p/src/b.ts", false},
        {"/home/u/p/lib", true},
    };
    const std::vector<FileEntry> expected = {
        {"src", "/home/u/p/src", true},
        {"readme", "/home/u/p/readme", false},
        {"lib", "/home/u/p/lib", true},
        {"b.ts", "/home/u/p/src/b.ts", false},
        {"a.ts", "/home/u/p/src/deep/a.ts", false},
    };
    EXPECT_EQ(entries_from_found(found, 100), expected);
    EXPECT_EQ(entries_from_found(found, 2), (std::vector<FileEntry>(expected.begin(), expected.begin() + 2)));
    EXPECT_TRUE(entries_from_found(found, 0).empty());
}
