#include "shell/claude_config.hpp"

#include "core/files.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tbk;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

using tbk::testing::write_text;

constexpr const char* restored_line =
    "[claude.json] corrompu au-delà du réparable → restauré depuis le backup au boot\n";

std::string cut_line(int bytes)
{
    return "[claude.json] réparé au boot (junk de fin tronqué : " + std::to_string(bytes) + " octets)\n";
}

std::optional<std::string> read_if_present(const fs::path& file)
{
    auto text = read_file_text(file);
    if (!text) return std::nullopt;
    return *text;
}

struct RepairCase {
    std::string name;
    std::optional<std::string> file;   // nothing: no ~/.claude.json
    std::optional<std::string> backup; // nothing: no backup
    std::optional<std::string> file_after;
    std::optional<std::string> backup_after;
    std::string line;
};

class ClaudeJsonRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(ClaudeJsonRepair, LeavesFileBackupAndLineAsExpected)
{
    const auto& c = GetParam();
    TempFolder home;
    const auto file = home / ".claude.json";
    const auto backup = home / ".claude.json.ide-bak";
    if (c.file) write_text(file, *c.file);
    if (c.backup) write_text(backup, *c.backup);

    ::testing::internal::CaptureStderr();
    claude_config::repair_claude_json(home.path());
    const auto line = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_if_present(file), c.file_after);
    EXPECT_EQ(read_if_present(backup), c.backup_after);
    EXPECT_EQ(line, c.line);
    // Writes go through a temporary sibling; none may be left behind.
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

const std::string saved = "{\"saved\":true}";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeJsonRepair,
    ::testing::ValuesIn(std::vector<RepairCase>{
        // A valid file stays as it is and refreshes the copy.
        {"Valid", "{\"a\":1}\n", std::nullopt, "{\"a\":1}\n", "{\"a\":1}\n", ""},
        {"ValidRefreshesStaleBackup", " [1, 2] ", saved, " [1, 2] ", " [1, 2] ", ""},
        {"ValidWithRepeatedKey", "{\"a\":1,\"a\":2}", std::nullopt, "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", ""},
        // Junk after the first value is cut; white space after the value counts as junk.
        {"TrailingJunk", "{\"a\":1}xyz\n", saved, "{\"a\":1}", "{\"a\":1}", cut_line(4)},
        {"TwoObjects", "{\"a\":1}\n{\"b\":2}\n", std::nullopt, "{\"a\":1}", "{\"a\":1}", cut_line(9)},
        {"LeadingSpaceKept", "  {\"a\":[1,{}]} }", std::nullopt, "  {\"a\":[1,{}]}", "  {\"a\":[1,{}]}", cut_line(2)},
        {"NumberThenJunk", "123 junk", std::nullopt, "123", "123", cut_line(5)},
        {"StringThenJunk", "\"x\"y", std::nullopt, "\"x\"", "\"x\"", cut_line(1)},
        {"NullThenBrace", "null}", std::nullopt, "null", "null", cut_line(1)},
        // A number or literal glued to more letters is no value: the copy comes back.
        {"NumberGluedToLetters", "123xyz", saved, saved, saved, restored_line},
        {"LiteralGluedToLetters", "truest", saved, saved, saved, restored_line},
        {"NumberGluedWithoutBackup", "123xyz", std::nullopt, "123xyz", std::nullopt, ""},
        // Broken values are restored when the copy is valid, and left alone otherwise.
        {"CutObject", "{\"a\":", saved, saved, saved, restored_line},
        {"BadEscapeInFirstValue", "[\"\\q\"] junk", saved, saved, saved, restored_line},
        {"Empty", "", saved, saved, saved, restored_line},
        {"WhiteSpaceOnly", " \n\t\r\n", saved, saved, saved, restored_line},
        {"EmptyWithoutBackup", "", std::nullopt, "", std::nullopt, ""},
        {"EmptyWithBrokenBackup", "", "{\"saved\":", "", "{\"saved\":", ""},
        {"EmptyWithJunkyBackup", "", "{}x", "", "{}x", ""},
        {"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBF{}", saved, saved, saved, restored_line},
        // A file that is not UTF-8 is not touched, nor is the copy.
        {"NotUtf8", "{\"a\":\"\xFF\"}junk", saved, "{\"a\":\"\xFF\"}junk", saved, ""},
        // A missing file is not recreated from the copy.
        {"MissingFile", std::nullopt, saved, std::nullopt, saved, ""},
    }),
    [](const auto& info) { return info.param.name; });

/// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(ClaudeJsonRepairHome, UsesHomeAndDoesNothingWithoutOne)
{
    TempFolder home;
    TempFolder working;
    const auto broken = std::string("{\"a\":1}junk");
    write_text(home / ".claude.json", broken);
    // A repair that joined an empty home folder would land in the working folder.
    write_text(working / ".claude.json", broken);
    const auto previous_folder = fs::current_path();
    fs::current_path(working.path());

    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
        ScopedEnv no_home("HOME", value);
        claude_config::repair_claude_json();
        EXPECT_EQ(read_if_present(working / ".claude.json"), broken);
        EXPECT_FALSE(fs::exists(working / ".claude.json.ide-bak"));
        EXPECT_EQ(read_if_present(home / ".claude.json"), broken);
    }
    {
        ScopedEnv with_home("HOME", home.path().c_str());
        ::testing::internal::CaptureStderr();
        claude_config::repair_claude_json();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), cut_line(4));
    }
    fs::current_path(previous_folder);
    EXPECT_EQ(read_if_present(home / ".claude.json"), "{\"a\":1}");
    EXPECT_EQ(read_if_present(home / ".claude.json.ide-bak"), "{\"a\":1}");
}

TEST(ClaudeJsonRepairFiles, BackupAndRepairKeepThePermissionsOfTheFile)
{
    const auto previous_mask = ::umask(022);
    for (const mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE(mode);
        for (const std::string content : {"{\"token\":\"x\"}", "{\"token\":\"x\"} junk"}) {
            SCOPED_TRACE(content);
            TempFolder home;
            const auto file = home / ".claude.json";
            write_text(file, content);
            ASSERT_EQ(::chmod(file.c_str(), mode), 0);
            claude_config::repair_claude_json(home.path());
            struct stat info {};
            ASSERT_EQ(::stat((home / ".claude.json.ide-bak").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, mode);
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, mode);
        }
    }
    ::umask(previous_mask);
}

TEST(ClaudeJsonRepairFiles, LinkedFileIsRepairedWhereItLives)
{
    TempFolder home;
    TempFolder elsewhere;
    write_text(elsewhere / "claude.json", "{\"a\":1}x");
    fs::create_symlink(elsewhere / "claude.json", home / ".claude.json");
    claude_config::repair_claude_json(home.path());
    EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
    EXPECT_EQ(read_if_present(elsewhere / "claude.json"), "{\"a\":1}");
    EXPECT_EQ(read_if_present(home / ".claude.json.ide-bak"), "{\"a\":1}");
}

} // namespace
