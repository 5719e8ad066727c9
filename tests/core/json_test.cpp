#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

TEST(StrictJson, ARuleMayAllowRepeatsInChosenObjectsOnly)
{
    // Repeats are allowed in the object under "m" of the root object, or at position 1 of a root array.
    std::vector<std::vector<JsonPathStep>> asked;
    const RepeatedKeyRule rule = [&asked](const std::vector<JsonPathStep>& path) {
        asked.push_back(path);
        return path == std::vector<JsonPathStep>{std::string("m")} || path == std::vector<JsonPathStep>{std::size_t{1}};
    };
    const auto allowed = parse_json_strict(R"({"x":[1,{"k":2}],"m":{"a":1,"b":[],"a":{"c":3}}})", rule);
    ASSERT_TRUE(allowed.has_value()) << allowed.error().text;
    EXPECT_EQ((*allowed)["m"]["a"], (Json{{"c", 3}})); // the last occurrence counts
    ASSERT_EQ(asked.size(), 1u);

    const auto positional = parse_json_strict(R"([{"a":1,"a":2},{"a":1,"a":2}])", rule);
    ASSERT_FALSE(positional.has_value()); // position 0 is not allowed
    const auto second_only = parse_json_strict(R"([{"a":1},{"a":1,"a":2},[{"b":1}]])", rule);
    ASSERT_TRUE(second_only.has_value()) << second_only.error().text;
    EXPECT_EQ((*second_only)[1]["a"], 2);

    const std::vector<std::string> refused{
        R"({"m":{"n":{"a":1,"a":2}}})",          // inside the allowed object, not the object itself
        R"({"m":{},"m":{}})",                    // the root object is not allowed
        R"({"x":{"m":{"a":1,"a":2}}})",          // "m" elsewhere
        R"({"x":[[],{"m":1},{"a":1,"a":1}]})",   // array positions are counted per array
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_strict(text, rule).has_value());
    }
    // No rule: every repeat is refused, as with the plain strict reader.
    EXPECT_FALSE(parse_json_strict(R"({"m":{"a":1,"a":2}})", RepeatedKeyRule{}).has_value());
}

TEST(StrictJson, RefusesAByteOrderMarkBeforeTheText)
{
    for (const std::string_view text : {"\xEF\xBB\xBF[]", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text, "byte-order mark before the JSON text");
    }
    // Only a whole mark at the very start is named; anything else is a plain syntax error.
    EXPECT_FALSE(parse_json_strict(" \xEF\xBB\xBF[]").has_value());
    EXPECT_NE(parse_json_strict("\xEF\xBB[]").error().text, "byte-order mark before the JSON text");
    // A message from the page is read as before.
    EXPECT_EQ(parse_json("\xEF\xBB\xBF[1]"), Json::parse("[1]"));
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
    // Values built in code are signed integers; the limit holds for them too.
    EXPECT_EQ(decode(Json(std::int64_t{300}), out).error().text, "invalid value: integer `300`, expected u8");
    std::uint32_t wide = 0;
    EXPECT_FALSE(decode(Json(std::int64_t{5000000000}), wide).has_value());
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

TEST(JsonDecode, FixedSizeArrayIsATupleOfThatSize)
{
    struct Case {
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"[1]", "invalid length 1, expected a tuple of size 2"},
        {"[1,2,3]", "invalid length 3, expected a tuple of size 2"},
        {"[]", "invalid length 0, expected a tuple of size 2"},
        {"[1,256]", "invalid value: integer `256`, expected u8"},
        {R"({"a":1})", "invalid type: map, expected a tuple of size 2"},
        {"null", "invalid type: null, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::array<std::uint8_t, 2> pair{7, 7};
        const auto decoded = decode(Json::parse(c.json), pair);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().text, c.error);
        EXPECT_EQ(pair, (std::array<std::uint8_t, 2>{7, 7}));
    }
    std::optional<std::array<std::uint8_t, 2>> hours;
    ASSERT_TRUE(decode(Json::parse("[9,17]"), hours).has_value());
    EXPECT_EQ(hours, (std::array<std::uint8_t, 2>{9, 17}));
    EXPECT_EQ(encode(hours).dump(), "[9,17]");
    ASSERT_TRUE(decode(Json(nullptr), hours).has_value());
    EXPECT_EQ(encode(hours), Json(nullptr));
}

TEST(JsonEncode, OptionalMapIsWrittenInKeyOrderOrAsNull)
{
    std::optional<std::map<std::string, Json>> map;
    EXPECT_EQ(encode(map).dump(), "null");
    ASSERT_TRUE(decode(Json::parse(R"({"z":1,"a":{"y":2,"b":null},"m":[1]})"), map).has_value());
    EXPECT_EQ(encode(map).dump(), R"({"a":{"y":2,"b":null},"m":[1],"z":1})");
    EXPECT_EQ(decode(Json::parse("[]"), map).error().text, "invalid type: sequence, expected a map");
}

namespace {

/// What the library's own dump writes: the form to_compact_json must keep, byte for byte.
std::string library_compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

TEST(CompactJson, WritesStringsAsTheLibraryDoes)
{
    const std::string long_plain(5000, 'x');
    const std::string long_mixed = [] {
        std::string text;
        for (int i = 0; i < 700; ++i) text += "ab\x1b[0mé\"\\\r\n€😀\x7f";
        return text;
    }();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"plain, shorter than a word", "abc"},
        {"plain, exactly a word", "abcdefgh"},
        {"every control character", [] {
             std::string text;
             for (char c = 0; c < 0x20; ++c) text += c;
             return text;
         }()},
        {"a NUL inside text", std::string("ab\0cd", 5)},
        {"quote and backslash at every position of a word", "\"abcdefg\\abcdef\"gh\\"},
        {"DEL and the bytes around the escaped ones", "\x7f !#[]~\x1f"},
        {"escape sequences of a terminal", "\x1b[31mred\x1b[0m\r\n\x1b]0;title\x07"},
        {"two, three and four byte characters", "é€😀 ß中文 \xF4\x8F\xBF\xBF"},
        {"lone continuation byte", "a\x80z"},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF\xFE"},
        {"overlong forms", "\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF"},
        {"surrogates", "\xED\xA0\x80 \xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte followed by ASCII", "\xE2\x82z\xC3\"\xF0\x9F\x98\\"},
        {"sequence cut at the end (2 of 3)", "tail \xE2\x82"},
        {"sequence cut at the end (3 of 4)", "tail \xF0\x9F\x98"},
        {"lead byte alone at the end", "tail \xC3"},
        {"two lead bytes in a row", "\xC3\xC3\xA9"},
        {"invalid byte inside a word of plain text", "abcd\xFF" "efghijklmnop"},
        {"long plain text", long_plain},
        {"long mixed text", long_mixed},
        {"long text with a cut character at the end", long_plain + "\xE2\x82"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(to_compact_json(Json(text)), library_compact(Json(text))) << name;
        // Keys are written the same way as values.
        const Json object = {{text, text}};
        EXPECT_EQ(to_compact_json(object), library_compact(object)) << name << " (as a key)";
    }
}

TEST(CompactJson, RandomBytesAreWrittenAsTheLibraryDoes)
{
    // Bytes drawn mostly from the ones that matter: controls, quote, backslash, DEL, the lead
    // and continuation ranges with their edges, and plain text in between.
    const std::vector<unsigned char> alphabet = {0x00, 0x08, 0x0A, 0x1B, 0x1F, 0x20, '"',  '\\', 'a',  0x7E,
                                                 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                                 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto length = random() % 24;
        for (std::uint32_t i = 0; i < length; ++i) {
            // Half the time a plain letter, so that runs of copied text meet the odd bytes.
            text += random() % 2 ? 'm' : static_cast<char>(alphabet[random() % alphabet.size()]);
        }
        ASSERT_EQ(to_compact_json(Json(text)), library_compact(Json(text))) << "round " << round;
    }
}

TEST(CompactJson, WritesEveryKindOfValueAsTheLibraryDoes)
{
    const auto value = Json::parse(R"({"z":1,"a":[true,false,null,-0,0,-9223372036854775808,18446744073709551615,
        1.5,-2.25e-300,1e300,0.1,[],{},[[{}]]],"ké\"y":{"nested":"va\u001blue","empty":""},"n":-42})");
    EXPECT_EQ(to_compact_json(value), library_compact(value));
    EXPECT_EQ(to_compact_json(Json(std::nan(""))), "null");
    EXPECT_EQ(to_compact_json(Json::binary({1, 2, 3})), library_compact(Json::binary({1, 2, 3})));
    // Insertion order stays, as in the library's ordered objects.
    EXPECT_EQ(to_compact_json(Json{{"id", "t1"}, {"data", "x\n"}}), R"({"id":"t1","data":"x\n"})");
}

TEST(LeadingJsonValue, EndsAfterTheFirstCompleteValue)
{
    struct Case {
        std::string_view text;
        std::optional<std::size_t> end;
    };
    const std::vector<Case> cases = {
        {"{\"a\":1}xyz", 7},
        {"  [1,{\"a\":[true,null]},\"]\"] tail", 27},
        {"{\"a\":1}{\"b\":2}", 7},
        {"\"x\\\"y\"z", 6},
        {"-0.5e+3,", 7},
        {"false]", 5},
        {"123", 3},
        {"123xyz", std::nullopt},
        {"nullx", std::nullopt},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{\"a\" 1}", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"[1,]", std::nullopt},
        {"[1 2]", std::nullopt},
        {"{1:2}", std::nullopt},
        {"\"open", std::nullopt},
        {"\"tab\tinside\"", std::nullopt},
        {"[[[[", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tbk::leading_json_value_end(c.text), c.end);
    }
}

TEST(JsonRepeatedKeys, NamesThePathToTheFirstRepeatedKey)
{
    struct Case {
        const char* text;
        std::optional<KeyPath> repeated;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":{"c":1,"d":2}})", std::nullopt},
        {R"([{"a":1},{"a":2}])", std::nullopt},
        {R"({"a":1,"a":2})", KeyPath{"a"}},
        {R"({"args":{"input":{"kind":"user","content":"x","content":"y"}}})", KeyPath{"args", "input", "content"}},
        // Array elements add no name; the first repeat wins over later ones.
        {R"({"list":[{"x":1},{"y":1,"y":2}],"z":1,"z":2})", KeyPath{"list", "y"}},
        // A key that only repeats a sibling object's key is no repeat.
        {R"({"a":{"k":1},"b":{"k":2}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<KeyPath> repeated;
        const auto parsed = parse_json_noting_repeats(c.text, repeated);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(repeated, c.repeated);
    }
    // The lenient value keeps the last of the repeated values.
    std::optional<KeyPath> repeated;
    EXPECT_EQ(parse_json_noting_repeats(R"({"a":1,"a":2})", repeated).value()["a"], 2);
}
