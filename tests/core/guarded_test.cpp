// A store behind its own mutex: a holder that leaves by an exception poisons it, and only the
// users that ask with try_with() are kept off the value it may have left half changed.
#include "core/guarded.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

using namespace tbk;

TEST(GuardedPoison, AHolderLeftByAnExceptionPoisonsTheStore)
{
    Guarded<std::vector<int>> store(std::vector<int>{1});
    // An exception caught inside the action does not leave the holder.
    store.with([](std::vector<int>& values) {
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
            values.push_back(2);
        }
    });
    EXPECT_FALSE(store.poisoned());
    EXPECT_EQ(store.try_with([](const std::vector<int>& values) { return values.size(); }), std::optional<std::size_t>(2));
    EXPECT_TRUE(store.try_with([](std::vector<int>& values) { values.push_back(3); }));

    EXPECT_THROW(store.with([](std::vector<int>& values) {
        values.push_back(4);
        throw std::runtime_error("failed midway");
    }),
                 std::runtime_error);
    EXPECT_TRUE(store.poisoned());
    EXPECT_EQ(store.try_with([](const std::vector<int>& values) { return values.size(); }), std::nullopt);
    bool ran = false;
    EXPECT_FALSE(store.try_with([&](std::vector<int>&) { ran = true; }));
    EXPECT_FALSE(ran);
    // Plain users still reach the value, half-changed as it is.
    EXPECT_EQ(store.copy(), (std::vector<int>{1, 2, 3, 4}));

    const Guarded<int> reader(5);
    EXPECT_THROW(reader.with([](const int&) -> int { throw std::runtime_error("read failed"); }), std::runtime_error);
    EXPECT_EQ(reader.try_with([](const int& value) { return value; }), std::nullopt);
}
