// What the rest of the program uses of the agent catalog: its clock and where a project's
// folder is on this machine. The catalog's own commands and its journal (catalog_operations in
// projects.db) build on these. Depends on core.
#pragma once

#include "core/result.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tbk::agent_catalog {

/// A project as the catalog refers to it: its folder as stored and where it lives.
struct ProjectRef {
    std::string path;
    Target target;
};

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits. Pure.
std::string sha256_hex(std::string_view bytes);

/// The current wall-clock time in Unix epoch milliseconds; 0 before 1970. Thread: any.
std::int64_t now_ms();

/// The project's folder on this machine, canonical; it must be an existing directory. Fails
/// with "err:catalog_project" otherwise, and for a project inside a WSL distribution, which this
/// machine cannot reach. Thread: any.
Result<std::filesystem::path> project_root(const ProjectRef& project);

} // namespace tbk::agent_catalog
