// Whether an agent's or a tool's program can be started, on this machine or inside the project's
// WSL distribution: asked before an agent tab opens (the page shows the install assistant
// instead when it cannot) and by the install assistant for its fixed table of tools. The
// lookups themselves are given by the caller. Depends on core and terminals/agent_command.
#pragma once

#include "core/target.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::tools {

/// The only names probe_tools looks up, matched exactly (letter case included).
inline constexpr std::array<std::string_view, 14> known_tools = {
    "node", "npm", "uv", "python", "python3", "winget", "brew",
    "claude", "codex", "opencode", "vibe", "kimi", "agent", "agy",
};

/// How a program is found: on this machine's PATH, or inside a distribution. Each may block
/// (a WSL lookup starts wsl.exe); neither fails: not found and any error are false.
struct ProgramLookup {
    std::function<bool(std::string_view program)> on_host;
    std::function<bool(const std::string& distro, std::string_view program)> in_distro;
};

/// Whether `program` is found for `target`: on this machine for a local target, only inside the
/// distribution for a WSL one.
bool program_available(std::string_view program, const Target& target, const ProgramLookup& lookup);

/// Whether the program of `provider` is found for `target`; false without any lookup for a
/// provider that has no program.
bool provider_available(std::string_view provider, const Target& target, const ProgramLookup& lookup);

/// One answer per requested name, in order: a known tool is looked up (one after the other),
/// any other name is false without a lookup.
std::vector<bool> probe_tools(const std::vector<std::string>& names, const Target& target, const ProgramLookup& lookup);

} // namespace tbk::tools
