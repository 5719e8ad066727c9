#include "core/panic.hpp"

#include "core/files.hpp"
#include "support/build_facts.hpp"
#include "support/temp_folder.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

using namespace tbk;

TEST(PanicEntry, HasTheTimeThenTheDescription)
{
    EXPECT_EQ(panic_description("src/lib.cpp", 12, 5, "boom"), "panicked at src/lib.cpp:12:5:\nboom");
    EXPECT_EQ(panic_description("src/lib.cpp", 12, 5, ""), "panicked at src/lib.cpp:12:5");
    EXPECT_EQ(panic_log_entry(1700000000, "panicked at a:1:2:\nx"), "[1700000000] panicked at a:1:2:\nx\n");
    EXPECT_EQ(panic_log_entry(-5, "d"), "[0] d\n");
}

/// The child of a death test runs the test again from the start, so the folder it writes to is
/// handed down through the environment rather than made anew.
class PanicDeath : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv("TBK_PANIC_TEST_FOLDER")) {
            folder = inherited;
        } else {
            m_owned = std::make_unique<tbk::testing::TempFolder>();
            folder = m_owned->path();
            ::setenv("TBK_PANIC_TEST_FOLDER", folder.c_str(), 1);
        }
    }
    void TearDown() override { ::unsetenv("TBK_PANIC_TEST_FOLDER"); }

    std::filesystem::path folder;

private:
    std::unique_ptr<tbk::testing::TempFolder> m_owned;
};

TEST_F(PanicDeath, AppendsOneEntryAndEndsTheProcess)
{
    const auto log = folder / "panic.log";
    ASSERT_TRUE(write_file_atomically(log, "[1] earlier entry\n").has_value());
    EXPECT_EXIT(
        {
            install_panic_hook(log);
            panic("repli projects.db impossible: \"disk I/O error\"");
        },
        ::testing::ExitedWithCode(panic_exit_status), "panicked at tests/core/panic_test.cpp:[0-9]+:[0-9]+:\nrepli projects.db impossible");
    const auto text = read_file_text(log).value();
    const std::regex entry(R"(\[1\] earlier entry\n\[[0-9]+\] panicked at tests/core/panic_test\.cpp:[0-9]+:[0-9]+:\nrepli projects\.db impossible: "disk I/O error"\n)");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST_F(PanicDeath, WithoutTheHookOnlyStandardErrorHearsOfIt)
{
    // A child that never installed the hook: nothing may be written anywhere else.
    EXPECT_EXIT(panic("impossible de résoudre app_config_dir"), ::testing::ExitedWithCode(panic_exit_status),
                "impossible de résoudre app_config_dir");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(PanicDeath, UncaughtExceptionTakesTheSameRoad)
{
    const auto log = folder / "panic.log";
    EXPECT_EXIT(
        {
            install_panic_hook(log);
            std::thread([] { throw std::runtime_error("worker failed"); }).join();
        },
        ::testing::ExitedWithCode(panic_exit_status), "uncaught exception: worker failed");
    EXPECT_NE(read_file_text(log).value().find("uncaught exception: worker failed"), std::string::npos);
}

TEST_F(PanicDeath, FatalSignalTakesTheSameRoad)
{
    if (tbk::testing::address_sanitizer_on()) GTEST_SKIP() << "the sanitizers own the fatal signals in this build";
    const auto log = folder / "panic.log";
    EXPECT_EXIT(
        {
            install_panic_hook(log);
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(panic_exit_status), "fatal signal SIGSEGV");
    EXPECT_NE(read_file_text(log).value().find("fatal signal SIGSEGV"), std::string::npos);
}
