#include "shell/repo_clone.hpp"

#include "core/files.hpp"
#include "core/process.hpp"
#include "support/fake_program.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;
using tbk::testing::FakePrograms;
using tbk::testing::PathMode;

namespace {

struct RepoNameCase {
    const char* name;
    const char* url;
    std::optional<std::string> folder;
};

class CloneFolderName : public ::testing::TestWithParam<RepoNameCase> {};

TEST_P(CloneFolderName, ComesFromTheAddressOnly)
{
    EXPECT_EQ(clone_folder_name(GetParam().url), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneFolderName, ::testing::ValuesIn(std::vector<RepoNameCase>{
    {"TrailingSlash", "https://example.org/team/app.git/", "app"},
    {"RepeatedSuffix", "https://example.org/team/repo.git.git", "repo"},
    {"ShortFormWithoutScheme", "git@example.org:team/app.git", "app"},
    {"SurroundingBlanks", "  https://example.org/team/app \n", "app"},
    {"NoSlashAtAll", "example.org:app.git", "example.org:app"},
    {"SuffixInsideNameKept", "https://example.org/team/app.gitx", "app.gitx"},
    {"ManyTrailingSlashes", "file:///srv/repos/tool///", "tool"},
    {"OnlySlashes", "///", std::nullopt},
    {"OnlySuffix", ".git", std::nullopt},
    {"OnlySuffixes", ".git.git", std::nullopt},
    {"LastPieceOnlySuffix", "https://example.org/team/.git/", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Blank", " \t ", std::nullopt},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(CloneDestination, InsertsOneSeparator)
{
    EXPECT_EQ(clone_destination("/home/dev/src", "app"), "/home/dev/src/app");
    EXPECT_EQ(clone_destination("/home/dev/src/", "app"), "/home/dev/src/app");
}

class CloneRepo : public ::testing::Test {
protected:
    std::string parent() const { return (fakes.root() / "projects").string(); }

    CloneRepo() { std::filesystem::create_directories(fakes.root() / "projects"); }

    FakePrograms fakes;
};

TEST_F(CloneRepo, RunsGitWithoutPromptOrInputAndReturnsTheFolder)
{
    const auto report = (fakes.root() / "report").string();
    // Reading the input must end at once (closed), and no prompt may be allowed.
    fakes.install("git", "", 0,
                  "if read -r line; then echo input >> '" + report + "'; fi; echo \"prompt=$GIT_TERMINAL_PROMPT\" >> '" +
                      report + "'");
    const auto cloned = clone_repo("  https://example.org/team/app.git/ ", parent());
    ASSERT_TRUE(cloned.has_value()) << cloned.error().text;
    EXPECT_EQ(*cloned, parent() + "/app");
    // git receives the address trimmed of blanks only: its trailing "/" and ".git" stay.
    EXPECT_EQ(fakes.arguments("git"),
              (std::vector<std::string>{"clone", "--", "https://example.org/team/app.git/", parent() + "/app"}));
    EXPECT_EQ(read_file_text(report).value(), "prompt=0\n");
}

TEST_F(CloneRepo, AnAddressBeginningWithADashStaysAnAddress)
{
    fakes.install("git", "", 128, "echo \"fatal: repository '$3' does not exist\" >&2");
    const auto cloned = clone_repo("--upload-pack=touch /tmp/x", parent());
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(cloned.error().text, "fatal: repository '--upload-pack=touch /tmp/x' does not exist");
    EXPECT_EQ(fakes.arguments("git"),
              (std::vector<std::string>{"clone", "--", "--upload-pack=touch /tmp/x", parent() + "/x"}));
}

TEST_F(CloneRepo, GitFailureGivesItsTrimmedErrorOutput)
{
    fakes.install("git", "Cloning into 'app'...\n", 128,
                  "printf '\\n  fatal: unable to access: Could not resolve host \\377\\n\\n' >&2");
    EXPECT_EQ(clone_repo("https://nowhere.invalid/app.git", parent()).error().text,
              "fatal: unable to access: Could not resolve host \xEF\xBF\xBD");
    fakes.install("git", "", 1);
    EXPECT_EQ(clone_repo("https://nowhere.invalid/app.git", parent()).error().text, "");
}

TEST_F(CloneRepo, RefusedCallsNeverStartGit)
{
    fakes.install("git", "", 0);
    std::filesystem::create_directories(fakes.root() / "projects" / "folder");
    std::ofstream(fakes.root() / "projects" / "file") << "x";
    std::filesystem::create_directory_symlink(fakes.root() / "projects" / "folder", fakes.root() / "projects" / "link");
    for (const char* name : {"folder", "file", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(clone_repo(std::string("https://example.org/team/") + name + ".git", parent()).error().text,
                  "errors.folderExists|" + parent() + "/" + name);
    }
    EXPECT_EQ(clone_repo("https://example.org/.git", parent()).error().text, "errors.repoUrlInvalid");
    EXPECT_EQ(clone_repo("//", parent()).error().text, "errors.repoUrlInvalid");
    EXPECT_EQ(fakes.arguments("git"), std::nullopt);
}

TEST(CloneRepoWithoutGit, FailsWithGitNotFound)
{
    FakePrograms fakes(PathMode::Only);
    EXPECT_EQ(clone_repo("https://example.org/team/app.git", fakes.root().path().string()).error().text,
              "errors.gitNotFound|program not found");
}

TEST(CloneRepoWithRealGit, ClonesALocalRepositoryAndReportsGitsRefusal)
{
    tbk::testing::TempFolder root;
    ProcessSpec init;
    init.argv = {"git", "init", "--quiet", "--bare", (root / "origin.git").string()};
    const auto initialised = run_process(init);
    if (!initialised || initialised->exit_code != 0) GTEST_SKIP() << "git is not usable here";

    const auto cloned = clone_repo((root / "origin.git").string(), root.path().string());
    ASSERT_TRUE(cloned.has_value()) << cloned.error().text;
    EXPECT_EQ(*cloned, (root / "origin").string());
    EXPECT_TRUE(std::filesystem::is_directory(root / "origin" / ".git"));

    const auto again = clone_repo((root / "origin.git").string(), root.path().string());
    EXPECT_EQ(again.error().text, "errors.folderExists|" + (root / "origin").string());

    // Read as an option this would be accepted; after "--" git looks for a repository of that name.
    const auto option_like = clone_repo("--template=" + (root / "other").string(), root.path().string());
    ASSERT_FALSE(option_like.has_value());
    EXPECT_TRUE(option_like.error().text.starts_with("fatal:")) << option_like.error().text;
    EXPECT_NE(option_like.error().text.find("'--template="), std::string::npos) << option_like.error().text;
    EXPECT_FALSE(std::filesystem::exists(root / "other"));
}

} // namespace
