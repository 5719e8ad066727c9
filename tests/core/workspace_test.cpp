#include "core/workspace.hpp"

#include <gtest/gtest.h>

using namespace tbk;

namespace {

struct PathCase {
    const char* name;
    std::string (*function)(std::string_view);
    const char* input;
    const char* expected;
};

std::string host_path_in_ubuntu(std::string_view path)
{
    return workspace::host_path(WslTarget{"Ubuntu"}, path);
}

std::string host_path_local(std::string_view path)
{
    return workspace::host_path(LocalTarget{}, path);
}

std::string linux_path_in_ubuntu(std::string_view path)
{
    return workspace::linux_path_in_distro("Ubuntu", path);
}

std::string shown_name(std::string_view path)
{
    return workspace::display_name(path);
}

class WorkspacePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(WorkspacePaths, MapAsTheTableSays)
{
    const auto& c = GetParam();
    EXPECT_EQ(c.function(c.input), c.expected) << "input: " << c.input;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspacePaths, ::testing::ValuesIn(std::vector<PathCase>{
    {"HostPathWsl", host_path_in_ubuntu, "/home/dev/app", R"(\\wsl.localhost\Ubuntu\home\dev\app)"},
    {"HostPathWslRoot", host_path_in_ubuntu, "/", R"(\\wsl.localhost\Ubuntu\)"},
    {"HostPathLocal", host_path_local, R"(C:\work\app)", R"(C:\work\app)"},
    {"HostPathLocalSlashesKept", host_path_local, "/home/dev/app", "/home/dev/app"},
    // Repeated and trailing separators are kept; nothing is inserted after the name.
    {"HostPathRepeatedSeparators", host_path_in_ubuntu, "//srv//app/", R"(\\wsl.localhost\Ubuntu\\srv\\app\)"},
    {"HostPathRelative", host_path_in_ubuntu, "home", R"(\\wsl.localhost\Ubuntuhome)"},
    {"LinuxPathFromShare", linux_path_in_ubuntu, R"(\\wsl.localhost\Ubuntu\home\dev\app)", "/home/dev/app"},
    {"LinuxPathShareRootOnly", linux_path_in_ubuntu, R"(\\wsl.localhost\Ubuntu)", ""},
    {"LinuxPathOtherCase", linux_path_in_ubuntu, R"(\\wsl.localhost\ubuntu\home)", "//wsl.localhost/ubuntu/home"},
    {"LinuxPathAlreadyLinux", linux_path_in_ubuntu, "/home/dev", "/home/dev"},
    {"LinuxPathOlderShareName", linux_path_in_ubuntu, R"(\\wsl$\Ubuntu\home)", "//wsl$/Ubuntu/home"},
    {"LinuxPathShorterThanPrefix", linux_path_in_ubuntu, R"(\\wsl)", "//wsl"},
    {"DisplayNameTrailingBackslash", shown_name, R"(C:\work\app\)", "app"},
    {"DisplayNameLinux", shown_name, "/home/dev/app", "app"},
    {"DisplayNameDriveRoot", shown_name, R"(C:\)", "C:"},
    {"DisplayNameRoot", shown_name, "/", "/"},
    {"DisplayNameEmpty", shown_name, "", ""},
    {"DisplayNameOnlySeparators", shown_name, R"(/\/)", R"(/\/)"},
    {"DisplayNameMixedSeparators", shown_name, R"(C:\work/app//)", "app"},
    {"DisplayNameBare", shown_name, "app", "app"},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(WorkspacePaths, LinuxPathUndoesHostPathForAbsolutePaths)
{
    for (const char* path : {"/", "/home/dev/app", "/srv/with space/ünïcode", "/a//b/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(workspace::linux_path_in_distro("Debian-12", workspace::host_path(WslTarget{"Debian-12"}, path)), path);
    }
}

} // namespace
