// Trimming by Unicode white space, first words and trimmed lines.
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace tbk;

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x\u3000", "x"},
        {"\u00a0a\u00a0b\u00a0", "a\u00a0b"},
        // Zero-width space and the byte-order mark are not white space.
        {"\u200bx\ufeff", "\u200bx\ufeff"},
        // Invalid bytes stay, and a cut sequence at the end is not taken for a space.
        {" \xff ", "\xff"},
        {"x \xe3\x80", "x \xe3\x80"},
        {"é ", "é"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(FirstWord, EndsAtAnyWhiteSpace)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"word", "word"}, {"-p x", "-p"}, {"--print\tx", "--print"}, {"exec\u00a0x", "exec"}, {"é\xff z", "é\xff"},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(first_word(text), word) << text;
}

TEST(TrimmedLines, DropsBlankLinesAndCarriageReturns)
{
    EXPECT_EQ(trimmed_lines(""), std::vector<std::string>{});
    EXPECT_EQ(trimmed_lines("\n\r\n \n"), std::vector<std::string>{});
    EXPECT_EQ(trimmed_lines(" a \r\nb\r\r\n\n\u3000c d\u3000"), (std::vector<std::string>{"a", "b", "c d"}));
}

TEST(TextUtf8, RefusesIllFormedBytes)
{
    const struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"\xC3", false},          // cut short
        {"\xC0\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},  // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        // Past the runs of ASCII that are skipped many bytes at a time.
        {"0123456789abcdefghijklmnopqrstu\xC3\xA9", true},
        {"0123456789abcdefghijklmnopqrstu\xED\xA0\x80", false},
        {"0123456789abcdef01234567\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(FirstCharacters, CutsBetweenCharactersNotBytes)
{
    EXPECT_EQ(first_characters("abc", 2), "ab");
    EXPECT_EQ(first_characters("abc", 5), "abc");
    EXPECT_EQ(first_characters("", 3), "");
    EXPECT_EQ(first_characters("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9", 0), "");
}
