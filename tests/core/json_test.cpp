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

struct NumberCase {
    const char* json;
    bool fits_u8;
    bool fits_u32;
    bool fits_i64;
};

TEST(JsonDecode, IntegersAreCheckedAgainstTheirType)
{
    const std::vector<NumberCase> cases = {
        {"0", true, true, true},
        {"255", true, true, true},
        {"256", false, true, true},
        {"-1", false, false, true},
        {"4294967295", false, true, true},
        {"4294967296", false, false, true},
        {"18446744073709551615", false, false, false},
        {"1.0", false, false, false},
        {"\"3\"", false, false, false},
        {"true", false, false, false},
        {"null", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = Json::parse(c.json);
        std::uint8_t small = 0;
        std::uint32_t medium = 0;
        std::int64_t large = 0;
        EXPECT_EQ(decode(value, small).has_value(), c.fits_u8);
        EXPECT_EQ(decode(value, medium).has_value(), c.fits_u32);
        EXPECT_EQ(decode(value, large).has_value(), c.fits_i64);
    }
    std::uint8_t out = 0;
    EXPECT_EQ(decode(Json::parse("300"), out).error().text, "invalid value: integer `300`, expected u8");
    EXPECT_EQ(decode(Json::parse("\"x\""), out).error().text, "invalid type: string \"x\", expected u8");
}

namespace {
struct Inner {
    int value = 5;
};
Result<void> decode(const Json& json, Inner& out)
{
    auto reader = TRY(FieldReader::of(json, "Inner"));
    TRY_VOID(reader.required("value", out.value));
    return reader.finish();
}
struct Outer {
    std::string name = "default";
    Inner inner;
};
Result<void> decode(const Json& json, Outer& out)
{
    auto reader = TRY(FieldReader::of(json, "Outer", Positional::Allowed));
    TRY_VOID(reader.field("name", out.name));
    TRY_VOID(reader.field("inner", out.inner));
    return reader.finish();
}
} // namespace

TEST(JsonDecode, RecordsNameTheMemberThatFailed)
{
    struct Case {
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({"inner":{"value":"x"}})", "invalid type: string \"x\", expected i32 at `inner.value`"},
        {R"({"inner":{}})", "missing field `value` at `inner`"},
        {R"({"name":null})", "invalid type: null, expected a string at `name`"},
        {R"(["n", {"value":1}, 3])", "invalid length 3, expected struct Outer with 2 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct Outer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Outer out;
        const auto decoded = decode(Json::parse(c.json), out);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().text, c.error);
    }
    Outer out;
    ASSERT_TRUE(decode(Json::parse(R"(["n"])"), out).has_value());
    EXPECT_EQ(out.name, "n");
    EXPECT_EQ(out.inner.value, 5);
}
