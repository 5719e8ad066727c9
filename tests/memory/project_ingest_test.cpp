// The project walk and file ingest on fixture trees: which names are collected, the 2000-file
// cap, links and link loops, the 64 KiB cut, both modes and their reruns, unreadable entries and
// rows stored before digests were kept.
#include "memory/project_ingest.hpp"

#include "memory/project_store.hpp"
#include "memory/sqlite_test_support.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

/// The collected paths relative to `root`, sorted (the walk keeps the system's order).
std::vector<std::string> ingest_relative_sorted(const std::vector<std::filesystem::path>& files,
                                                const std::filesystem::path& root)
{
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.lexically_relative(root).generic_string());
    std::ranges::sort(names);
    return names;
}

struct IngestFixture {
    TempFolder root;
    Guarded<sqlite::Database> registry{project_memory::open_registry_in_memory().value()};
    std::filesystem::path folder = root.path() / "proj";
    ProjectRef project{folder.string(), LocalTarget{}};

    Result<project_memory::ProjectIngestReport> ingest(std::optional<std::string> mode,
                                                       std::optional<std::vector<std::string>> paths = std::nullopt)
    {
        return project_memory::ingest_files(root.path() / "data", registry, {project, std::move(mode), std::move(paths)});
    }

    sqlite::Database store()
    {
        return project_memory::open_store_for_project(root.path() / "data", registry, project).value().db;
    }

    std::string stored(const std::filesystem::path& file)
    {
        auto db = store();
        const auto content =
            query_text(db.get(), fmt::format("SELECT content FROM kb_chunks WHERE source_ref='{}'", file.string()));
        return content ? content->value_or("NULL") : "no row";
    }
};

void expect_report(const Result<project_memory::ProjectIngestReport>& report, std::uint64_t found, std::uint64_t ingested,
                   std::uint64_t skipped)
{
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_EQ(encode(*report), (Json{{"filesFound", found}, {"filesIngested", ingested}, {"chunks", ingested},
                                     {"skippedUnchanged", skipped}}));
}

} // namespace

TEST(ProjectIngestWalk, CollectsTheKnownKindsAndSkipsHiddenAndBuildFolders)
{
    struct NameCase {
        std::string name;
        bool collected;
    };
    for (const auto& c : std::vector<NameCase>{{"a.md", true},         {"README.MD", false}, {".env", false},
                                               {".env.example", true}, {"app.py", false},   {"x.markdown", true},
                                               {"Cargo.toml", true},   {"a.tar.yml", true},  {".md", false},
                                               {"md", false},          {"x.", false},        {"s.scss", true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(project_memory::is_collected_file(c.name), c.collected);
    }
    for (const std::string name : {"node_modules", "target", "dist", "vendor", ".git", ".tbk", ".lorecask"})
        EXPECT_TRUE(project_memory::is_skipped_dir(name)) << name;
    for (const std::string name : {"Node_Modules", "Target", "src", ""}) EXPECT_FALSE(project_memory::is_skipped_dir(name)) << name;

    TempFolder root;
    for (const char* file : {"README.md", "README.MD", ".env", ".env.example", "app.py", "src/main.rs", "src/deep/x.ts",
                             "Node_Modules/kept.js", "node_modules/skip.js", "target/skip.rs", "dist/skip.js",
                             "vendor/skip.php", ".git/skip.md", ".github/skip.yml", ".lorecask/skip.md", ".tbk/skip.md"})
        write_text(root.path() / file, "x");
    // A folder whose name looks like a collected file is walked, not collected.
    std::filesystem::create_directories(root.path() / "notes.md");
    write_text(root.path() / "notes.md" / "inner.txt", "x");
    std::vector<std::filesystem::path> files;
    project_memory::collect_files(root.path(), files);
    EXPECT_EQ(ingest_relative_sorted(files, root.path()),
              (std::vector<std::string>{".env.example", "Node_Modules/kept.js", "README.md", "notes.md/inner.txt",
                                        "src/deep/x.ts", "src/main.rs"}));

    std::vector<std::filesystem::path> nothing;
    project_memory::collect_files(root.path() / "missing", nothing);
    EXPECT_TRUE(nothing.empty());
}

TEST(ProjectIngestWalk, FollowsLinksButNeverEntersAFolderTwice)
{
    TempFolder root;
    const auto project = root.path() / "proj";
    const auto outside = root.path() / "shared";
    write_text(project / "a.md", "a");
    write_text(project / "sub" / "b.md", "b");
    write_text(outside / "c.md", "c");
    std::filesystem::create_directory_symlink(project, project / "sub" / "loop");     // back to the root
    std::filesystem::create_directory_symlink(project / "sub", project / "again");   // a second way into sub
    std::filesystem::create_directory_symlink(outside, project / "linked");          // followed
    std::filesystem::create_symlink(project / "a.md", project / "alias.md");         // a linked file is a file
    std::vector<std::filesystem::path> files;
    project_memory::collect_files(project, files);
    auto names = ingest_relative_sorted(files, project);
    // sub is entered once, through whichever name the listing gives first.
    const bool via_again = std::ranges::find(names, "again/b.md") != names.end();
    const std::vector<std::string> through_again = {"a.md", "again/b.md", "alias.md", "linked/c.md"};
    const std::vector<std::string> through_sub = {"a.md", "alias.md", "linked/c.md", "sub/b.md"};
    EXPECT_EQ(names, via_again ? through_again : through_sub);
}

TEST(ProjectIngestWalk, StopsAtTwoThousandFilesOverEveryFolder)
{
    TempFolder root;
    for (int index = 0; index < 3000; ++index) write_text(root.path() / fmt::format("d{}", index % 7) / fmt::format("f{}.txt", index), "x");
    std::vector<std::filesystem::path> files;
    project_memory::collect_files(root.path(), files);
    EXPECT_EQ(files.size(), 2000u);
    project_memory::collect_files(root.path(), files);
    EXPECT_EQ(files.size(), 2000u);
}

TEST(ProjectIngest, ModeIsCheckedBeforeAnythingIsOpened)
{
    IngestFixture fixture;
    for (const std::string mode : {"Changed", " full", "full ", "", "all"}) {
        const auto report = fixture.ingest(mode);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error().text, "mode d'ingestion invalide");
    }
    EXPECT_FALSE(std::filesystem::exists(fixture.root.path() / "data"));
    expect_report(fixture.ingest(std::nullopt, std::vector<std::string>{}), 0, 0, 0);
}

TEST(ProjectIngest, ChangedRunsRewriteOnlyWhatChangedAndFullRunsEverything)
{
    IngestFixture fixture;
    const auto readme = fixture.folder / "README.md";
    const auto big = fixture.folder / "big.txt";
    const auto cut = fixture.folder / "cut.md";
    write_text(readme, "# Projet\n");
    write_text(fixture.folder / "empty.md", "");
    std::string big_text(100000, 'a');
    write_text(big, big_text);
    // A two-byte character across the 65,536-byte cut.
    write_text(cut, std::string(65535, 'b') + "é");
    write_text(fixture.folder / "data.json", std::string("{\"k\":\"\xFF\x00\xFE\"}", 11));

    expect_report(fixture.ingest(std::nullopt), 5, 4, 0);
    EXPECT_EQ(fixture.stored(readme), "# Projet\n");
    EXPECT_EQ(fixture.stored(big), big_text.substr(0, 65536));
    EXPECT_EQ(fixture.stored(cut), std::string(65535, 'b') + "\uFFFD");
    EXPECT_EQ(fixture.stored(fixture.folder / "data.json"), std::string("{\"k\":\"\uFFFD\0\uFFFD\"}", 15));
    EXPECT_EQ(fixture.stored(fixture.folder / "empty.md"), "no row");

    // Unchanged, and a change beyond the cut, are both skipped.
    write_text(big, big_text + "tail");
    expect_report(fixture.ingest("changed"), 5, 0, 4);
    write_text(readme, "# Projet renommé\n");
    expect_report(fixture.ingest("changed"), 5, 1, 3);
    EXPECT_EQ(fixture.stored(readme), "# Projet renommé\n");
    expect_report(fixture.ingest("full"), 5, 4, 0);

    // Overlapping folders: the sub-folder's files are met twice.
    write_text(fixture.folder / "sub" / "x.md", "x");
    expect_report(fixture.ingest("changed", std::vector<std::string>{fixture.folder.string(), "sub"}), 7, 1, 5);
    expect_report(fixture.ingest("full", std::vector<std::string>{fixture.folder.string(), "sub"}), 7, 6, 0);
    auto db = fixture.store();
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM kb_chunks").value(), 5);
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH 'renommé'").value(), 1);
}

TEST(ProjectIngest, ARowWithoutDigestCountsAsChangedAndAnUnreadableFileIsPassedOver)
{
    IngestFixture fixture;
    const auto readme = fixture.folder / "README.md";
    write_text(readme, "texte");
    write_text(fixture.folder / "b.md", "autre");
    {
        auto db = fixture.store();
        auto insert = sqlite::Statement::prepare(db.get(), "INSERT INTO kb_chunks(source_ref, kind, content, content_digest, "
                                                           "created_at) VALUES (?1, 'file', 'texte', NULL, 1)")
                          .value();
        insert.bind(1, readme.string());
        ASSERT_TRUE(insert.run().has_value());
    }
    expect_report(fixture.ingest("changed"), 2, 2, 0);
    auto db = fixture.store();
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM kb_chunks WHERE content_digest IS NULL").value(), 0);

    // Files that cannot be read when their turn comes (removed since the walk, a pipe, a
    // folder) are found but not ingested, and the files after them still are.
    const auto pipe = fixture.folder / "pipe.md";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    write_text(readme, "texte changé");
    const std::vector<std::filesystem::path> listed = {fixture.folder / "removed.md", pipe, fixture.folder, readme};
    expect_report(project_memory::ingest_listed_files(db.get(), listed, true), 4, 1, 0);
    EXPECT_EQ(fixture.stored(readme), "texte changé");
}
