#include "terminals/agent_command.hpp"

#include "core/text.hpp"

#include <array>
#include <utility>

namespace tbk::scheduler {

Result<std::string> agent_program(std::string_view provider)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> programs = {{
        {"claude", "claude"},
        {"codex", "codex"},
        {"opencode", "opencode"},
        {"vibe", "vibe"},
        {"kimi", "kimi"},
        {"cursor", "agent"},
        {"antigravity", "agy"},
    }};
    for (const auto& [id, program] : programs)
        if (id == provider) return std::string(program);
    return fail("provider inconnu : " + std::string(provider));
}

Result<std::vector<std::string>> agent_launch_argv(std::string_view provider,
                                                   const std::optional<std::string>& conversation_id, bool resume)
{
    std::vector<std::string> words{TRY(agent_program(provider))};
    const auto add = [&](std::initializer_list<std::string> more) { words.insert(words.end(), more); };
    if (provider == "claude") {
        if (conversation_id) add({resume ? "--resume" : "--session-id", *conversation_id});
    } else if (provider == "codex") {
        if (resume) add({"resume", conversation_id ? *conversation_id : "--last"});
    } else if (provider == "opencode" || provider == "kimi") {
        if (resume) add({"--continue"});
    } else if (provider == "antigravity") {
        if (resume) {
            if (conversation_id) add({"--conversation", *conversation_id});
            else add({"--continue"});
        }
    }
    return words;
}

} // namespace tbk::scheduler

namespace tbk::pty {

std::string shell_quote(std::string_view word)
{
    std::string quoted = "'";
    for (const char character : word) {
        if (character == '\'') quoted += "'\\''";
        else quoted += character;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> initial_prompt_words(std::string_view provider, std::string_view prompt)
{
    const auto trimmed = std::string(trim_white_space(prompt));
    if (trimmed.empty()) return {};
    if (provider == "claude") return {"--", trimmed};
    // Without "--" in front, an argument parser takes a word that starts with "-" for an option.
    auto text = trimmed.starts_with('-') ? " " + trimmed : trimmed;
    if (provider == "antigravity") return {"--prompt-interactive", std::move(text)};
    return {std::move(text)};
}

platform::PtyCommand agent_command(const AgentCommandInput& input)
{
    platform::PtyCommand command;
    if (const auto* wsl = std::get_if<WslTarget>(&input.target)) {
        std::string line;
        const auto add = [&](std::string_view word) {
            if (!line.empty()) line += ' ';
            line += shell_quote(word);
        };
        if (!input.option_environment.empty()) {
            add("env");
            for (const auto& [name, value] : input.option_environment) add(name + "=" + value);
        }
        for (const auto& word : input.words) add(word);
        command.argv = {"wsl.exe", "-d", wsl->distro, "--cd", input.project, "--", "bash", "-lic", line};
        command.environment["TERM"] = "xterm-256color";
        command.environment["COLORTERM"] = "truecolor";
        return command;
    }
    command.argv = input.words;
    command.program = input.program_file;
    command.working_folder = input.project;
    if (input.path_value) command.environment["PATH"] = *input.path_value;
    command.environment["TERM"] = "xterm-256color";
    command.environment["COLORTERM"] = "truecolor";
    for (const auto& [name, value] : input.option_environment) command.environment[name] = value;
    return command;
}

} // namespace tbk::pty
