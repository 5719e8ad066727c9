#include "core/json_variants.hpp"

#include <gtest/gtest.h>

using namespace tbk;

namespace {

enum class Speed { Slow, Quick };

constexpr EnumNames<Speed, 2> speed_names{{
    {"slow", Speed::Slow},
    {"quick", Speed::Quick},
}};

struct NameCase {
    const char* json;
    EnumForms forms;
    const char* error; ///< Empty when the value reads as Speed::Quick.
};

} // namespace

TEST(EnumNames, ReadTheFormsTheyAllow)
{
    const std::vector<NameCase> cases = {
        {R"("quick")", EnumForms::NameOrObject, ""},
        {R"("quick")", EnumForms::NameOnly, ""},
        {R"({"quick":null})", EnumForms::NameOrObject, ""},
        {R"({"quick":null})", EnumForms::NameOnly, "invalid type: map, expected enum Speed"},
        {R"({"quick":1})", EnumForms::NameOrObject, "invalid type: map, expected enum Speed"},
        {R"({"quick":null,"slow":null})", EnumForms::NameOrObject, "invalid type: map, expected enum Speed"},
        {R"("Quick")", EnumForms::NameOrObject, "unknown variant `Quick`, expected one of `slow`, `quick`"},
        {R"({"fast":null})", EnumForms::NameOrObject, "unknown variant `fast`, expected one of `slow`, `quick`"},
        {R"(["quick"])", EnumForms::NameOrObject, "invalid type: sequence, expected enum Speed"},
        {"1", EnumForms::NameOnly, "invalid type: integer `1`, expected enum Speed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Speed speed = Speed::Slow;
        const auto decoded = decode_name(Json::parse(c.json), speed_names, "Speed", speed, c.forms);
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
            EXPECT_EQ(speed, Speed::Quick);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().text, c.error);
            EXPECT_EQ(speed, Speed::Slow);
        }
    }
}

TEST(EnumNames, NameAndValueMapBothWays)
{
    EXPECT_EQ(enum_name(speed_names, Speed::Quick), "quick");
    EXPECT_EQ(encode_name(speed_names, Speed::Slow), Json("slow"));
    EXPECT_EQ(enum_from_name(speed_names, "slow"), Speed::Slow);
    EXPECT_EQ(enum_from_name(speed_names, "Slow"), std::nullopt);
    EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).text, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

struct TaggedCase {
    const char* json;
    TaggedArray array_form;
    const char* tag;    ///< Empty when the value is refused.
    const char* result; ///< The fields, or the error.
};

TEST(TaggedValues, SplitIntoTagAndFields)
{
    constexpr auto allowed = TaggedArray::Allowed;
    constexpr auto refused = TaggedArray::Refused;
    const std::vector<TaggedCase> cases = {
        {R"({"kind":"file","path":"a"})", refused, "file", R"({"kind":"file","path":"a"})"},
        {R"(["file","a"])", allowed, "file", R"(["a"])"},
        {R"(["file"])", allowed, "file", "[]"},
        {R"(["file","a"])", refused, "", "invalid type: sequence, expected internally tagged enum Source"},
        {"[]", allowed, "", "invalid length 0, expected internally tagged enum Source"},
        {"[1]", allowed, "", "invalid type: integer `1`, expected variant identifier"},
        {R"({"path":"a"})", allowed, "", "missing field `kind`"},
        {R"({"kind":null})", allowed, "", "invalid type: null, expected variant identifier"},
        {R"("file")", allowed, "", "invalid type: string \"file\", expected internally tagged enum Source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto split = split_tagged(Json::parse(c.json), "kind", "internally tagged enum Source", c.array_form);
        if (std::string_view(c.tag).empty()) {
            ASSERT_FALSE(split.has_value());
            EXPECT_EQ(split.error().text, c.result);
        } else {
            ASSERT_TRUE(split.has_value()) << split.error().text;
            EXPECT_EQ(split->tag, c.tag);
            EXPECT_EQ(split->fields, Json::parse(c.result));
        }
    }
}
