// Errors as values. Every fallible operation of the back end returns a Result; nothing else
// crosses a module line. Depends on nothing.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tbk {

/// What kind of failure an error is, for the few callers that answer some failures differently.
enum class ErrorKind {
    Other,
    ProgramNotFound, ///< A program named without a folder was not found on PATH.
    NoRows,          ///< A one-row query found no row.
    NullValue,       ///< A one-row query found NULL where it wanted a value.
};

/// One error: a text ready for the page or the log (a dictionary key, a coded error or a sentence).
struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

/// The failure of any Result, from its text.
inline std::unexpected<Error> fail(std::string text)
{
    return std::unexpected<Error>(Error{std::move(text)});
}

} // namespace tbk

/// Unwraps a Result or returns its error from the enclosing function (GCC statement expression;
/// __extension__ keeps -Wpedantic quiet). One TRY per expression: don't nest it.
#define TRY(expr)                                                       \
    __extension__({                                                     \
        auto&& try_result_ = (expr);                                    \
        if (!try_result_.has_value()) [[unlikely]]                      \
            return std::unexpected(std::move(try_result_).error());     \
        std::move(try_result_).value();                                 \
    })

/// TRY for Result<void>.
#define TRY_VOID(expr)                                                  \
    do {                                                                \
        auto&& try_result_ = (expr);                                    \
        if (!try_result_.has_value()) [[unlikely]]                      \
            return std::unexpected(std::move(try_result_).error());     \
    } while (false)
