// Where a project lives: in a folder on this machine or inside a WSL distribution. A plain value
// with its JSON form, stored wherever a project is referenced (recent projects, the project
// registry, schedules, campaigns). Depends on core/json.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <string>
#include <variant>

namespace tbk {

/// A project in a folder of this machine.
struct LocalTarget {
    friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};

/// A project inside a WSL distribution.
struct WslTarget {
    std::string distro; ///< The distribution's name, kept and compared exactly as received.

    friend bool operator==(const WslTarget&, const WslTarget&) = default;
};

/// Local by default. Two targets are equal when both are local, or both are wsl with
/// byte-for-byte equal distribution names.
using Target = std::variant<LocalTarget, WslTarget>;

/// Reads {"kind":"local"} or {"kind":"wsl","distro":"<name>"}; other keys are ignored. A missing
/// or unknown kind, a wsl target without a text distro, or a value that is not an object fails.
Result<void> decode(const Json& value, Target& out);

/// {"kind":"local"} or {"kind":"wsl","distro":"<name>"}, kind first.
Json encode(const Target& value);

} // namespace tbk
