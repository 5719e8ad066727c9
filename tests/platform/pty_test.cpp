// The pseudo-terminal layer on real terminals: the output ends with the program started on the
// terminal, and readers and writers of a dropped terminal end.
#include "platform/pty.hpp"

#include <array>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::platform;

TEST(Pty, AReaderEndsOnceItsTerminalIsDroppedEvenWithOutputWaiting)
{
    auto pty = Pty::open({24, 80}).value();
    // Far more output than the terminal buffers, then a program that keeps the terminal open.
    const auto child = pty->spawn({{"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; exec sleep 300"}, std::nullopt, {}}).value();
    auto reader = pty->clone_reader(child).value();
    std::array<char, 8192> buffer;
    ASSERT_GT(reader.read(buffer).value(), 0u); // the output is flowing, and more waits behind it

    pty.reset();
    // A descendant that keeps writing cannot keep the reader (and whoever waits for it) going.
    EXPECT_EQ(reader.read(buffer).value(), 0u);
    child->kill();
    EXPECT_TRUE(child->wait_for_end(std::chrono::milliseconds(-1)));
}

namespace {

/// Reads `reader` to the end of its output.
std::string read_pty_output_to_end(PtyReader& reader)
{
    std::array<char, 8192> buffer;
    std::string text;
    while (const auto count = reader.read(buffer).value()) {
        text.append(buffer.data(), count);
        // Busy with each chunk, as a session's reader is: a helper that writes on refills the
        // terminal between two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text;
}

} // namespace

TEST(Pty, TheOutputEndsWithTheProgramAndKeepsWhatItWrote)
{
    struct Case {
        const char* name;
        const char* script;
    };
    for (const Case& each : {
             Case{"plain exit", "echo bye"},
             // Children left on the terminal that outlive the program: a job in a process group
             // of its own, as an interactive shell starts it, and a helper deaf to the hang-up
             // that the program's exit sends to its own group.
             Case{"job keeps the terminal", "set -m; sleep 300 & echo \"job $!\"; echo bye"},
             Case{"helper keeps the terminal", "trap '' HUP; sleep 300 & echo bye"},
             // The terminal's end of file comes before the program's end.
             Case{"program lets go of the terminal first", "echo bye; exec </dev/null >/dev/null 2>&1; sleep 1"},
         }) {
        SCOPED_TRACE(each.name);
        auto pty = Pty::open({24, 80}).value();
        const auto child = pty->spawn({{"/bin/sh", "-c", each.script}, std::nullopt, {}}).value();
        auto reader = pty->clone_reader(child).value();
        const auto text = read_pty_output_to_end(reader);
        EXPECT_NE(text.find("bye\r\n"), std::string::npos) << text;
        // The output ended because the program did: the reader has reaped it already.
        EXPECT_TRUE(child->reap_if_exited());
        // What the program left behind is the test's to end.
        if (const auto job = text.find("job "); job != std::string::npos) ::kill(std::stoi(text.substr(job + 4)), SIGKILL);
        child->kill_group();
    }
}

TEST(Pty, AHelperThatWritesOnCannotKeepTheOutputGoingOnceTheProgramEnded)
{
    auto pty = Pty::open({24, 80}).value();
    // The helper writes without end, deaf to the hang-up of the program's exit; the program
    // ends when told to, with the helper's output flowing.
    const auto child =
        pty->spawn({{"/bin/sh", "-c", "trap '' HUP; stty -echo; yes spam & read line; echo bye"}, std::nullopt, {}}).value();
    // The helper never ends by itself: it goes with the group, whatever the test's outcome.
    struct EndGroup {
        std::shared_ptr<PtyChild> child;
        ~EndGroup() { child->kill_group(); }
    } end_group{child};
    auto reader = pty->clone_reader(child).value();
    auto writer = pty->clone_writer().value();
    std::array<char, 8192> buffer;
    std::string text;
    while (text.find("spam") == std::string::npos) {
        const auto count = reader.read(buffer).value();
        ASSERT_GT(count, 0u);
        text.append(buffer.data(), count);
    }
    ASSERT_TRUE(writer.write("\n").has_value());
    text += read_pty_output_to_end(reader);
    const auto last_words = text.find("bye\r\n");
    ASSERT_NE(last_words, std::string::npos);
    // After the program's end only what the terminal held then is read (a few tens of
    // kilobytes), not the megabytes the helper writes meanwhile.
    EXPECT_LT(text.size() - last_words, std::size_t{512} * 1024);
    EXPECT_TRUE(child->reap_if_exited());
}

TEST(Pty, AWriterWaitsForTheProgramAndEndsWhenTheTerminalIsDropped)
{
    auto pty = Pty::open({24, 80}).value();
    const auto child = pty->spawn({{"/bin/sh", "-c", "stty -icanon -echo; exec sleep 300"}, std::nullopt, {}}).value();
    auto writer = pty->clone_writer().value();
    std::promise<Result<void>> outcome;
    auto written = outcome.get_future();
    std::thread([&writer, &outcome] { outcome.set_value(writer.write(std::string(1 << 20, 'x'))); }).detach();
    // Nobody reads: the write waits, without a time limit of its own, until the drop.
    pty.reset();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto result = written.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, terminal_closed_text);
    child->kill();
    EXPECT_TRUE(child->wait_for_end(std::chrono::milliseconds(-1)));
}
