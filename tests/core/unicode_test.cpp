#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

using namespace tbk::unicode;

TEST(Unicode, ReplacesEachIllFormedSubpartOnce)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"Ascii", "plain.txt", "plain.txt"},
        {"TwoAndFourBytes", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"NulIsACharacter", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"LoneContinuation", "a\x80z", "a" + replacement + "z"},
        {"TruncatedThreeByte", "a\xE2\x82z", "a" + replacement + "z"},
        {"TruncatedAtEnd", "a\xF0\x9F\x98", "a" + replacement},
        {"Overlong", "\xC0\xAF", replacement + replacement},
        {"Surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"PastLastCodePoint", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"Latin1Byte", "\xE9t\xE9", replacement + "t" + replacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tbk::sanitised_utf8(c.bytes), c.expected);
        EXPECT_EQ(tbk::is_valid_utf8(c.bytes), c.bytes == c.expected);
    }
}

TEST(Unicode, LowerCasesAllOfUnicodeButComparesOnlyAsciiWithoutCase)
{
    EXPECT_EQ(to_lower("README.md"), "readme.md");
    EXPECT_EQ(to_lower("\xC3\x89" "COLE"), "\xC3\xA9" "cole");                 // ÉCOLE
    EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"); // ΣΟΦΟΣ, final sigma
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                              // İ grows to two characters
    EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(to_lower("\xC3\x89\xFF"), "\xC3\xA9\xEF\xBF\xBD");

    EXPECT_EQ(to_lower_ascii("\xC3\x89" "Dist"), "\xC3\x89" "dist");
    EXPECT_TRUE(equals_ignoring_ascii_case("Node_Modules", "node_modules"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(equals_ignoring_ascii_case("dist", "dist2"));
}
