#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tbk::regex {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

bool is_flag_letter(char c)
{
    // The inline option letters of the common syntax; "-" turns the following ones off.
    return c == 'i' || c == 'm' || c == 's' || c == 'x' || c == 'U' || c == '-';
}

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// Where a group that opens at `open` (the "(") ends its opener, when it is one of the accepted
/// kinds: a plain group, "(?:", inline options "(?i)" or "(?i-s:", and named groups "(?<name>",
/// "(?P<name>", "(?'name'". Nothing for every other "(?" and "(*" form.
bool is_accepted_group(std::string_view expression, std::size_t open)
{
    const auto at = [&](std::size_t index) { return index < expression.size() ? expression[index] : '\0'; };
    if (at(open + 1) == '*') return false; // verbs and the long names of look-around
    if (at(open + 1) != '?') return true;
    std::size_t position = open + 2;
    if (at(position) == ':') return true;
    if (is_flag_letter(at(position))) {
        while (is_flag_letter(at(position))) ++position;
        return at(position) == ')' || at(position) == ':';
    }
    char close = '\0';
    if (at(position) == '<') close = '>';
    else if (at(position) == '\'') close = '\'';
    else if (at(position) == 'P' && at(position + 1) == '<') {
        close = '>';
        ++position;
    }
    if (close == '\0') return false;
    ++position;
    // "(?<=" and "(?<!" are look-behind; a name starts with a letter or "_".
    if (!is_name_character(at(position)) || (at(position) >= '0' && at(position) <= '9')) return false;
    while (is_name_character(at(position))) ++position;
    return at(position) == close;
}

/// Looks for a construct outside the supported syntax. Reading follows the expression's own
/// structure: escapes, quoted runs and character classes cannot open a group.
std::optional<std::string> refused_construct(std::string_view expression)
{
    bool in_class = false;
    for (std::size_t position = 0; position < expression.size(); ++position) {
        const char c = expression[position];
        if (c == '\\') {
            const char next = position + 1 < expression.size() ? expression[position + 1] : '\0';
            if (next == 'Q') {
                const auto end = expression.find("\\E", position + 2);
                if (end == std::string_view::npos) return std::nullopt;
                position = end + 1;
                continue;
            }
            // \g and \k name back-references and subroutine calls.
            if (!in_class && (next == 'g' || next == 'k'))
                return fmt::format("back-reference at offset {}", position);
            ++position;
            continue;
        }
        if (in_class) {
            if (c == '[' && position + 1 < expression.size() && expression[position + 1] == ':') {
                const auto end = expression.find(":]", position + 2);
                if (end != std::string_view::npos) position = end + 1;
            } else if (c == ']') {
                in_class = false;
            }
            continue;
        }
        if (c == '[') {
            in_class = true;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (position + 1 < expression.size() && expression[position + 1] == '^') ++position;
            if (position + 1 < expression.size() && expression[position + 1] == ']') ++position;
            continue;
        }
        if (c == '(' && !is_accepted_group(expression, position))
            return fmt::format("unsupported group at offset {} (look-around, back-reference, "
                               "subroutine call, atomic or conditional group, or verb)",
                               position);
    }
    return std::nullopt;
}

std::string pcre_error_text(int code)
{
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (length < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

struct CompileContextFree {
    void operator()(pcre2_compile_context* context) const noexcept { pcre2_compile_context_free(context); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

} // namespace

Regex::Regex(std::unique_ptr<Code> code) : m_code(std::move(code)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view expression, LetterCase letter_case)
{
    if (auto refused = refused_construct(expression)) return fail(std::move(*refused));

    const std::unique_ptr<pcre2_compile_context, CompileContextFree> context(pcre2_compile_context_create(nullptr));
    if (!context) return fail("out of memory");
    // Only a line feed ends a line: "." matches a carriage return.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY
                            | PCRE2_NEVER_BACKSLASH_C;
    if (letter_case == LetterCase::Insensitive) options |= PCRE2_CASELESS;

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    auto code = std::make_unique<Code>();
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options,
                               &error_code, &error_offset, context.get());
    if (!code->code) return fail(fmt::format("{} at offset {}", pcre_error_text(error_code), error_offset));

    // Numbered back-references (\1) are only known once the expression is compiled.
    std::uint32_t highest_reference = 0;
    if (pcre2_pattern_info(code->code, PCRE2_INFO_BACKREFMAX, &highest_reference) != 0 || highest_reference != 0)
        return fail("back-references are not supported");
    // Machine code, when the platform allows it: besides being faster, its match limit counts the
    // whole search. The interpreter starts counting afresh at every start position, so on a long
    // text an expression such as "x.*y=" could run for seconds within its limits.
    (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
    return Regex(std::move(code));
}

Search Regex::search(std::string_view text, const Limits& limits) const
{
    const std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    const std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
    if (!context || !data) return Search::GaveUp;
    pcre2_set_match_limit(context.get(), limits.match_steps);
    pcre2_set_depth_limit(context.get(), limits.depth);
    pcre2_set_heap_limit(context.get(), limits.heap_kib);

    const int result = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                   data.get(), context.get());
    if (result >= 0) return Search::Found;
    if (result == PCRE2_ERROR_NOMATCH) return Search::NotFound;
    // The limits, and any other failure to finish: the answer is unknown.
    return Search::GaveUp;
}

} // namespace tbk::regex
