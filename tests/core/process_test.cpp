#include "core/process.hpp"

#include "core/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace tbk;
using namespace std::chrono_literals;

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell)
{
    // Words a shell would expand, split or redirect arrive as they are.
    const std::vector<std::string> words = {"$(touch /tmp/never)", "a b", "*", "'quoted'", "x; exit 3", ""};
    ProcessSpec spec;
    spec.argv = {"printf", "[%s]\\n"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    const auto output = run_process(spec).value();
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.standard_output, "[$(touch /tmp/never)]\n[a b]\n[*]\n['quoted']\n[x; exit 3]\n[]\n");
}

TEST(ProcessRunner, UsesTheFolderEnvironmentAndInputItIsGiven)
{
    tbk::testing::TempFolder folder;
    ProcessSpec spec;
    spec.argv = {"sh", "-c", "pwd; printf '%s\\n' \"$TBK_PROBE\"; cat; echo oops >&2; exit 7"};
    spec.working_folder = folder.path();
    spec.environment_overrides = {{"TBK_PROBE", "value with spaces"}};
    spec.standard_input = std::string(200000, 'i');   // more than a pipe holds at once
    const auto output = run_process(spec).value();
    EXPECT_EQ(output.exit_code, 7);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.standard_output, folder.path().string() + "\nvalue with spaces\n" + spec.standard_input);
    EXPECT_EQ(output.standard_error, "oops\n");
}

TEST(ProcessRunner, AnOverrideReplacesTheVariableOfItsNameOnly)
{
    const tbk::testing::ScopedVariable kept{"TBK_KEPT", "k"};
    const tbk::testing::ScopedVariable replaced{"TBK_REPLACED", "old"};
    const auto entries = environment_with({{"TBK_REPLACED", "new=value"}, {"TBK_ADDED", ""}});
    const auto count = [&](std::string_view prefix) {
        return std::ranges::count_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    };
    EXPECT_EQ(count("TBK_KEPT=k"), 1);
    EXPECT_EQ(count("TBK_REPLACED="), 1);
    EXPECT_EQ(count("TBK_REPLACED=new=value"), 1);
    EXPECT_EQ(count("TBK_ADDED="), 1);
    ExecTexts texts(entries);
    EXPECT_EQ(texts.data()[entries.size()], nullptr);
    EXPECT_STREQ(texts.data()[0], entries[0].c_str());
}

TEST(ProcessRunner, MissingProgramIsAnError)
{
    ProcessSpec spec;
    spec.argv = {"/nonexistent/program"};
    const auto result = run_process(spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("(os error 2)"), std::string::npos) << result.error().text;
    EXPECT_EQ(result.error().kind, ErrorKind::Other);
}

TEST(ProcessRunner, NameOnNoFolderOfPathIsProgramNotFound)
{
    ProcessSpec spec;
    spec.argv = {"tbk-no-such-program-anywhere"};
    const auto result = run_process(spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::ProgramNotFound);
    EXPECT_NE(result.error().text.find("(os error 2)"), std::string::npos) << result.error().text;
}

TEST(ProcessRunner, TimeLimitEndsTheWholeProcessGroup)
{
    tbk::testing::TempFolder folder;
    const auto pid_file = folder / "grandchild.pid";
    ProcessSpec spec;
    // The child starts a grandchild that keeps the output open, then waits forever itself.
    spec.argv = {"sh", "-c", "sleep 300 & echo $! > \"$1\"; echo started; wait", "sh", pid_file.string()};
    spec.time_limit = 300ms;
    const auto output = run_process(spec).value();
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.signal_number, SIGKILL);
    EXPECT_EQ(output.standard_output, "started\n");
    const auto grandchild = std::stoi(read_file_text(pid_file).value());
    // Killed with its group (it may linger as a zombie of init for an instant, but never runs on).
    bool gone = false;
    for (int attempt = 0; attempt < 200 && !gone; ++attempt) {
        const auto state = read_file_text("/proc/" + std::to_string(grandchild) + "/stat");
        gone = !state || state->find(") Z") != std::string::npos;
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST(ProcessRunner, ChildThatClosesItsOutputIsStillHeldToTheLimit)
{
    ProcessSpec spec;
    spec.argv = {"sh", "-c", "exec >&- 2>&-; sleep 300"};
    spec.time_limit = 200ms;
    const auto output = run_process(spec).value();
    EXPECT_TRUE(output.timed_out);
}

TEST(ProcessRunner, DescendantThatLeftTheGroupDoesNotHoldTheCallerPastTheLimit)
{
    tbk::testing::TempFolder folder;
    const auto pid_file = folder / "escaped.pid";
    ProcessSpec spec;
    // The descendant starts a session of its own, out of reach of the group kill, and keeps
    // the output open; the call must still end at the limit (otherwise it hangs for ten minutes).
    spec.argv = {"sh", "-c", "setsid sleep 600 & echo $! > \"$1\"; echo started; wait", "sh", pid_file.string()};
    spec.time_limit = 300ms;
    const auto output = run_process(spec).value();
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.standard_output, "started\n");
    const auto escaped = read_file_text(pid_file);
    ASSERT_TRUE(escaped.has_value());
    ::kill(std::stoi(*escaped), SIGKILL);
}
