// The two forms of a project path and the project's display name. A WSL project's files are
// named by Linux paths inside the distribution and reached from this side through the
// distribution's network share; these functions turn one form into the other. Plain functions
// of text: no state, no file system. Depends on core/target.
#pragma once

#include "core/target.hpp"

#include <string>
#include <string_view>

namespace tbk::workspace {

/// The share's root, followed by the distribution name and the path inside it.
inline constexpr std::string_view share_prefix = "\\\\wsl.localhost\\";

/// The path through which the host's file functions reach `path` of a project on `target`: a
/// local path unchanged; for a wsl target the share prefix, the distribution name and the path
/// with every "/" turned into "\" (an absolute Linux path's leading "/" is the separator).
std::string host_path(const Target& target, std::string_view path);

/// The Linux path inside `distro` of `path` in share form: the share prefix and distribution
/// name (compared byte for byte) are dropped when `path` starts with them, then every "\"
/// becomes "/". Any other path only has its separators turned.
std::string linux_path_in_distro(std::string_view distro, std::string_view path);

/// The last non-empty name of `path` (either separator), used as a project's display name;
/// `path` as it is when it has no such name ("/", the empty text).
std::string display_name(std::string_view path);

} // namespace tbk::workspace
