// The agent registry that terminal sessions clear.
#include "mission/agents.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::mission;

TEST(Registry, RemovesOneOrAll)
{
    Registry registry;
    registry.insert("a", {"claude", "/p"});
    registry.insert("b", {"codex", "/q"});
    registry.remove("a");
    registry.remove("missing");
    EXPECT_FALSE(registry.contains("a"));
    EXPECT_TRUE(registry.contains("b"));
    registry.clear_all();
    EXPECT_FALSE(registry.contains("b"));
}
