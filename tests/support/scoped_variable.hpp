// An environment variable set, or removed, for one test and put back as it was at its end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tbk::testing {

/// Sets `name` to `value` (removes it when `value` is empty of any value) until destroyed. Nested
/// ones for the same name put the values back in reverse order. Thread: the test's.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace tbk::testing
