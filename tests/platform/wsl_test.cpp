#include "platform/wsl.hpp"

#include "core/files.hpp"
#include "support/fake_program.hpp"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tbk;
using namespace std::chrono_literals;
using tbk::testing::FakePrograms;
using tbk::testing::PathMode;

namespace {

/// `text` (UTF-8) as wsl.exe writes it: UTF-16 little-endian.
std::string utf16le(std::u16string_view text)
{
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

/// A literal with its NUL characters, as wsl.exe writes it.
template <std::size_t Size>
std::string utf16le(const char16_t (&text)[Size])
{
    return utf16le(std::u16string_view(text, Size - 1));
}

struct DistroCase {
    const char* name;
    std::string output;
    std::vector<std::string> expected;
};

class DistroNames : public ::testing::TestWithParam<DistroCase> {};

TEST_P(DistroNames, CleansTheListAndDropsDockers)
{
    EXPECT_EQ(wsl::distro_names(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DistroNames, ::testing::ValuesIn(std::vector<DistroCase>{
    {"CarriageReturns", utf16le(u"Ubuntu\r\nDebian\r\n"), {"Ubuntu", "Debian"}},
    {"PrintedOrderKept", utf16le(u"kali-linux\nAlpine\n"), {"kali-linux", "Alpine"}},
    {"TrailingNuls", utf16le(u"Ubuntu\0\0\r\n"), {"Ubuntu"}},
    {"SpacesAndNulsInterleaved", utf16le(u"  Ubuntu  \r\n\0 Debian \0\r\n"), {"Ubuntu", "Debian"}},
    {"DockersAnyCase", utf16le(u"DOCKER-DESKTOP\r\nUbuntu\r\nDocker-Desktop-Data\r\n"), {"Ubuntu"}},
    {"OtherDockerLikeNamesKept", utf16le(u"docker-desktop-2\r\nmy-docker-desktop\r\n"), {"docker-desktop-2", "my-docker-desktop"}},
    {"EmptyLinesDropped", utf16le(u"\r\n\r\n  \r\nUbuntu"), {"Ubuntu"}},
    {"OddByteDropped", utf16le(u"Ubuntu\r\nDebian") + "\x41", {"Ubuntu", "Debian"}},
    {"Nothing", "", {}},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeUtf16le, PairsSurrogatesAndReplacesBrokenOnes)
{
    EXPECT_EQ(wsl::decode_utf16le(utf16le(u"Ubunt\u00fc \U0001F600")), "Ubunt\xC3\xBC \xF0\x9F\x98\x80");
    EXPECT_EQ(wsl::decode_utf16le(utf16le(std::u16string{0xD83D, u'A'})), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(wsl::decode_utf16le(utf16le(std::u16string{u'A', 0xDE00})), "A\xEF\xBF\xBD");
    EXPECT_EQ(wsl::decode_utf16le(utf16le(std::u16string{0xD83D})), "\xEF\xBF\xBD");
    EXPECT_EQ(wsl::decode_utf16le("A"), "");
}

TEST(FindArguments, AreExactlyTheSearchExpression)
{
    const std::string format = "%y\\t%p\\n";
    ASSERT_EQ(format.size(), 8u);
    EXPECT_EQ(wsl::find_arguments("Ubuntu", "/home/dev/app", "main"),
              (std::vector<std::string>{"-d", "Ubuntu", "--exec", "find", "/home/dev/app", "-mindepth", "1", "(", "(",
                                        "-name", "node_modules", "-o", "-name", ".git", "-o", "-name", "target", "-o",
                                        "-name", "dist", ")", "-prune", "-iname", "*main*", "-printf", format, ")", "-o",
                                        "-iname", "*main*", "-printf", format}));
    // The query is not escaped: an empty one matches every name.
    const auto every = wsl::find_arguments("Ubuntu", "/", "");
    EXPECT_EQ(every[23], "**");
    EXPECT_EQ(wsl::find_arguments("Ubuntu", "/", "a?[bc]")[23], "*a?[bc]*");
}

TEST(ParseFindOutput, TypeLetterTabPath)
{
    const std::string output = "d\t/r/src\nf\t/r/src/a.ts\r\nl\t/r/link\nno tab here\n\nf\t/r/with\ttab\nD\t/r/UPPER\nf\t/r/bad\xFFname";
    EXPECT_EQ(wsl::parse_find_output(output),
              (std::vector<wsl::FindHit>{{"/r/src", true},
                                         {"/r/src/a.ts", false},
                                         {"/r/link", false},
                                         {"/r/with\ttab", false},
                                         {"/r/UPPER", false},
                                         {"/r/bad\xEF\xBF\xBDname", false}}));
}

/// Calls with short limits, so that a hanging fake costs a fraction of a second.
const wsl::Limits short_limits{300ms, 300ms};

TEST(WslOperations, ListDistrosRunsListQuietAndDecodes)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", utf16le(u"Ubuntu-22.04\0\r\ndocker-desktop\r\nDebian\r\n"));
    EXPECT_EQ(wsl::list_distros().value(), (std::vector<std::string>{"Ubuntu-22.04", "Debian"}));
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-l", "-q"}));

    fakes.install("wsl.exe", utf16le(u"Ubuntu\r\n"), 1);
    EXPECT_EQ(wsl::list_distros().error().text, "errors.wslEnumFailed");
}

TEST(WslOperations, FindKeepsHitsOfAFailedRunAndFailsOnlyWithoutThem)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", "d\t/home/dev/app/src\nf\t/home/dev/app/src/main.rs\n", 1);
    const auto hits = wsl::find_in_distro("Ubuntu", "/home/dev/app", "main");
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    EXPECT_EQ(*hits, (std::vector<wsl::FindHit>{{"/home/dev/app/src", true}, {"/home/dev/app/src/main.rs", false}}));
    EXPECT_EQ(fakes.arguments("wsl.exe"), wsl::find_arguments("Ubuntu", "/home/dev/app", "main"));

    fakes.install("wsl.exe", "find: '/nope': No such file or directory\n", 1);
    EXPECT_EQ(wsl::find_in_distro("Ubuntu", "/nope", "x").error().text, "find unavailable");
    fakes.install("wsl.exe", "", 0);
    EXPECT_EQ(wsl::find_in_distro("Ubuntu", "/home", "x").value(), std::vector<wsl::FindHit>{});
}

TEST(WslOperations, FindRefusesRootsAndNamesThatAreNotPlain)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", "f\t/x\n");
    for (const auto& [distro, root] : std::vector<std::pair<std::string, std::string>>{
             {"Ubuntu", "-exec"}, {"Ubuntu", "src"}, {"Ubuntu", ""}, {"Ub untu", "/home"}, {"", "/home"}, {"a/b", "/home"}}) {
        SCOPED_TRACE(distro + " " + root);
        const auto hits = wsl::find_in_distro(distro, root, "x");
        ASSERT_FALSE(hits.has_value());
        EXPECT_EQ(hits.error().text, "find unavailable");
    }
    EXPECT_EQ(fakes.arguments("wsl.exe"), std::nullopt) << "wsl.exe must not run for a refused call";
}

TEST(WslOperations, HasCommandAndHomeDir)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", "/usr/bin/claude\n");
    EXPECT_TRUE(wsl::has_command("Ubuntu", "claude"));
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "bash", "-lic", "command -v claude"}));
    fakes.install("wsl.exe", "", 1);
    EXPECT_FALSE(wsl::has_command("Ubuntu", "claude"));
    EXPECT_FALSE(wsl::has_command("bad name", "claude"));

    fakes.install("wsl.exe", "  /home/dev \n");
    EXPECT_EQ(wsl::home_dir("Ubuntu"), "/home/dev");
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "bash", "-lc", "printf %s \"$HOME\""}));
    fakes.install("wsl.exe", " \n");
    EXPECT_EQ(wsl::home_dir("Ubuntu"), std::nullopt);
    fakes.install("wsl.exe", "/home/dev", 2);
    EXPECT_EQ(wsl::home_dir("Ubuntu"), std::nullopt);
}

TEST(WslOperations, WslpathBothWays)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", "\\\\wsl.localhost\\Ubuntu\\home\\dev\r\n");
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "/home/dev").value(), "\\\\wsl.localhost\\Ubuntu\\home\\dev");
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "wslpath", "-w", "/home/dev"}));

    fakes.install("wsl.exe", "/mnt/c/Users/me\n");
    EXPECT_EQ(wsl::wslpath_to_linux("Ubuntu", "C:\\Users\\me").value(), "/mnt/c/Users/me");
    EXPECT_EQ(fakes.arguments("wsl.exe"), (std::vector<std::string>{"-d", "Ubuntu", "--", "wslpath", "-u", "C:\\Users\\me"}));

    fakes.install("wsl.exe", "");
    EXPECT_EQ(wsl::wslpath_to_linux("Ubuntu", "C:\\").value(), "");
    fakes.install("wsl.exe", "wslpath: bad\n", 1);
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "/nope").error().text, "errors.wslPathFailed|/nope");
}

TEST(WslOperations, WslpathRefusesOptionLikePathsWithoutRunning)
{
    FakePrograms fakes;
    fakes.install("wsl.exe", "/x\n");
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "-a").error().text, "errors.wslPathFailed|-a");
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "home/dev").error().text, "errors.wslPathFailed|home/dev");
    EXPECT_EQ(wsl::wslpath_to_linux("Ubuntu", "-u").error().text, "errors.wslPathFailed|-u");
    EXPECT_EQ(wsl::wslpath_to_linux("Ubuntu --exec", "C:\\").error().text, "errors.wslPathFailed|C:\\");
    EXPECT_EQ(fakes.arguments("wsl.exe"), std::nullopt);
}

TEST(WslOperations, MissingWslAnswersAsTheOperationsSay)
{
    FakePrograms fakes(PathMode::Only);
    const auto not_found = os_error_text(ENOENT);
    EXPECT_EQ(wsl::list_distros().error().text, "errors.wslNotDetected|" + not_found);
    EXPECT_EQ(wsl::find_in_distro("Ubuntu", "/home", "x").error().text, not_found);
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "/home").error().text, not_found);
    EXPECT_EQ(wsl::wslpath_to_linux("Ubuntu", "C:\\").error().text, not_found);
    EXPECT_FALSE(wsl::has_command("Ubuntu", "claude"));
    EXPECT_EQ(wsl::home_dir("Ubuntu"), std::nullopt);
}

TEST(WslOperations, AHangingWslIsKilledWithEverythingItStarted)
{
    FakePrograms fakes;
    const auto pid_file = fakes.root() / "helper.pid";
    // The fake starts a helper of its own and waits for it, as wsl.exe waits for the distribution.
    fakes.install("wsl.exe", "", 0, "/bin/sleep 600 & echo $! > '" + pid_file.string() + "'; wait");

    // Long enough for the fake to start its helper even on a loaded machine.
    EXPECT_EQ(wsl::run_wsl({"-l", "-q"}, 2s).error().text, "wsl.exe timeout");
    const auto helper = read_file_text(pid_file);
    ASSERT_TRUE(helper.has_value());
    const pid_t helper_id = std::stoi(*helper);
    bool gone = false;
    for (int attempt = 0; attempt < 200 && !gone; ++attempt) {
        const auto state = read_file_text("/proc/" + std::to_string(helper_id) + "/stat");
        gone = !state || state->find(") Z") != std::string::npos;
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "the helper outlived the time-out";

    EXPECT_EQ(wsl::list_distros(short_limits).error().text, "errors.wslNotDetected|wsl.exe timeout");
    EXPECT_EQ(wsl::find_in_distro("Ubuntu", "/", "x", short_limits).error().text, "wsl.exe timeout");
    EXPECT_EQ(wsl::wslpath_to_windows("Ubuntu", "/", short_limits).error().text, "wsl.exe timeout");
    EXPECT_FALSE(wsl::has_command("Ubuntu", "claude", short_limits));
    EXPECT_EQ(wsl::home_dir("Ubuntu", short_limits), std::nullopt);
}

} // namespace
