// Reading an agent's screen: the states an agent can be in, the confirmation prompts of Claude
// Code (the question, what the agent wants to do, the numbered answers and what each means),
// the keys that approve or reject one, and the test for output that gives up on a task. Every
// function here is pure: it reads screen lines (top to bottom) and nothing else. Depends on core, mission/choice_kind and mission/confirmation
// (the prompt records and the keys that answer them).
#pragma once

#include "core/json.hpp"
#include "mission/choice_kind.hpp"
#include "mission/confirmation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::detect {

/// Screen lines, top to bottom.
using Lines = std::vector<std::string>;

/// What an agent is doing, as the supervision publishes it.
enum class AgentState : std::uint8_t {
    Working,             ///< "working"
    WaitingConfirmation, ///< "waiting_confirmation": a confirmation prompt is on screen.
    WaitingInput,        ///< "waiting_input"
    Idle,                ///< "idle": quiet for the quiescence time.
    Error,               ///< "error"
    RateLimited,         ///< "rate_limited": a usage-limit notice is on screen.
};

std::string_view agent_state_name(AgentState state);
Json encode(AgentState state);

/// The prompt records are the ones the policy decision and the queue share.
using mission::Confirmation;
using mission::ConfirmationChoice;

/// A detector's answer for one screen.
struct Detection {
    AgentState state = AgentState::Working; ///< WaitingConfirmation with a prompt, Working otherwise.
    std::optional<Confirmation> confirmation;
};

/// One parsed option line.
struct NumberedOption {
    std::string number; ///< ASCII digits, not empty.
    std::string label;  ///< Not empty.
    bool selected = false; ///< The line carries the cursor mark.

    friend bool operator==(const NumberedOption&, const NumberedOption&) = default;
};

/// The signature of the numbered-prompt detector.
inline constexpr std::string_view numbered_prompt_signature = "claude/numbered-prompt@v3";

/// A detector: screen lines to a detection. Detectors keep no state. Thread: any.
using PromptDetector = Detection (*)(const Lines& lines);

/// Claude Code's numbered confirmation prompts, looked for in the last 16 lines.
Detection detect_numbered_prompt(const Lines& lines);

/// What makes a prompt on `lines` (found there as `confirmation`) the same prompt, whatever the
/// terminal's width: the action, the question, the answers and the text of the box above the
/// question, without white space, box-drawing characters or cursor marks. A redraw at another
/// width keeps it; two edits of one file, which share a prompt key, do not. Pure.
std::string prompt_identity(const Lines& lines, const Confirmation& confirmation);

/// Never reports a prompt: state working, no confirmation.
Detection no_prompt_detector(const Lines& lines);

/// The detector of a provider: the numbered-prompt one for "claude" exactly, the silent one
/// for every other provider.
PromptDetector detector_for(std::string_view provider);

/// One option line ("❯ 1. Yes"), or nothing when the line is not one.
std::optional<NumberedOption> parse_numbered_option(std::string_view line);

/// What answering with a choice labelled `label` means.
ChoiceKind classify_choice(std::string_view label);

/// Whether one of the last eight lines says the agent gives up (English, French, Spanish).
bool gave_up(const Lines& lines);

/// The first line in [start, end) that is not blank, trimmed; nothing when there is none.
std::optional<std::string> first_nonblank_line(const Lines& lines, std::size_t start, std::size_t end);

/// What a permission box above the question at `question_index` asks to do, in the tool's own
/// form ("Bash(git push)", "Edit(src/a.cpp)", "Write(new.py)", "Read(/etc/hosts)",
/// "Fetch(https://...)"; a command on several lines, with or without a bar gutter, joined by
/// single spaces); a warning may stand between the box and the question. What is visible of
/// its content when its top is off the screen; nothing when no box stands above the question.
std::optional<std::string> permission_box_action(const Lines& lines, std::size_t question_index);

} // namespace tbk::detect
