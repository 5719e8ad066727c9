// The build step that embeds the page, run on the test page and on folders that hold no page:
// it lists every file with its content type and size, the SHA-256 of each script, writes the
// same output at every run, and refuses a folder without index.html with the way to build one.
#include "support/build_facts.hpp"
#include "support/temp_folder.hpp"
#include "support/script_hashes.hpp"
#include "support/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>
#include <sys/wait.h>

namespace {

using tbk::testing::read_text;
using tbk::testing::sha256_source;

const std::filesystem::path fixture_dist = std::filesystem::path(TBK_SOURCE_DIR) / "tests/ui_host/data/dist";

/// Runs the generator; its standard error goes to `errors`. Returns its exit status.
int run_generator(const std::filesystem::path& dist, const std::filesystem::path& output, const std::filesystem::path& errors)
{
    const auto command = fmt::format("'{}' '{}' '{}' 11 2>'{}'", tbk::testing::embed_gen_path(), dist.string(), output.string(),
                                     errors.string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

} // namespace

TEST(EmbedGenerator, ListsEveryFileOfTheTestPageWithTypeSizeAndScriptHash)
{
    tbk::testing::TempFolder folder;
    ASSERT_EQ(run_generator(fixture_dist, folder / "table.cpp", folder / "errors.txt"), 0) << read_text(folder / "errors.txt");
    const auto table = read_text(folder / "table.cpp");

    struct Entry {
        const char* path;
        const char* type;
    };
    const std::vector<Entry> entries = {
        {"/assets/app.css", "text/css; charset=utf-8"},
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/index.html", "text/html; charset=utf-8"},
    };
    std::size_t previous = 0;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        const auto size = std::filesystem::file_size(fixture_dist / std::string(entry.path).substr(1));
        const auto line = fmt::format("{{\"{}\", \"{}\", {}, ", entry.path, entry.type, size);
        const auto at = table.find(line);
        ASSERT_NE(at, std::string::npos);
        // Sorted by path: the run-time lookup searches by halving.
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_NE(table.find(sha256_source(read_text(fixture_dist / "assets/app.js"))), std::string::npos);
    EXPECT_EQ(count_of(table, "'sha256-"), 1u);
}

TEST(EmbedGenerator, WritesTheSameTableAtEveryRun)
{
    tbk::testing::TempFolder folder;
    ASSERT_EQ(run_generator(fixture_dist, folder / "first.cpp", folder / "errors.txt"), 0);
    ASSERT_EQ(run_generator(fixture_dist, folder / "second.cpp", folder / "errors.txt"), 0);
    EXPECT_EQ(read_text(folder / "first.cpp"), read_text(folder / "second.cpp"));
}

TEST(EmbedGenerator, RefusesAFolderWithoutAPage)
{
    tbk::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "empty");
    std::filesystem::create_directories(folder / "assets-only/assets");
    std::ofstream(folder / "assets-only/assets/app.js") << "console.log(1);\n";
    for (const char* name : {"missing", "empty", "assets-only"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(run_generator(folder / name, folder / "table.cpp", folder / "errors.txt"), 0);
        EXPECT_NE(read_text(folder / "errors.txt").find("build the page first: cd ui && npm ci && npm run build"),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder / "table.cpp"));
    }
}
