#include "routing/tier_inference.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <array>

namespace tbk::routing {

namespace {

/// Openings of a brief phrased as a question; trailing blanks belong to the entries, so that
/// "quel " does not match "quelque".
constexpr std::array<std::string_view, 30> interrogative_openings{
    "de quoi", "qu'est", "quest", "quoi", "pourquoi", "comment", "combien", "quel ", "quelle ", "quels ",
    "quelles ", "qui ", "où ", "ou est", "est-ce", "peux-tu m'expliquer", "à quoi", "a quoi", "what ", "why ",
    "how ", "which ", "where ", "who ", "when ", "is there", "are there", "can you explain", "do we", "does the",
};

/// How many lines of a brief are searched for a "tier:" line.
constexpr std::size_t tier_line_limit = 40;
/// How many characters of a brief are searched for an interrogative opening.
constexpr std::size_t opening_window = 40;

/// The entries of `list` found in `lowered`, trimmed and lower-cased, sorted by byte order.
std::vector<std::string> hits_in(std::string_view lowered, const std::vector<std::string>& list)
{
    std::vector<std::string> hits;
    for (const auto& entry : list) {
        auto word = unicode::to_lower_ascii(trim_white_space(entry));
        if (word.empty()) continue;
        if (lowered.find(word) != std::string_view::npos) hits.push_back(std::move(word));
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

bool is_ascii_letter_or_digit(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9');
}

/// Whether a word of a brief names a file: "README.md", "docs/guide.txt", also "1.2.3".
bool looks_like_file(std::string_view word)
{
    if (word.size() < 4) return false;
    const auto dot = word.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = word.substr(dot + 1);
    return !extension.empty() && extension.size() <= 4
        && std::all_of(extension.begin(), extension.end(), is_ascii_letter_or_digit);
}

/// Words of `brief` that name files. Words end at white space, "(", ")" and ","; quotes and
/// back-quotes around a word are not part of it.
std::uint64_t count_file_words(std::string_view brief)
{
    std::uint64_t files = 0;
    const auto finish_word = [&files](std::string_view word) {
        const auto first = word.find_first_not_of("\"'`");
        if (first == std::string_view::npos) return;
        const auto last = word.find_last_not_of("\"'`");
        if (looks_like_file(word.substr(first, last - first + 1))) ++files;
    };
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < brief.size()) {
        const auto [code, length] = unicode::first_code_point(brief.substr(at));
        if (code == U'(' || code == U')' || code == U',' || is_unicode_white_space(code)) {
            finish_word(brief.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    finish_word(brief.substr(start));
    return files;
}

/// Whether the brief opens like a question: its first characters, without the white space that
/// leads them, begin with one of the interrogative openings.
bool opens_as_question(std::string_view lowered)
{
    std::size_t end = 0;
    for (std::size_t count = 0; count < opening_window && end < lowered.size(); ++count)
        end += unicode::first_code_point(lowered.substr(end)).second;
    auto window = lowered.substr(0, end);
    while (!window.empty()) {
        const auto [code, length] = unicode::first_code_point(window);
        if (!is_unicode_white_space(code)) break;
        window.remove_prefix(length);
    }
    return std::any_of(interrogative_openings.begin(), interrogative_openings.end(),
                       [window](std::string_view opening) { return window.starts_with(opening); });
}

/// The tier of the first "tier:" line among the first lines of `brief`; lines whose word is not
/// a tier are passed over.
std::optional<Tier> tier_line(std::string_view brief)
{
    std::size_t start = 0;
    for (std::size_t line_count = 0; line_count < tier_line_limit && start <= brief.size(); ++line_count) {
        auto end = brief.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = brief.size();
        auto line = brief.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        const auto lowered = unicode::to_lower_ascii(trim_white_space(line));
        if (lowered.size() >= 5 && lowered.starts_with("tier:"))
            if (const auto tier = parse_tier(std::string_view(lowered).substr(5))) return tier;
        if (last) break;
        start = end + 1;
    }
    return std::nullopt;
}

/// Whether `tag` stands in `lowered` with no letter or number right after it ("#deeper" does not
/// count, "#deep," does).
bool has_hashtag(std::string_view lowered, std::string_view tag)
{
    for (auto at = lowered.find(tag); at != std::string_view::npos; at = lowered.find(tag, at + 1)) {
        const auto rest = lowered.substr(at + tag.size());
        if (rest.empty()) return true;
        if (!unicode::is_letter_or_number(unicode::first_code_point(rest).first)) return true;
    }
    return false;
}

std::optional<Tier> hashtag_tier(std::string_view lowered)
{
    // The order of the tags decides, not their place in the brief: "#fast then #deep" is deep.
    if (has_hashtag(lowered, "#deep")) return Tier::Deep;
    if (has_hashtag(lowered, "#fast")) return Tier::Fast;
    if (has_hashtag(lowered, "#std")) return Tier::Std;
    return std::nullopt;
}

} // namespace

std::string_view source_name(RoutingSource source)
{
    switch (source) {
    case RoutingSource::Pinned: return "pinned";
    case RoutingSource::Tag: return "tag";
    case RoutingSource::Heuristic: return "heuristic";
    case RoutingSource::Default: return "default";
    case RoutingSource::Off: return "off";
    }
    return "off";
}

std::optional<Tier> parse_tier(std::string_view text)
{
    const auto word = unicode::to_lower_ascii(trim_white_space(text));
    if (word == "fast") return Tier::Fast;
    if (word == "std" || word == "standard") return Tier::Std;
    if (word == "deep") return Tier::Deep;
    return std::nullopt;
}

Json encode(const HeuristicScore& score)
{
    Json object = Json::object();
    object["score"] = score.score;
    object["deepHits"] = tbk::encode(score.deepHits);
    object["fastHits"] = tbk::encode(score.fastHits);
    object["scopeFiles"] = score.scopeFiles;
    object["length"] = score.length;
    object["interrogative"] = score.interrogative;
    object["confident"] = score.confident;
    return object;
}

HeuristicScore score_heuristic(std::string_view brief, const RoutingSettings& settings)
{
    // An empty list in the settings stands for the built-in list, words added later included.
    const auto& deep_list = settings.heuristic.deepWords;
    const auto& fast_list = settings.heuristic.fastWords;
    const auto lowered = unicode::to_lower_ascii(brief);

    HeuristicScore result;
    result.deepHits = hits_in(lowered, deep_list.empty() ? default_deep_words() : deep_list);
    result.fastHits = hits_in(lowered, fast_list.empty() ? default_fast_words() : fast_list);
    result.scopeFiles = count_file_words(brief);
    result.length = unicode::code_points(brief).size();
    const auto question_marks = static_cast<std::size_t>(std::count(brief.begin(), brief.end(), '?'));
    result.interrogative = question_marks > 0 || opens_as_question(lowered);

    const auto deep = static_cast<std::int64_t>(std::min<std::size_t>(result.deepHits.size(), 2));
    const auto fast = static_cast<std::int64_t>(std::min<std::size_t>(result.fastHits.size(), 2));
    std::int64_t score = 2 * deep - 2 * fast;
    if (result.scopeFiles >= 4) score += 1;
    else if (result.scopeFiles == 1) score -= 1;
    if (result.interrogative) score += 1;
    if (question_marks >= 2) score += 1;
    if (result.length >= 601) score += 1;
    else if (result.length < 40 && !result.interrogative) score -= 1;
    result.score = static_cast<std::int32_t>(score);

    result.confident = result.fastHits.empty() ? result.deepHits.size() >= 2
                                               : result.deepHits.empty() && !result.interrogative;
    return result;
}

Tier heuristic_tier(std::int32_t score, const HeuristicThresholds& thresholds)
{
    if (score <= thresholds.low) return Tier::Fast;
    if (score < thresholds.high) return Tier::Std;
    return Tier::Deep;
}

TierInference infer_tier(const RoutingSettings& settings, const std::optional<std::string>& brief,
                         std::optional<Tier> explicit_tier)
{
    if (explicit_tier) return TierInference{explicit_tier, RoutingSource::Tag, false};
    if (settings.layers.tag && brief) {
        if (const auto tier = tier_line(*brief)) return TierInference{tier, RoutingSource::Tag, false};
        if (const auto tier = hashtag_tier(unicode::to_lower_ascii(*brief)))
            return TierInference{tier, RoutingSource::Tag, false};
    }
    if (!brief || !settings.layers.heuristic || trim_white_space(*brief).empty())
        return TierInference{settings.defaultTier, RoutingSource::Default, true};
    const auto score = score_heuristic(*brief, settings);
    return TierInference{heuristic_tier(score.score, settings.heuristic.thresholds), RoutingSource::Heuristic,
                         !score.confident};
}

} // namespace tbk::routing
