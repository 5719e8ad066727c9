#include "terminals/tool_probe.hpp"

#include "terminals/agent_command.hpp"

#include <algorithm>

namespace tbk::tools {

bool program_available(std::string_view program, const Target& target, const ProgramLookup& lookup)
{
    if (const auto* wsl = std::get_if<WslTarget>(&target)) return lookup.in_distro(wsl->distro, program);
    return lookup.on_host(program);
}

bool provider_available(std::string_view provider, const Target& target, const ProgramLookup& lookup)
{
    const auto program = scheduler::agent_program(provider);
    if (!program) return false;
    return program_available(*program, target, lookup);
}

std::vector<bool> probe_tools(const std::vector<std::string>& names, const Target& target, const ProgramLookup& lookup)
{
    std::vector<bool> answers;
    answers.reserve(names.size());
    for (const auto& name : names) {
        const bool known = std::find(known_tools.begin(), known_tools.end(), name) != known_tools.end();
        answers.push_back(known && program_available(name, target, lookup));
    }
    return answers;
}

} // namespace tbk::tools
