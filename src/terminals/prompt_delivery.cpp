#include "terminals/prompt_delivery.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tbk::terminals {

namespace {

/// How many characters at the end of a prompt stand for it on the screen: enough to tell it from
/// other text, few enough to fit on one line of a narrow terminal.
constexpr std::size_t tail_characters = 24;

std::string without_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [code, length] = unicode::first_code_point(text);
        if (!is_unicode_white_space(code)) out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

/// The last `count` characters of `text` (UTF-8), or all of it when shorter.
std::string_view last_characters(std::string_view text, std::size_t count)
{
    auto start = text.size();
    for (std::size_t taken = 0; start > 0 && taken < count; ++taken) {
        --start;
        // Continuation bytes belong to the character whose lead byte comes before them.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
    return text.substr(start);
}

} // namespace

PromptSight find_prompt(std::string_view prompt, const std::vector<std::string>& lines, std::string_view cursor_line)
{
    const auto whole = without_white_space(prompt);
    if (whole.empty()) return PromptSight::Nowhere;
    const auto tail = last_characters(whole, tail_characters);
    const auto input = without_white_space(cursor_line);
    // The cursor stands right after what is being typed: the line ends with the prompt, or, on
    // the last row of a prompt the agent wrapped itself, is the end of the prompt.
    if (input.ends_with(tail) || (!input.empty() && whole.ends_with(input)))
        return PromptSight::InInputLine;
    // Lines run together: a prompt the agent wrapped in its history still shows whole.
    std::string screen;
    for (const auto& line : lines) screen += without_white_space(line);
    return screen.find(tail) != std::string::npos ? PromptSight::Elsewhere : PromptSight::Nowhere;
}

DeliveryStep next_delivery_step(DeliveryWatch& watch, PromptSight sight)
{
    if (sight == PromptSight::InInputLine) watch.seen_in_input = true;
    const auto press = [&] {
        ++watch.enters;
        watch.looks_since_enter = 0;
        return DeliveryStep::PressEnter;
    };
    if (watch.enters == 0) {
        // Not drawn is not sent: a program that does not echo still needs its carriage return.
        return sight == PromptSight::Elsewhere ? DeliveryStep::Delivered : press();
    }
    ++watch.looks_since_enter;
    switch (sight) {
    case PromptSight::InInputLine:
        // Each carriage return gets a few looks to act before the next one, the last one too.
        if (watch.looks_since_enter < looks_between_enters) return DeliveryStep::Wait;
        return watch.enters < max_prompt_enters ? press() : DeliveryStep::GiveUp;
    case PromptSight::Elsewhere: return DeliveryStep::Delivered;
    case PromptSight::Nowhere:
        if (watch.seen_in_input) return DeliveryStep::Delivered;
        // Not drawn yet: a program still starting may show the prompt later, in its input line.
        return ++watch.unseen_looks >= max_unseen_looks ? DeliveryStep::GiveUp : DeliveryStep::Wait;
    }
    return DeliveryStep::Wait;
}

} // namespace tbk::terminals
