// The pseudo-terminal layer on real terminals: readers and writers of a dropped terminal end.
#include "platform/pty.hpp"

#include <array>
#include <csignal>
#include <future>
#include <thread>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::platform;

TEST(Pty, AReaderEndsOnceItsTerminalIsDroppedEvenWithOutputWaiting)
{
    auto pty = Pty::open({24, 80}).value();
    // Far more output than the terminal buffers, then a program that keeps the terminal open.
    const auto child = pty->spawn({{"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; exec sleep 300"}, std::nullopt, {}}).value();
    auto reader = pty->clone_reader().value();
    std::array<char, 8192> buffer;
    ASSERT_GT(reader.read(buffer).value(), 0u); // the output is flowing, and more waits behind it

    pty.reset();
    // A descendant that keeps writing cannot keep the reader (and whoever waits for it) going.
    EXPECT_EQ(reader.read(buffer).value(), 0u);
    child->kill();
    EXPECT_TRUE(child->wait_for_end(std::chrono::milliseconds(-1)));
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
