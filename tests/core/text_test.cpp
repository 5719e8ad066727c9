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
