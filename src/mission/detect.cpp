#include "mission/detect.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/json_variants.hpp"

#include <algorithm>
#include <array>

namespace tbk::detect {

namespace {

constexpr std::size_t window_size = 16;
constexpr std::size_t question_reach = 8;
constexpr std::string_view cursor_mark = "❯";

constexpr EnumNames<AgentState, 6> agent_state_names{{
    {"working", AgentState::Working},
    {"waiting_confirmation", AgentState::WaitingConfirmation},
    {"waiting_input", AgentState::WaitingInput},
    {"idle", AgentState::Idle},
    {"error", AgentState::Error},
    {"rate_limited", AgentState::RateLimited},
}};

constexpr std::array question_phrases{
    std::string_view("do you want to proceed?"),
    std::string_view("do you want to make this edit"),
    std::string_view("do you want to create"),
    std::string_view("do you trust the files in this folder"),
    std::string_view("trust the files in this folder"),
};

constexpr std::array give_up_phrases{
    std::string_view("i can't"),        std::string_view("i cannot"),       std::string_view("i'm unable"),
    std::string_view("i am unable"),    std::string_view("unable to complete"), std::string_view("cannot complete"),
    std::string_view("i give up"),      std::string_view("i won't be able"), std::string_view("je n'y arrive pas"),
    std::string_view("je ne peux pas"), std::string_view("impossible de"),  std::string_view("je n'arrive pas à"),
    std::string_view("no puedo"),       std::string_view("no soy capaz"),   std::string_view("imposible"),
};

bool is_blank(std::string_view line)
{
    return trim_white_space(line).empty();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool is_question(std::string_view line)
{
    const auto trimmed = trim_white_space(line);
    const auto lowered = unicode::to_lower(trimmed);
    for (const auto phrase : question_phrases)
        if (contains(lowered, phrase)) return true;
    return trimmed.size() >= 5 && trimmed.ends_with('?');
}

/// Replaces every typographic apostrophe (U+2019) with "'".
std::string plain_apostrophes(std::string text)
{
    constexpr std::string_view typographic = "\u2019";
    for (auto found = text.find(typographic); found != std::string::npos; found = text.find(typographic, found + 1))
        text.replace(found, typographic.size(), "'");
    return text;
}

/// The number of characters (code points) of `text`.
std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    while (!text.empty()) {
        const auto [code, length] = unicode::first_code_point(text);
        text.remove_prefix(length);
        ++count;
    }
    return count;
}

/// The column (in characters) at which the label of an option line starts.
std::size_t label_column(std::string_view line)
{
    const auto dot = line.find('.');
    if (dot == std::string_view::npos) return 0;
    std::size_t column = character_count(line.substr(0, dot + 1));
    auto rest = line.substr(dot + 1);
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
        ++column;
    }
    return column;
}

/// The number of leading spaces of `line`.
std::size_t indentation(std::string_view line)
{
    std::size_t count = 0;
    while (count < line.size() && line[count] == ' ') ++count;
    return count;
}

/// Whether `line` is a rule made of `piece` alone (after trimming), at least three long.
bool is_rule_of(std::string_view line, std::string_view piece)
{
    auto rest = trim_white_space(line);
    std::size_t count = 0;
    while (rest.starts_with(piece)) {
        rest.remove_prefix(piece.size());
        ++count;
    }
    return rest.empty() && count >= 3;
}

bool is_dashed_rule(std::string_view line)
{
    return is_rule_of(line, "╌") || is_rule_of(line, "┄");
}

bool is_solid_rule(std::string_view line)
{
    return is_rule_of(line, "─");
}

/// A content line of a permission box without its gutter ("│ ") and outer white space.
std::string_view box_content(std::string_view line)
{
    auto text = trim_white_space(line);
    if (text.starts_with("│")) text = trim_white_space(text.substr(std::string_view("│").size()));
    return text;
}

/// "Name(...)" with a name of letters only: the box already says it in the tool's own form.
bool is_tool_form(std::string_view text)
{
    const auto open = text.find('(');
    if (open == std::string_view::npos || open == 0 || !text.ends_with(')')) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string wrapped(std::string_view tool, std::string_view target)
{
    std::string out(tool);
    out += '(';
    out += target;
    out += ')';
    return out;
}

} // namespace

std::string_view agent_state_name(AgentState state)
{
    return enum_name(agent_state_names, state);
}

Json encode(AgentState state)
{
    return encode_name(agent_state_names, state);
}

std::optional<NumberedOption> parse_numbered_option(std::string_view line)
{
    auto text = trim_white_space(line);
    NumberedOption option;
    option.selected = text.starts_with(cursor_mark) || text.starts_with('>');
    for (;;) {
        if (text.starts_with(cursor_mark)) text.remove_prefix(cursor_mark.size());
        else if (text.starts_with('>') || text.starts_with(' ')) text.remove_prefix(1);
        else break;
    }
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto number = text.substr(0, dot);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const auto label = trim_white_space(text.substr(dot + 1));
    if (label.empty()) return std::nullopt;
    option.number = std::string(number);
    option.label = std::string(label);
    return option;
}

ChoiceKind classify_choice(std::string_view label)
{
    // The program writes "don’t" with a typographic apostrophe; it means the same.
    const auto lowered = plain_apostrophes(unicode::to_lower(label));
    if (contains(lowered, "don't ask again") || contains(lowered, "dont ask again")) return ChoiceKind::ApproveAlways;
    if (lowered.size() < 3) return lowered == "no" ? ChoiceKind::Reject : ChoiceKind::Other;
    if (lowered.starts_with("yes")) return ChoiceKind::Approve;
    if (lowered.starts_with("no")) return ChoiceKind::Reject;
    return ChoiceKind::Other;
}

std::optional<std::string> first_nonblank_line(const Lines& lines, std::size_t start, std::size_t end)
{
    end = std::min(end, lines.size());
    for (std::size_t index = start; index < end; ++index) {
        const auto trimmed = trim_white_space(lines[index]);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> permission_box_action(const Lines& lines, std::size_t question_index)
{
    // Bottom up: blank lines and the warning the program puts under a command it cannot check
    // (a paragraph, with the content's bar gutter or without), the closing dashed rule, the
    // content, the opening dashed rule, blank lines, the header (kind, then what it is about),
    // the solid rule of the box's top. A solid rule met first is the top of a prompt without a
    // content box: what lies above it is not this prompt's.
    std::size_t index = std::min(question_index, lines.size());
    while (index > 0 && !is_dashed_rule(lines[index - 1]) && !is_solid_rule(lines[index - 1])) --index;
    if (index == 0 || !is_dashed_rule(lines[index - 1])) return std::nullopt;
    const std::size_t closing = index - 1;
    std::size_t opening = closing;
    bool opening_seen = false;
    while (opening > 0) {
        --opening;
        if (is_dashed_rule(lines[opening])) {
            opening_seen = true;
            break;
        }
    }
    const std::size_t content_start = opening_seen ? opening + 1 : 0;
    std::vector<std::string_view> content;
    for (std::size_t line = content_start; line < closing; ++line) {
        const auto text = box_content(lines[line]);
        if (!text.empty()) content.push_back(text);
    }
    std::string joined;
    for (const auto piece : content) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }

    std::vector<std::string_view> header;
    bool top_seen = false;
    if (opening_seen) {
        std::size_t line = opening;
        while (line > 0) {
            --line;
            if (is_solid_rule(lines[line])) {
                top_seen = true;
                break;
            }
            if (!is_blank(lines[line])) header.insert(header.begin(), trim_white_space(lines[line]));
        }
    }
    // Without the box's top the kind of action is unknown: what is visible of the content says
    // the most.
    if (!top_seen || header.empty()) {
        if (joined.empty()) return std::nullopt;
        return joined;
    }
    const auto kind = header.front();
    const std::string_view about = header.size() > 1 ? header[1] : std::string_view();
    if (kind == "Bash command" && !joined.empty()) return wrapped("Bash", joined);
    if (kind == "Edit file" && !about.empty()) return wrapped("Edit", about);
    if (kind == "Create file" && !about.empty()) return wrapped("Write", about);
    if (kind == "Read file") {
        if (is_tool_form(joined)) return joined;
        if (!about.empty()) return wrapped("Read", about);
        if (!joined.empty()) return wrapped("Read", joined);
    }
    if (kind == "Fetch") {
        for (const auto piece : content)
            if (piece.starts_with("url:")) return wrapped("Fetch", trim_white_space(piece.substr(4)));
        if (!about.empty()) return wrapped("Fetch", about);
    }
    if (!joined.empty()) return joined;
    if (!about.empty()) return std::string(about);
    return std::nullopt;
}

namespace {

struct NumberedOptionAt {
    std::size_t index;
    NumberedOption option;
};

/// Where a numbered prompt stands on the screen: its option lines and its question line.
struct NumberedPromptPlace {
    std::vector<NumberedOptionAt> options;
    std::size_t question = 0;
};

std::optional<NumberedPromptPlace> locate_numbered_prompt(const Lines& lines)
{
    const std::size_t window_start = lines.size() > window_size ? lines.size() - window_size : 0;
    NumberedPromptPlace place;
    for (std::size_t index = window_start; index < lines.size(); ++index)
        if (auto option = parse_numbered_option(lines[index])) place.options.push_back({index, std::move(*option)});
    if (place.options.size() < 2) return std::nullopt;

    const std::size_t first_option = place.options.front().index;
    for (std::size_t step = 1; step <= question_reach && first_option >= window_start + step; ++step) {
        if (is_question(lines[first_option - step])) {
            place.question = first_option - step;
            return place;
        }
    }
    return std::nullopt;
}

} // namespace

namespace {

/// Appends `text` without its white space, box-drawing characters and cursor marks: what is left
/// reads the same at every terminal width (rules span the width, wrapping and padding move).
void append_width_free(std::string& out, std::string_view text)
{
    while (!text.empty()) {
        const auto [code, length] = unicode::first_code_point(text);
        const bool layout = unicode::is_white_space(code) || (code >= 0x2500 && code <= 0x257F) || code == 0x276F;
        if (!layout) out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
}

} // namespace

std::string prompt_identity(const Lines& lines, const Confirmation& confirmation)
{
    std::string identity;
    append_width_free(identity, confirmation.action_summary);
    identity += '\n';
    append_width_free(identity, confirmation.prompt_excerpt);
    for (const auto& choice : confirmation.choices) {
        identity += '\n';
        identity += choice.key;
        identity += '.';
        append_width_free(identity, choice.label);
    }
    // The box above the question tells apart two prompts with one key (two edits of one file);
    // without a rule above the question, what stands above it is the conversation, not the box.
    if (const auto place = locate_numbered_prompt(lines)) {
        std::size_t top = place->question;
        while (top > 0 && !is_solid_rule(lines[top - 1])) --top;
        if (top > 0) {
            identity += "\n";
            for (std::size_t index = top; index < place->question; ++index) append_width_free(identity, lines[index]);
        }
    }
    return identity;
}

Detection detect_numbered_prompt(const Lines& lines)
{
    auto place = locate_numbered_prompt(lines);
    if (!place) return {};
    auto& options = place->options;
    const std::size_t first_option = options.front().index;
    const std::size_t question = place->question;

    Confirmation confirmation;
    confirmation.signature_id = std::string(numbered_prompt_signature);
    for (std::size_t position = 0; position < options.size(); ++position) {
        const auto& [index, option] = options[position];
        // A label the program wrapped goes on, indented to the label's column, on the lines
        // below it up to a blank line or the next option.
        std::string label = option.label;
        const std::size_t next = position + 1 < options.size() ? options[position + 1].index : lines.size();
        const std::size_t column = label_column(lines[index]);
        for (std::size_t line = index + 1; line < next; ++line) {
            if (is_blank(lines[line]) || indentation(lines[line]) < column) break;
            label += ' ';
            label += trim_white_space(lines[line]);
        }
        const auto kind = classify_choice(label);
        confirmation.choices.push_back({option.number, std::move(label), kind});
        if (option.selected) confirmation.default_index = position;
    }
    confirmation.prompt_excerpt = std::string(trim_white_space(lines[question]));
    if (auto between = first_nonblank_line(lines, question + 1, first_option)) {
        confirmation.action_summary = std::move(*between);
    } else if (auto action = permission_box_action(lines, question)) {
        // The options follow the question directly: the question says nothing of the action,
        // the permission box above it does.
        confirmation.action_summary = std::move(*action);
    } else {
        confirmation.action_summary = confirmation.prompt_excerpt;
    }
    return {AgentState::WaitingConfirmation, std::move(confirmation)};
}

Detection no_prompt_detector(const Lines&)
{
    return {};
}

PromptDetector detector_for(std::string_view provider)
{
    return provider == "claude" ? &detect_numbered_prompt : &no_prompt_detector;
}

bool gave_up(const Lines& lines)
{
    constexpr std::size_t reach = 8;
    const std::size_t start = lines.size() > reach ? lines.size() - reach : 0;
    for (std::size_t index = start; index < lines.size(); ++index) {
        const auto lowered = unicode::to_lower(lines[index]);
        for (const auto phrase : give_up_phrases)
            if (contains(lowered, phrase)) return true;
    }
    return false;
}

} // namespace tbk::detect
