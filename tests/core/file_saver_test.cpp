// The saver of state files: the latest content of each file wins, writes run one at a time in the
// order their files were first queued, flush() waits for them, and nothing queued is lost when
// the saver goes.
#include "core/file_saver.hpp"

#include "support/held_saver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tbk;

namespace {

/// What the writes of a test did, in order.
class WriteLog {
public:
    FileSaver::Write write(std::string what)
    {
        return [this, what = std::move(what)] {
            std::lock_guard lock(m_mutex);
            m_done.push_back(what);
        };
    }
    std::vector<std::string> done()
    {
        std::lock_guard lock(m_mutex);
        return m_done;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_done;
};

} // namespace

TEST(FileSaver, OnlyTheLatestContentOfAFileWaitsAndFilesKeepTheirTurn)
{
    WriteLog log;
    FileSaver saver;
    {
        tbk::testing::HeldSaver held(saver);
        saver.save("/data/a.json", log.write("a1"));
        saver.save("/data/b.json", log.write("b1"));
        saver.save("/data/a.json", log.write("a2"));
        saver.save("/data/a.json", log.write("a3"));
        EXPECT_TRUE(log.done().empty());
    }
    saver.flush();
    EXPECT_EQ(log.done(), (std::vector<std::string>{"a3", "b1"}));

    // A file queued again once its write ran is written again.
    saver.save("/data/a.json", log.write("a4"));
    saver.flush();
    EXPECT_EQ(log.done(), (std::vector<std::string>{"a3", "b1", "a4"}));
}

TEST(FileSaver, ContentQueuedWhileItsFileIsBeingWrittenFollowsIt)
{
    WriteLog log;
    FileSaver saver;
    tbk::testing::HeldSaver in_flight(saver, "/data/a.json");
    saver.save("/data/a.json", log.write("a2"));
    EXPECT_TRUE(log.done().empty());
    in_flight.release();
    saver.flush();
    EXPECT_EQ(log.done(), std::vector<std::string>{"a2"});
}

TEST(FileSaver, WritesThatStillWaitRunBeforeTheSaverGoes)
{
    WriteLog log;
    auto saver = std::make_unique<FileSaver>();
    auto held = std::make_unique<tbk::testing::HeldSaver>(*saver);
    saver->save("/data/a.json", log.write("a"));
    saver->save("/data/b.json", log.write("b"));
    // The saver goes while its thread is still held: the release comes from the end of the test
    // after the destruction has begun.
    std::thread releaser([&held] { held->release(); });
    saver.reset();
    releaser.join();
    EXPECT_EQ(log.done(), (std::vector<std::string>{"a", "b"}));
}

TEST(FileSaver, AWriteThatThrowsDoesNotStopTheOthers)
{
    WriteLog log;
    FileSaver saver;
    ::testing::internal::CaptureStderr();
    saver.save("/data/a.json", [] { throw std::runtime_error("no memory"); });
    saver.save("/data/b.json", log.write("b"));
    saver.flush();
    const auto report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.done(), std::vector<std::string>{"b"});
    EXPECT_NE(report.find("/data/a.json"), std::string::npos) << report;
    EXPECT_NE(report.find("no memory"), std::string::npos) << report;
}
