// Release archives: the path rule, and extraction into a staging folder against the manifest's
// file list, on archives built here with libzip.
#include "extensions/catalog_archive.hpp"
#include "core/digest.hpp"

#include "extensions/catalog_fixture.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using namespace tbk;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

std::string repeated_parts(int count)
{
    std::string path = "assets";
    for (int index = 1; index < count; ++index) path += "/p";
    return path;
}

/// A path of exactly `bytes` bytes under assets/.
std::string path_of_bytes(std::size_t bytes)
{
    return "assets/" + std::string(bytes - 7, 'x');
}

std::string staged_text(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

} // namespace

TEST(CatalogArchivePath, PassesPlainRelativePathsOnly)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SKILL.md", true},
        {"assets/logo.png", true},
        {"assets/console.txt", true},
        {"assets/com10", true},
        {"assets/lpt0", true},
        {"assets/null.txt", true},
        {"assets//double/./dot", true}, // empty and inner "." parts are dropped before counting
        {"assets/trailing/", true},
        {"assets/caf\xC3\xA9.md", true},
        {repeated_parts(12), true},
        {repeated_parts(13), false},
        {repeated_parts(12) + "/./", true},
        {path_of_bytes(240), true},
        {path_of_bytes(241), false},
        {"", false},
        {"/SKILL.md", false},
        {"./SKILL.md", false},
        {".", false},
        {"assets/../SKILL.md", false},
        {"..", false},
        {"assets\\logo.png", false},
        {std::string("assets/a\0b", 10), false},
        {"C:/x", false},
        {"assets/a:b", false},
        {"assets/dot.", false},
        {"assets/space ", false},
        {"assets/tab\there", false},
        {"assets/del\x7F", false},
        {"assets/c1\xC2\x85", false},
        {"assets/bad\xFF", false},
        {"assets/CON", false},
        {"assets/con.txt", false},
        {"assets/Lpt3.tar.gz", false},
        {"assets/nul.txt", false},
        {"assets/aux", false},
        {"assets/com9.log", false},
    };
    for (const auto& [path, passes] : cases) {
        SCOPED_TRACE(path);
        const auto checked = agent_catalog::check_archive_path(path);
        if (passes) {
            ASSERT_TRUE(checked.has_value());
            EXPECT_EQ(*checked, path); // returned unchanged, dropped parts included
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().text, "err:catalog_archive_path");
        }
    }
}

namespace {

struct ExtractCase {
    std::string name;
    std::vector<catalog_fixture::ZipEntry> entries;
    std::function<void(catalog_fixture::Release&)> change; ///< Applied to the release after it was made.
    std::string error;                    ///< Empty: the extraction succeeds.
};

const catalog_fixture::ZipEntry catalog_skill_file{"SKILL.md", "# Demo\n"};

} // namespace

TEST(CatalogExtractArchive, RefusesEveryEntryTheListDoesNotAllow)
{
    catalog_fixture::SigningKey key;
    const auto none = [](catalog_fixture::Release&) {};
    const std::string cafe_nfc = "assets/caf\xC3\xA9.md";
    const std::string cafe_nfd = "assets/cafe\xCC\x81.md";
    std::vector<catalog_fixture::ZipEntry> many;
    for (int index = 0; index < 129; ++index) many.push_back({fmt::format("assets/f{}", index), "x"});

    const std::vector<ExtractCase> cases = {
        {"a skill with folders and a script", {catalog_skill_file, {"scripts/run.sh", "echo hi\n", {}, 0100755}, {"references/a/b.md", "b"}},
         none, ""},
        {"stored entries", {{"SKILL.md", "# Demo\n", {}, {}, false}}, none, ""},
        {"128 files", std::vector<catalog_fixture::ZipEntry>(many.begin(), many.begin() + 128), none, ""},
        {"129 files", many, none, "err:catalog_archive_limits"},
        {"expanded size over 20 MiB", {catalog_skill_file},
         [](catalog_fixture::Release& r) { r.envelope.manifest.archive.expanded_size = 20971521; }, "err:catalog_archive_limits"},
        {"one path listed twice", {catalog_skill_file, {"assets/a", "a"}},
         [](catalog_fixture::Release& r) { r.envelope.manifest.files[1].path = "SKILL.md"; }, "err:catalog_archive_duplicate"},
        {"not a zip", {catalog_skill_file}, [](catalog_fixture::Release& r) { r.archive = "PK but not really a zip archive"; }, "err:catalog_archive"},
        {"a folder entry besides the files", {catalog_skill_file, {"assets/", ""}},
         [](catalog_fixture::Release& r) { r.envelope.manifest.files.pop_back(); }, "err:catalog_archive_files"},
        {"a folder entry listed", {catalog_skill_file, {"assets/", ""}}, none, "err:catalog_archive_type"},
        {"a symbolic link", {catalog_skill_file, {"assets/link", "../../etc/passwd", {}, 0120777}}, none, "err:catalog_archive_type"},
        {"an entry that the list does not name", {catalog_skill_file, {"assets/a", "a"}},
         [](catalog_fixture::Release& r) { r.envelope.manifest.files[1].path = "assets/b"; }, "err:catalog_archive_files"},
        {"a name outside the release top-level names", {catalog_skill_file, {"docs/readme.md", "r"}}, none, "err:catalog_archive_path"},
        {"Skill.md", {{"Skill.md", "s"}}, none, "err:catalog_archive_path"},
        {"a colon in a part", {{"assets/a:b", "s"}}, none, "err:catalog_archive_path"},
        {"a device name", {{"assets/nul.txt", "s"}}, none, "err:catalog_archive_path"},
        {"dot dot", {{"assets/../SKILL.md", "s"}}, none, "err:catalog_archive_path"},
        {"case duplicates", {catalog_skill_file, {"assets/Logo.png", "1"}, {"assets/logo.png", "2"}}, none,
         "err:catalog_archive_duplicate"},
        {"composed and decomposed duplicates", {{cafe_nfc, "1"}, {cafe_nfd, "2"}}, none, "err:catalog_archive_duplicate"},
        {"a code page 437 name", {{"assets/caf\x82.md", "1", catalog_fixture::ZipEntry::Encoding::Cp437, {}, true, cafe_nfc}},
         none, ""},
        // UTF-8 bytes without the UTF-8 flag read as code page 437: another name than the list's.
        {"UTF-8 bytes without the flag", {{cafe_nfc, "1"}},
         [cafe_nfc](catalog_fixture::Release& r) {
             catalog_fixture::clear_utf8_flag(r.archive, cafe_nfc);
         },
         "err:catalog_archive_files"},
        {"listed size differs", {catalog_skill_file}, [](catalog_fixture::Release& r) { r.envelope.manifest.files[0].size += 1; },
         "err:catalog_file_size"},
        {"listed digest differs", {catalog_skill_file, {"assets/a", "a"}},
         [](catalog_fixture::Release& r) { r.envelope.manifest.files[1].sha256 = tbk::sha256_hex("b"); }, "err:catalog_file_hash"},
        {"listed digest in upper case", {catalog_skill_file}, [](catalog_fixture::Release& r) {
             auto& digest = r.envelope.manifest.files[0].sha256;
             std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
         },
         "err:catalog_file_hash"},
        {"expanded size above the entries", {catalog_skill_file}, [](catalog_fixture::Release& r) { r.envelope.manifest.archive.expanded_size += 1; },
         "err:catalog_archive_size"},
        {"a damaged entry", {{"SKILL.md", std::string(4000, 'a'), {}, {}, false}}, [](catalog_fixture::Release& r) {
             r.archive[r.archive.find(std::string(100, 'a')) + 50] = 'b'; // stored bytes, CRC-32 no longer matches
         },
         "err:catalog_archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto release = catalog_fixture::make_release(key, c.entries);
        c.change(release);
        const auto staging = folder / "staging" / "op";
        const auto extracted = agent_catalog::extract_archive(release.archive, release.envelope, staging);
        if (c.error.empty()) {
            ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
            for (const auto& file : release.envelope.manifest.files)
                EXPECT_EQ(tbk::sha256_hex(staged_text(staging / file.path)), file.sha256) << file.path;
        } else {
            ASSERT_FALSE(extracted.has_value());
            EXPECT_EQ(extracted.error().text, c.error);
        }
    }
}

TEST(CatalogExtractArchive, WritesNothingBeforeTheChecksOfTheWholeListAndKeepsEarlierEntriesAfterALateFailure)
{
    catalog_fixture::SigningKey key;
    TempFolder folder;
    // Entry count differs: refused before the staging folder exists.
    auto counted = catalog_fixture::make_release(key, {catalog_skill_file, {"assets/", ""}});
    counted.envelope.manifest.files.pop_back();
    EXPECT_EQ(agent_catalog::extract_archive(counted.archive, counted.envelope, folder / "counted").error().text,
              "err:catalog_archive_files");
    EXPECT_FALSE(fs::exists(folder / "counted"));

    // A bad digest on the third entry: the first two are in staging, the third is not.
    auto late = catalog_fixture::make_release(key, {catalog_skill_file, {"assets/a", "a"}, {"assets/b", "b"}});
    late.envelope.manifest.files[2].sha256 = tbk::sha256_hex("c");
    EXPECT_EQ(agent_catalog::extract_archive(late.archive, late.envelope, folder / "late").error().text, "err:catalog_file_hash");
    EXPECT_EQ(staged_text(folder / "late" / "SKILL.md"), "# Demo\n");
    EXPECT_TRUE(fs::exists(folder / "late" / "assets" / "a"));
    EXPECT_FALSE(fs::exists(folder / "late" / "assets" / "b"));

    // All declared sizes short of the expanded size: every file is written, then the error.
    auto short_total = catalog_fixture::make_release(key, {catalog_skill_file, {"assets/a", "a"}});
    short_total.envelope.manifest.archive.expanded_size += 5;
    EXPECT_EQ(agent_catalog::extract_archive(short_total.archive, short_total.envelope, folder / "short").error().text,
              "err:catalog_archive_size");
    EXPECT_TRUE(fs::exists(folder / "short" / "assets" / "a"));

    // A file already in staging is not overwritten.
    auto again = catalog_fixture::make_release(key, {catalog_skill_file});
    fs::create_directories(folder / "again");
    std::ofstream(folder / "again" / "SKILL.md") << "mine";
    EXPECT_EQ(agent_catalog::extract_archive(again.archive, again.envelope, folder / "again").error().text, "err:catalog_staging");
    EXPECT_EQ(staged_text(folder / "again" / "SKILL.md"), "mine");

    // A staging folder that cannot be made.
    std::ofstream(folder / "a-file") << "x";
    EXPECT_EQ(agent_catalog::extract_archive(again.archive, again.envelope, folder / "a-file" / "staging").error().text,
              "err:catalog_staging");
}

TEST(CatalogExtractArchive, EnforcesTheSizeLimitsOnDeclaredSizes)
{
    catalog_fixture::SigningKey key;
    TempFolder folder;
    const std::string five_mib(5 * 1024 * 1024, '\0');

    auto exact = catalog_fixture::make_release(key, {{"assets/big.bin", five_mib}});
    ASSERT_TRUE(agent_catalog::extract_archive(exact.archive, exact.envelope, folder / "exact").has_value());
    EXPECT_EQ(fs::file_size(folder / "exact" / "assets" / "big.bin"), five_mib.size());

    auto over = catalog_fixture::make_release(key, {{"assets/big.bin", five_mib + "x"}});
    EXPECT_EQ(agent_catalog::extract_archive(over.archive, over.envelope, folder / "over").error().text, "err:catalog_archive_type");

    // Five entries of 5 MiB: the running total passes 20 MiB at the fifth.
    std::vector<catalog_fixture::ZipEntry> five;
    for (int index = 0; index < 5; ++index) five.push_back({fmt::format("assets/{}.bin", index), five_mib});
    auto total = catalog_fixture::make_release(key, five);
    total.envelope.manifest.archive.expanded_size = 20971520;
    EXPECT_EQ(agent_catalog::extract_archive(total.archive, total.envelope, folder / "total").error().text, "err:catalog_archive_limits");
}

TEST(CatalogExtractArchive, AnEntryThatLiesAboutItsSizeIsRefused)
{
    catalog_fixture::SigningKey key;
    TempFolder folder;
    // Stored, 11 bytes of content declared as 5, and listed as 5 with the digest of its first 5.
    auto release = catalog_fixture::make_release(key, {{"SKILL.md", "hello world", {}, {}, false}});
    catalog_fixture::patch_declared_size(release.archive, "SKILL.md", 5);
    release.envelope.manifest.files[0].size = 5;
    release.envelope.manifest.files[0].sha256 = tbk::sha256_hex("hello");
    release.envelope.manifest.archive.expanded_size = 5;
    const auto extracted = agent_catalog::extract_archive(release.archive, release.envelope, folder / "lying");
    ASSERT_FALSE(extracted.has_value());
    EXPECT_TRUE(extracted.error().text == "err:catalog_file_size" || extracted.error().text == "err:catalog_archive")
        << extracted.error().text;
    EXPECT_FALSE(fs::exists(folder / "lying" / "SKILL.md"));
}
