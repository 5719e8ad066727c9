// Regular expressions written by users (policy rules) and built into the program (the hard-deny
// patterns), run on the engine thread for every new prompt. One engine serves both: PCRE2 in
// UTF mode with Unicode properties, so that `\s`, `\b` and word characters follow Unicode, and
// with match, depth and heap limits, so that no expression can hold a search for long whatever
// the text. The syntax is the common one (classes, `\s`, `\b`, alternation, grouping, counted
// repetition, inline flags, named groups); look-around, back-references, subroutine calls,
// atomic and conditional groups and verbs are refused when compiling. "^" and "$" match only at
// the very start and the very end of the text, "." matches anything but a line feed.
// Depends on core/result only.
#pragma once

#include "core/result.hpp"

#include <memory>
#include <string_view>

namespace tbk::regex {

enum class LetterCase {
    Sensitive,   ///< Letters match only themselves.
    Insensitive, ///< Letters match their other cases (Unicode case folding).
};

/// The answer of one search.
enum class Search {
    Found,    ///< The expression matches somewhere in the text.
    NotFound, ///< It matches nowhere.
    GaveUp,   ///< The search reached its match, depth or heap limit before it could tell.
};

/// Upper bounds of one search. A search that reaches one stops and answers GaveUp; on this kind of
/// machine the default bounds stop the most backtracking expressions within milliseconds. The
/// expressions run as machine code where the platform allows it (the match limit then covers the
/// whole search); elsewhere the interpreter applies the match limit at each start position.
struct Limits {
    unsigned match_steps = 200'000; ///< Calls of the matcher's inner step, over all start positions.
    unsigned depth = 5'000;         ///< Nesting of backtracking points.
    unsigned heap_kib = 8'192;      ///< Memory for backtracking, in KiB.
};

/// One compiled expression. Immutable after compile(); searches from several threads at once
/// are safe. Move-only.
class Regex {
public:
    /// Compiles `expression` (UTF-8). The error says why it was refused: a syntax error with its
    /// position, an expression that is not valid UTF-8, or a construct outside the supported syntax.
    [[nodiscard]] static Result<Regex> compile(std::string_view expression,
                                               LetterCase letter_case = LetterCase::Sensitive);

    /// Searches anywhere in `text`. Bytes that are not valid UTF-8 match nothing, but the valid
    /// parts around them are still searched.
    Search search(std::string_view text, const Limits& limits = {}) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Code;
    explicit Regex(std::unique_ptr<Code> code);
    std::unique_ptr<Code> m_code;
};

} // namespace tbk::regex
