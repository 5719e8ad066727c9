// Where a project lives: in a folder on this machine or inside a WSL distribution. A plain value
// with its JSON form, stored wherever a project is referenced (recent projects, the project
// registry, schedules, campaigns). Depends on core/json.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>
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

/// Whether `name` can be a WSL distribution's name: not empty, and only ASCII letters, digits,
/// ".", "_" and "-", the characters WSL itself accepts. Names are checked before they become an
/// argument of wsl.exe or part of a share path, so that no other text can reach either.
bool is_valid_distro_name(std::string_view name);

/// Reads {"kind":"local"} or {"kind":"wsl","distro":"<name>"}; other keys are ignored. A missing
/// or unknown kind, a wsl target without a text distro or with a name WSL cannot have, or a
/// value that is not an object fails.
Result<void> decode(const Json& value, Target& out);

/// {"kind":"local"} or {"kind":"wsl","distro":"<name>"}, kind first.
Json encode(const Target& value);

/// The reference to one project: its folder as the page holds it (a Windows path for a local
/// project, a Linux path for a WSL one) and where it lives.
struct ProjectRef {
    std::string path;
    Target target; ///< Local when the key is absent.

    friend bool operator==(const ProjectRef&, const ProjectRef&) = default;
};

/// Reads {"path":"...","target":{...}}; `path` is required, `target` optional, other keys ignored.
Result<void> decode(const Json& value, ProjectRef& out);

/// {"path":"...","target":{...}}, in that order.
Json encode(const ProjectRef& value);

} // namespace tbk
