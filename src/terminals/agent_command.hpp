// The command line of a coding agent: the program a provider starts, the arguments that open,
// resume or continue a conversation, the initial-prompt words, and the finished command for a
// project on this machine (the program itself, looked up on the PATH it is given, with an
// argument array and explicit environment; never a shell) or inside WSL (wsl.exe running a login bash on one
// quoted line). Depends on core, platform/pty and terminals/provider_spec.
#pragma once

#include "core/result.hpp"
#include "core/target.hpp"
#include "platform/pty.hpp"
#include "terminals/provider_spec.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::scheduler {

/// The program that `provider` starts ("claude", "codex", ..., "agent" for cursor, "agy" for
/// antigravity), or "provider inconnu : <provider>" for any other id (compared exactly). Pure.
Result<std::string> agent_program(std::string_view provider);

/// The program followed by the conversation arguments: a new conversation under
/// `conversation_id`, the resumption of that conversation, or of the latest one when no id is
/// given, as far as the provider knows each form. The error is agent_program's. Pure.
Result<std::vector<std::string>> agent_launch_argv(std::string_view provider,
                                                   const std::optional<std::string>& conversation_id, bool resume);

} // namespace tbk::scheduler

namespace tbk::pty {

/// `word` for a POSIX shell: in single quotes, each single quote written as '\''. Pure.
std::string shell_quote(std::string_view word);

/// The words that hand `prompt` to the agent as its first message: nothing for a blank prompt;
/// for claude "--" then the trimmed prompt; for antigravity "--prompt-interactive" then the
/// trimmed prompt; for the others the trimmed prompt alone. Outside claude, where "--" already
/// ends the options, a prompt that begins with "-" gets one leading space so that the agent
/// cannot read it as an option. Pure.
std::vector<std::string> initial_prompt_words(std::string_view provider, std::string_view prompt);

/// What the agent launch starts once its words are known.
struct AgentCommandInput {
    std::vector<std::string> words; ///< Program name, then its arguments.
    std::vector<provider_spec::EnvPair> option_environment;
    std::string project;
    Target target;
    /// For a local project: the PATH the agent gets, on which its program is looked up; ignored
    /// inside WSL.
    std::optional<std::string> path_value;
    /// For a local project: the program file found by the same lookup as the "is it installed"
    /// probe (which also knows install folders outside PATH); run in place of looking the
    /// program's name up on `path_value`. Ignored inside WSL.
    std::optional<std::filesystem::path> program_file;
};

/// The command of an agent launch. Local: the words as the argument array (the program is
/// `program_file` when given, else looked up on `path_value`), in the project folder, with PATH (when given), TERM, COLORTERM and then
/// the option pairs (a later pair of a name wins). WSL: wsl.exe -d <distro> --cd <project> --
/// bash -lic <line>, the line being "env" and the quoted pairs (when there are any) then the
/// quoted words; TERM and COLORTERM only, no working folder. Pure.
platform::PtyCommand agent_command(const AgentCommandInput& input);

} // namespace tbk::pty
