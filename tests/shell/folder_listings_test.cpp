// Every folder listing of the program goes on past an entry whose read fails: the file tree, the
// file search, the captures panel, the transcript scans and the copy-aside of an unreadable file.
#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "shell/captures.hpp"
#include "shell/file_search.hpp"
#include "shell/workspace_files.hpp"
#include "support/listing_faults.hpp"
#include "support/temp_folder.hpp"
#include "terminals/conversations.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace tbk;
namespace fs = std::filesystem;
using tbk::testing::ListingFault;
using tbk::testing::ScopedListingFault;

namespace {

using tbk::testing::write_text;

using NameSet = std::set<std::string>;

/// The names of `folder` in the order the system lists them (no fault active).
std::vector<std::string> listing_order(const fs::path& folder)
{
    std::vector<std::string> names;
    const auto listed = list_folder(folder);
    for (const auto& entry : listed.value()) names.push_back(entry.name().string());
    return names;
}

struct ListingCase {
    const char* name;
    const char* extension;
    /// The folder the case lists, inside the test's root.
    std::function<fs::path(const fs::path& root)> folder;
    /// The names the listing code reports for the root.
    std::function<NameSet(const fs::path& root)> list;
};

NameSet names_of_entries(const std::vector<workspace_files::FileEntry>& entries)
{
    NameSet names;
    for (const auto& entry : entries) names.insert(entry.name);
    return names;
}

const std::vector<ListingCase> listing_cases = {
    {"FileTree", ".txt", [](const fs::path& root) { return root; },
     [](const fs::path& root) {
         const auto entries = workspace_files::read_dir(root.string());
         if (!entries) return NameSet{"failed: " + entries.error().text};
         return names_of_entries(*entries);
     }},
    {"FileSearch", ".txt", [](const fs::path& root) { return root; },
     [](const fs::path& root) { return names_of_entries(file_search::walk(root.string(), "", 500)); }},
    {"Captures", ".png", [](const fs::path& root) { return captures::shots_folder(root); },
     [](const fs::path& root) {
         NameSet names;
         for (const auto& entry : captures::list_shots(root)) names.insert(entry.name);
         return names;
     }},
    {"Transcripts", ".jsonl", [](const fs::path& root) { return root; },
     [](const fs::path& root) {
         std::vector<fs::path> files;
         collect_jsonl_files(root, 1, files);
         NameSet names;
         for (const auto& file : files) names.insert(file.filename().string());
         return names;
     }},
    {"Conversations", ".jsonl", [](const fs::path& root) { return root; },
     [](const fs::path& root) {
         NameSet names;
         for (const auto& conversation : session::list_claude_conversations(root)) names.insert(conversation.uuid + ".jsonl");
         return names;
     }},
};

} // namespace

TEST(FolderListings, AnEntryThatFailsToBeReadIsSkippedAndTheRestStillComes)
{
    for (const auto& c : listing_cases) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder root;
        const auto folder = c.folder(root.path());
        NameSet all;
        for (const char* stem : {"first", "second", "third", "fourth", "fifth"}) {
            const auto name = std::string(stem) + c.extension;
            write_text(folder / name, "{}\n");
            all.insert(name);
        }
        ASSERT_EQ(c.list(root.path()), all);

        // The second read fails: the one before it was listed, the ones after it must come too.
        const auto order = listing_order(folder);
        ASSERT_EQ(order.size(), all.size());
        const auto broken = order[1];
        ScopedListingFault fault(broken, ListingFault::Once);
        auto expected = all;
        expected.erase(broken);
        EXPECT_EQ(c.list(root.path()), expected);
        EXPECT_EQ(fault.failed_reads(), 1);
    }
}

TEST(FolderListings, ABrokenFolderStreamEndsTheListingWithWhatCameBefore)
{
    tbk::testing::TempFolder root;
    for (const char* name : {"a", "b", "c", "d"}) write_text(root / name, "");
    const auto order = listing_order(root.path());
    ScopedListingFault fault(order[2], ListingFault::FromThereOn);
    const auto listed = list_folder(root.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name().string());
    EXPECT_EQ(names, (std::vector<std::string>{order[0], order[1]}));
    EXPECT_EQ(fault.failed_reads(), max_failed_reads_in_a_row);
}

TEST(FolderListings, TheCopyAsideOfAnUnreadableFileSurvivesAFailedRead)
{
    tbk::testing::TempFolder root;
    const auto file = root / "settings.json";
    write_text(file, "{ not json");
    for (const char* name : {"recents.json", "policies.json", "usage.db"}) write_text(root / name, "x");
    const auto order = listing_order(root.path());
    ScopedListingFault fault(order[1], ListingFault::Once);
    const auto copy = keep_invalid_copy(file, "settings:", "invalid JSON");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(read_file_text(*copy).value(), "{ not json");
    EXPECT_EQ(read_file_text(file).value(), "{ not json");
    EXPECT_EQ(fault.failed_reads(), 1);
}

TEST(FolderListing, TellsFoldersFilesAndLinksApartWithoutFollowingLinks)
{
    tbk::testing::TempFolder root;
    write_text(root / "folder" / "inner.txt", "");
    write_text(root / "file.txt", "");
    fs::create_directory_symlink(root / "folder", root / "link-to-folder");
    std::map<std::string, fs::file_type> types;
    const auto listed = list_folder(root.path());
    for (const auto& entry : listed.value()) {
        EXPECT_EQ(entry.path, root / entry.name().string());
        types[entry.name().string()] = entry.type;
    }
    EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"file.txt", fs::file_type::regular},
                                                           {"folder", fs::file_type::directory},
                                                           {"link-to-folder", fs::file_type::symlink}}));
    EXPECT_EQ(list_folder(root / "missing").error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(list_folder(root / "file.txt").error().text, "Not a directory (os error 20)");
}
