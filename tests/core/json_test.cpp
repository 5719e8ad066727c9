#include "core/json.hpp"

#include <gtest/gtest.h>

using namespace tbk;

TEST(StrictJson, RefusesRepeatedKeyInAnyObject)
{
    EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"c":1,"d":2}})").has_value());
    const auto nested = parse_json_strict(R"({"a":1,"b":{"c":1,"c":2}})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().text, "duplicate field `c`");
    // The same key in two different objects is fine.
    EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").has_value());
}
