// The real program in window mode under a virtual display: the embedded page loads from the
// custom scheme, calls the back end through the window bridge, and the program ends with exit
// status 0 once its window closes (in smoke mode, after the page's app_version call and a press
// of each mouse side button), after the upload that the window's close request starts.
#include "core/fake_backend.hpp"
#include "core/json.hpp"
#include "support/build_facts.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tbk::testing::find_on_path;

} // namespace

TEST(TallowdeskWindow, PageCallsTheBackEndThroughTheBridgeAndTheProgramEndsWithItsWindow)
{
    const auto xvfb_run = find_on_path("xvfb-run");
    if (xvfb_run.empty()) GTEST_SKIP() << "xvfb-run is not on PATH";

    tbk::testing::TempFolder folder;
    const auto config = folder / "config";
    std::filesystem::create_directories(config);
    const auto output = folder / "output.txt";
    // The upload at start fails, so that "app_opened" is still queued when the window closes.
    tbk::test_support::FakeBackend service;
    service.answer_in_turn({{500, "", "text/plain"}, {200, "{}"}});

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TBK_BACKEND_URL", service.base_url().c_str(), 1);
        // Standard output goes to a file: the page's helper processes may keep it open a moment
        // after the program has ended, and the test reads it once the program is gone.
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) ::_exit(126);
        ::dup2(file, STDOUT_FILENO);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("TBK_SMOKE", "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // In the sanitizer build, GTK, fontconfig, pango and WebKit keep one-time allocations to
        // the end of the process, which the leak checker reports by the hundred; our own code's
        // leaks are checked by the unit tests, which open no window.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        ::execl(xvfb_run.c_str(), "xvfb-run", "-a", tbk::testing::tallowdesk_path(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    std::ifstream stream(output);
    const std::string printed{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    EXPECT_NE(printed.find("tallowdesk: first command through the window bridge: "), std::string::npos) << printed;
    // The mouse side buttons reach the page as its back (3) and forward (4) buttons.
    EXPECT_NE(printed.find(R"(tallowdesk: side buttons seen by the page: ["mousedown 3","mouseup 3","mousedown 4","mouseup 4"])"),
              std::string::npos)
        << printed;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
    // The program kept its files where it was told to.
    EXPECT_TRUE(std::filesystem::exists(config / "com.tallowbrook.ide"));

    // The close request's upload went out before the program ended, with the event the start
    // could not deliver.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) EXPECT_EQ(request.path, "/v1/telemetry/events");
    const auto closing = tbk::parse_json(requests[1].body).value();
    ASSERT_EQ(closing.at("events").size(), 1U);
    EXPECT_EQ(closing.at("events")[0].at("eventType"), "app_opened");
}

TEST(TallowdeskWindow, WithoutADisplaySaysSoAndHowToStartIt)
{
    tbk::testing::TempFolder folder;
    const auto errors = folder / "errors.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) ::_exit(126);
        ::dup2(file, STDERR_FILENO);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(tbk::testing::tallowdesk_path(), "tallowdesk", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream stream(errors);
    const std::string printed{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    for (const char* part : {"no display", "xvfb-run", "--serve"}) EXPECT_NE(printed.find(part), std::string::npos) << part;
    // Nothing was set up: the data root was not created.
    EXPECT_FALSE(std::filesystem::exists(folder / "config" / "com.tallowbrook.ide"));
}
