// The delivery of a prompt typed into an agent and submitted with a carriage return: whether the
// agent's screen shows that the prompt left its input line, and what each later look at an idle
// agent does until it has. Some agents drop a carriage return that comes before they are ready
// (Codex while its app server starts) and keep the text in their input line: the carriage return
// is sent again a few times, and a prompt that never leaves is given up and reported. The input
// line is the line that holds the cursor, so that the agent's echo of a sent prompt in its
// history is not taken for the prompt still waiting. Pure; depends on core.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tbk::terminals {

/// Where a screen shows a prompt.
enum class PromptSight {
    InInputLine, ///< On the line that holds the cursor: typed, not sent.
    Elsewhere,   ///< Only on other lines (the agent's history, its own echo).
    Nowhere,
};

/// Where `prompt` shows on a screen of `lines` whose cursor is on `cursor_line`. White space is
/// left out of both sides (agents wrap and indent what they show); the input line holds the
/// prompt when it ends with the prompt's last characters, or when it is the end of the prompt
/// (the last row of a prompt the agent wrapped itself). A blank prompt is nowhere. Pure.
PromptSight find_prompt(std::string_view prompt, const std::vector<std::string>& lines, std::string_view cursor_line);

/// Carriage returns sent for one prompt, at most.
inline constexpr int max_prompt_enters = 5;
/// Looks at the idle agent after a carriage return before the next one may go (two seconds of
/// rest at the engine's pace): a program busy starting may read its keys seconds late.
inline constexpr int looks_between_enters = 10;
/// Looks at an idle agent that shows the prompt nowhere and never showed it in its input line
/// (a program still starting, which takes keys before it draws them) before it is given up.
inline constexpr int max_unseen_looks = 150;

/// What is known of a typed prompt between looks.
struct DeliveryWatch {
    int enters = 0;             ///< Carriage returns sent so far.
    int looks_since_enter = 0;  ///< Looks since the last carriage return.
    int unseen_looks = 0;       ///< Looks after a carriage return that found the prompt nowhere.
    bool seen_in_input = false; ///< The prompt was once seen in the input line.

    friend bool operator==(const DeliveryWatch&, const DeliveryWatch&) = default;
};

/// What one look at the idle agent decides.
enum class DeliveryStep {
    Wait,       ///< Look again on a later idle tick.
    PressEnter, ///< Send the carriage return (again).
    Delivered,  ///< The prompt left the input line: nothing more to do.
    GiveUp,     ///< Never seen to leave: report it and stop.
};

/// Takes one look that found the prompt as `sight` into `watch` and says what to do. The first
/// look submits the prompt, unless it already shows elsewhere only (the user sent it). Later, a
/// prompt seen in the input line before and no longer there, or shown elsewhere only, was
/// delivered; one still in the input line gets another carriage return every
/// looks_between_enters looks until max_prompt_enters were sent, then is given up; one never
/// seen at all is given up after max_unseen_looks. Pure.
DeliveryStep next_delivery_step(DeliveryWatch& watch, PromptSight sight);

} // namespace tbk::terminals
