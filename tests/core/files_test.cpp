#include "core/files.hpp"

#include "core/json_file.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tbk;
using tbk::testing::TempFolder;

namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryBehind)
{
    TempFolder folder;
    const auto file = folder / "nested" / "state.json";
    ASSERT_TRUE(write_file_atomically(file, "first").has_value());
    ASSERT_TRUE(write_file_atomically(file, "second", FileAccess::OwnerOnly).has_value());
    EXPECT_EQ(read_file_text(file).value(), "second");
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"state.json"});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureLeavesTheOldFileWhole)
{
    TempFolder folder;
    const auto file = folder / "state.json";
    ASSERT_TRUE(write_file_atomically(file, "old").has_value());
    // A folder standing where the temporary's rename lands makes the replace fail.
    const auto blocked = folder / "dir";
    std::filesystem::create_directories(blocked / "child");
    const auto failed = write_file_atomically(blocked, "new");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text.find("(os error "), std::string::npos);
    EXPECT_EQ(read_file_text(file).value(), "old");
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"dir", "state.json"}));
}

TEST(JsonStateFile, InvalidFileIsKeptAsideBeforeDefaultsReplaceIt)
{
    TempFolder folder;
    const auto file = folder / "store.json";
    const auto decode_list = [](const Json& document) -> Result<std::vector<int>> {
        std::vector<int> out;
        TRY_VOID(decode(document, out));
        return out;
    };
    EXPECT_FALSE((load_json_file<std::vector<int>>(file, "store:", decode_list)).has_value());
    EXPECT_TRUE(names_in(folder.path()).empty());

    ASSERT_TRUE(write_file_atomically(file, "[1, \"two\"]").has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE((load_json_file<std::vector<int>>(file, "store:", decode_list)).has_value());
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("store: store.json illisible (invalid type: string \"two\", expected i32)")) << log;
    const auto names = names_in(folder.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("store.json.invalid-"));
    EXPECT_EQ(read_file_text(folder / names[1]).value(), "[1, \"two\"]");

    ASSERT_TRUE(save_json_file(file, Json::array({1, 2})).has_value());
    EXPECT_EQ((load_json_file<std::vector<int>>(file, "store:", decode_list)), (std::vector<int>{1, 2}));
    EXPECT_EQ(read_file_text(file).value(), "[\n  1,\n  2\n]");
}

TEST(CollectJsonlFiles, WalksDownToTheDepthLimit)
{
    TempFolder folder;
    const auto touch = [&](const std::string& relative) {
        std::filesystem::create_directories((folder / relative).parent_path());
        ASSERT_TRUE(write_file_atomically(folder / relative, "").has_value());
    };
    touch("top.jsonl");
    touch("top.JSONL");
    touch("top.jsonl.bak");
    touch("a/one.jsonl");
    touch("a/b/two.jsonl");
    touch("a/b/c/three.jsonl");
    std::filesystem::create_directories(folder / "folder.jsonl");

    const struct {
        int limit;
        std::vector<std::string> names;
    } cases[] = {
        {0, {}},
        {1, {"top.jsonl"}},
        {2, {"one.jsonl", "top.jsonl"}},
        {3, {"one.jsonl", "top.jsonl", "two.jsonl"}},
        {6, {"one.jsonl", "three.jsonl", "top.jsonl", "two.jsonl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<std::filesystem::path> found{"kept"};
        collect_jsonl_files(folder.path(), c.limit, found);
        // What the list held before stays at its front.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front(), "kept");
        std::vector<std::string> names;
        for (auto it = found.begin() + 1; it != found.end(); ++it) names.push_back(it->filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    std::vector<std::filesystem::path> none;
    collect_jsonl_files(folder / "missing", 6, none);
    EXPECT_TRUE(none.empty());
}
