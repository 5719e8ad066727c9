#include "mission/rate_limit.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace tbk::rate_limit {

namespace {

constexpr std::size_t window_size = 16;
constexpr std::size_t excerpt_characters = 160;
constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t day_ms = 86'400'000;

constexpr std::array limit_phrases{
    std::string_view("usage limit reached"), std::string_view("reached your usage limit"),
    std::string_view("reached your limit"),  std::string_view("rate limit reached"),
    std::string_view("rate limit exceeded"), std::string_view("rate_limit_exceeded"),
    std::string_view("hit your usage limit"), std::string_view("quota exceeded"),
    std::string_view("insufficient_quota"),  std::string_view("out of credits"),
    std::string_view("limit will reset"),    std::string_view("limit resets"),
};
constexpr std::array limit_words{std::string_view("limit"), std::string_view("quota"), std::string_view("credit")};
constexpr std::array retry_phrases{std::string_view("try again in"), std::string_view("try again later")};
constexpr std::array hour_units{std::string_view("h"), std::string_view("hour"), std::string_view("hours")};
constexpr std::array minute_units{std::string_view("m"), std::string_view("min"), std::string_view("mins"),
                                  std::string_view("minute"), std::string_view("minutes")};

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/// The phrase that makes `line` a notice, or nothing.
std::optional<std::string_view> matching_phrase(std::string_view line)
{
    for (const auto phrase : limit_phrases)
        if (contains(line, phrase)) return phrase;
    bool has_word = false;
    for (const auto word : limit_words) has_word = has_word || contains(line, word);
    if (!has_word) return std::nullopt;
    for (const auto phrase : retry_phrases)
        if (contains(line, phrase)) return phrase;
    return std::nullopt;
}

/// The value of a run of ASCII digits, or nothing when it does not fit a signed 64-bit integer.
std::optional<std::int64_t> digits_value(std::string_view digits)
{
    std::int64_t value = 0;
    for (const char c : digits) {
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

enum class Lookup { Found, NotFound, Overflow };

/// The amount written before one of `units` in `text`: units in list order, each tried over
/// the whole text; a unit counts only when no letter follows it.
template <std::size_t Count>
std::pair<Lookup, std::int64_t> amount(std::string_view text, const std::array<std::string_view, Count>& units)
{
    for (const auto unit : units) {
        std::size_t position = 0;
        while (position < text.size()) {
            if (!is_digit(text[position])) {
                ++position;
                continue;
            }
            const std::size_t start = position;
            while (position < text.size() && is_digit(text[position])) ++position;
            const auto value = digits_value(text.substr(start, position - start));
            if (!value) return {Lookup::Overflow, 0};
            std::size_t after = position;
            while (after < text.size() && text[after] == ' ') ++after;
            const auto rest = text.substr(after);
            if (!rest.starts_with(unit)) continue;
            const auto [next, length] = unicode::first_code_point(rest.substr(unit.size()));
            if (length == 0 || !unicode::is_alphabetic(next)) return {Lookup::Found, *value};
        }
    }
    return {Lookup::NotFound, 0};
}

/// The reset after " in ": hours and minutes from now; nothing when no positive duration is there.
std::optional<std::int64_t> relative_reset(std::string_view text, std::int64_t now_ms)
{
    const auto in = text.find(" in ");
    if (in == std::string_view::npos) return std::nullopt;
    const auto after = text.substr(in + 4);
    const auto [hours_found, hours] = amount(after, hour_units);
    const auto [minutes_found, minutes] = amount(after, minute_units);
    std::int64_t duration = 0;
    // Amounts too large for a duration give none.
    if (hours_found == Lookup::Found) {
        if (hours > std::numeric_limits<std::int64_t>::max() / hour_ms) return std::nullopt;
        duration += hours * hour_ms;
    }
    if (minutes_found == Lookup::Found) {
        if (minutes > (std::numeric_limits<std::int64_t>::max() - duration) / minute_ms) return std::nullopt;
        duration += minutes * minute_ms;
    }
    if (duration <= 0 || duration > std::numeric_limits<std::int64_t>::max() - now_ms) return std::nullopt;
    return now_ms + duration;
}

/// A 12-hour suffix right after a clock time: "am" or "pm", maybe after spaces, no letter after it.
std::optional<bool> twelve_hour_suffix(std::string_view rest)
{
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const bool morning = rest.starts_with("am");
    if (!morning && !rest.starts_with("pm")) return std::nullopt;
    const auto [next, length] = unicode::first_code_point(rest.substr(2));
    if (length != 0 && unicode::is_alphabetic(next)) return std::nullopt;
    return !morning;
}

/// The reset after " at ": the first valid clock time, UTC, today or tomorrow.
std::optional<std::int64_t> clock_reset(std::string_view text, std::int64_t now_ms)
{
    const auto at = text.find(" at ");
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(at + 4);
    std::size_t position = 0;
    while (position < rest.size()) {
        if (!is_digit(rest[position])) {
            ++position;
            continue;
        }
        const std::size_t start = position;
        while (position < rest.size() && is_digit(rest[position])) ++position;
        if (position >= rest.size() || rest[position] != ':') {
            // A number that is not an hour: passed over with the character that ends it.
            ++position;
            continue;
        }
        const auto hour = digits_value(rest.substr(start, position - start));
        const std::size_t minute_start = position + 1;
        std::size_t minute_end = minute_start;
        while (minute_end < rest.size() && is_digit(rest[minute_end])) ++minute_end;
        if (minute_end == minute_start) return std::nullopt;
        const auto minute = digits_value(rest.substr(minute_start, minute_end - minute_start));
        if (!hour || !minute) return std::nullopt;
        std::int64_t hour_of_day = *hour;
        bool valid = hour_of_day < 24 && *minute < 60;
        // "1:54am" and "2:10pm": a 12-hour clock, 12am is midnight and 12pm noon.
        if (const auto afternoon = twelve_hour_suffix(rest.substr(minute_end))) {
            valid = valid && hour_of_day >= 1 && hour_of_day <= 12;
            hour_of_day = hour_of_day % 12 + (*afternoon ? 12 : 0);
        }
        if (valid) {
            std::int64_t reset = now_ms / day_ms * day_ms + hour_of_day * hour_ms + *minute * minute_ms;
            if (reset <= now_ms) reset += day_ms;
            return reset;
        }
        position = minute_start;
    }
    return std::nullopt;
}

/// Whether `line` holds `word` (lower-case ASCII) in any ASCII letter case.
bool contains_ascii_word(std::string_view line, std::string_view word)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t start = 0; start + word.size() <= line.size(); ++start) {
        std::size_t matched = 0;
        while (matched < word.size() && lower(line[start + matched]) == word[matched]) ++matched;
        if (matched == word.size()) return true;
    }
    return false;
}

struct KeptLine {
    std::size_t index; ///< Position in the window.
    std::string lowered;
    bool indented;     ///< The screen line starts with a space.
};

} // namespace

std::optional<UsageLimitHit> detect_usage_limit(const std::vector<std::string>& lines, std::int64_t now_ms)
{
    const std::size_t start = lines.size() > window_size ? lines.size() - window_size : 0;
    // Every notice holds one of the limit words, and no other letter lower-cases to an ASCII
    // letter of theirs: a window without one of them needs no closer look. Most screens of
    // most ticks stop here.
    bool candidate = false;
    for (std::size_t index = start; index < lines.size() && !candidate; ++index)
        for (const auto word : limit_words) candidate = candidate || contains_ascii_word(lines[index], word);
    if (!candidate) return std::nullopt;
    std::vector<KeptLine> kept;
    for (std::size_t index = start; index < lines.size(); ++index) {
        auto lowered = unicode::to_lower(lines[index]);
        if (contains(lowered, "http") || contains(lowered, "% left")) continue;
        kept.push_back({index, std::move(lowered), lines[index].starts_with(' ')});
    }

    std::optional<UsageLimitHit> hit;
    for (std::size_t position = 0; position < kept.size() && !hit; ++position) {
        // A message the agent wrapped itself goes on, indented, on the lines right below it.
        std::string line = kept[position].lowered;
        for (std::size_t next = position + 1; next < kept.size(); ++next) {
            const auto& below = kept[next];
            if (below.index != kept[next - 1].index + 1 || !below.indented) break;
            const auto text = trim_white_space(below.lowered);
            if (text.empty()) break;
            line += ' ';
            line += text;
        }
        if (const auto phrase = matching_phrase(line)) {
            hit = UsageLimitHit{std::nullopt, std::string(first_characters(line, excerpt_characters)), std::string(*phrase)};
        }
    }
    if (!hit) return std::nullopt;

    std::string reset_text;
    for (const auto& line : kept) {
        if (&line != &kept.front()) reset_text += '\n';
        reset_text += line.lowered;
    }
    hit->reset_at = relative_reset(reset_text, now_ms);
    if (!hit->reset_at) hit->reset_at = clock_reset(reset_text, now_ms);
    return hit;
}

} // namespace tbk::rate_limit
