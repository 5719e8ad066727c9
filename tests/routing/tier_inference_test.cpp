// Tier inference: tier words, the tag layer ("tier:" lines and hashtags), the word heuristic and
// the order in which the layers settle a tier.
#include "routing/tier_inference.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace tbk;
using namespace tbk::routing;

namespace {

std::string tier_repeated_text(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t index = 0; index < times; ++index) text += piece;
    return text;
}

/// `count` lines of filler followed by `last`.
std::string tier_brief_with_line_after(std::size_t count, std::string_view last)
{
    return tier_repeated_text("x\n", count) + std::string(last);
}

} // namespace

TEST(RoutingParseTier, ReadsTierWordsLeniently)
{
    const std::vector<std::pair<std::string, std::optional<Tier>>> cases{
        {"fast", Tier::Fast},
        {" Deep ", Tier::Deep},
        {"STANDARD", Tier::Std},
        {"std", Tier::Std},
        {"Std\t", Tier::Std},
        {"\u00a0fast\u3000", Tier::Fast}, // Unicode white space is trimmed too
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"huge", std::nullopt},
        {"deep.", std::nullopt},
        {"stan dard", std::nullopt},
        {"\xEF\xBC\xA4\xEF\xBC\xA5\xEF\xBC\xA5\xEF\xBC\xB0", std::nullopt}, // full-width "DEEP": not ASCII
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_tier(text), expected);
    }
}

struct TierInferenceCase {
    std::string name;
    std::optional<std::string> brief;
    std::optional<Tier> explicit_tier;
    std::function<void(RoutingSettings&)> adjust; ///< Changes to the default settings.
    std::optional<Tier> tier;
    RoutingSource source;
    bool llm_useful;
};

void PrintTo(const TierInferenceCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingInferTier : public ::testing::TestWithParam<TierInferenceCase> {};

TEST_P(RoutingInferTier, SettlesTierAndSource)
{
    const auto& c = GetParam();
    RoutingSettings settings;
    if (c.adjust) c.adjust(settings);
    const auto inferred = infer_tier(settings, c.brief, c.explicit_tier);
    EXPECT_EQ(inferred.tier, c.tier);
    EXPECT_EQ(source_name(inferred.source), source_name(c.source));
    EXPECT_EQ(inferred.llmUseful, c.llm_useful);
}

namespace {
const auto tier_tag_layer_off = [](RoutingSettings& s) { s.layers.tag = false; };
const auto tier_heuristic_layer_off = [](RoutingSettings& s) { s.layers.heuristic = false; };
} // namespace

INSTANTIATE_TEST_SUITE_P(Routing, RoutingInferTier, ::testing::ValuesIn(std::vector<TierInferenceCase>{
    // A tier given outright wins over everything, whatever the layers say.
    {"ExplicitWinsWithTagsOff", "renomme la variable x", Tier::Deep, tier_tag_layer_off, Tier::Deep, RoutingSource::Tag, false},
    {"ExplicitWinsOverTierLine", "tier: fast", Tier::Std, nullptr, Tier::Std, RoutingSource::Tag, false},
    // "tier:" lines: any case, "standard", the first line that parses, at most 40 lines.
    {"TierLineOnThirdLine", "fix the bug\nplease\n  Tier: Deep  \n", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"TierLineStandard", "tier: standard", std::nullopt, nullptr, Tier::Std, RoutingSource::Tag, false},
    {"UnparsedTierLineSkipped", "tier: huge\ntier: fast", std::nullopt, nullptr, Tier::Fast, RoutingSource::Tag, false},
    {"TierLineWithCrlf", "do it\r\ntier: deep\r\nthanks\r\n", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"TierLineAtLine40", tier_brief_with_line_after(39, "tier: fast"), std::nullopt, nullptr, Tier::Fast, RoutingSource::Tag, false},
    // Line 41 is not read: the brief (90 plain characters) scores 0 with the heuristic.
    {"TierLineAtLine41", tier_brief_with_line_after(40, "tier: fast"), std::nullopt, nullptr, Tier::Std, RoutingSource::Heuristic, true},
    {"TierLineNeedsItsColon", "tier fast", std::nullopt, nullptr, Tier::Fast, RoutingSource::Heuristic, true},
    // Hashtags: the order deep, fast, std decides; a letter or digit right after spoils a tag.
    {"HashtagUpperCase", "#DEEP", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"HashtagBeforeComma", "look at this #deep, then stop", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"HashtagGlued", "x#deep", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"HashtagOrderNotPosition", "#fast then #deep", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"OnlyHashtags", "#std #fast", std::nullopt, nullptr, Tier::Fast, RoutingSource::Tag, false},
    {"LaterOccurrenceCounts", "#deeper and #deep", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    {"HashtagSpoiledByDigit", "#std2 and #fast", std::nullopt, nullptr, Tier::Fast, RoutingSource::Tag, false},
    {"HashtagThenNoBreakSpace", "#deep\u00a0now", std::nullopt, nullptr, Tier::Deep, RoutingSource::Tag, false},
    // Spoiled tags leave the brief to the heuristic (short plain texts score -1: fast).
    {"Deeper", "#deeper", std::nullopt, nullptr, Tier::Fast, RoutingSource::Heuristic, true},
    {"HashtagThenUnicodeLetter", "#deep\u00e9", std::nullopt, nullptr, Tier::Fast, RoutingSource::Heuristic, true},
    {"HashtagThenUnicodeDigit", "#deep\u0663", std::nullopt, nullptr, Tier::Fast, RoutingSource::Heuristic, true},
    {"TagLayerOffHashtagIsText", "#deep", std::nullopt, tier_tag_layer_off, Tier::Fast, RoutingSource::Heuristic, true},
    {"TagLayerOffTierLineIsText", "tier: deep", std::nullopt, tier_tag_layer_off, Tier::Fast, RoutingSource::Heuristic, true},
    // A hashtag counts wherever it stands, even past 100 KB.
    {"HashtagAtEndOfLargeBrief", tier_repeated_text("a", 100 * 1024) + " #fast", std::nullopt, nullptr, Tier::Fast,
     RoutingSource::Tag, false},
    {"LargeBriefScores", tier_repeated_text("a", 100 * 1024), std::nullopt, nullptr, Tier::Std, RoutingSource::Heuristic, true},
    // The heuristic: confident or not.
    {"HeuristicConfidentFast", "renomme la variable x", std::nullopt, nullptr, Tier::Fast, RoutingSource::Heuristic, false},
    {"HeuristicUnsureDeep", "pourquoi ce test échoue ?", std::nullopt, nullptr, Tier::Deep, RoutingSource::Heuristic, true},
    // The default tier when no layer settles one.
    {"NoBrief", std::nullopt, std::nullopt, nullptr, std::nullopt, RoutingSource::Default, true},
    {"EmptyBrief", "", std::nullopt, [](RoutingSettings& s) { s.defaultTier = Tier::Std; }, Tier::Std,
     RoutingSource::Default, true},
    {"BlankBrief", " \r\n\t\u3000", std::nullopt, nullptr, std::nullopt, RoutingSource::Default, true},
    {"HeuristicOff", "analyse le module", std::nullopt, tier_heuristic_layer_off, std::nullopt, RoutingSource::Default, true},
    {"HeuristicOffWithDefault", "analyse le module", std::nullopt,
     [](RoutingSettings& s) {
         s.layers.heuristic = false;
         s.defaultTier = Tier::Deep;
     },
     Tier::Deep, RoutingSource::Default, true},
    {"HeuristicOffTagsStillRead", "#fast", std::nullopt, tier_heuristic_layer_off, Tier::Fast, RoutingSource::Tag, false},
}), [](const auto& info) { return info.param.name; });

struct HeuristicScoreCase {
    std::string name;
    std::string brief;
    std::function<void(RoutingSettings&)> adjust;
    HeuristicScore expected;
};

void PrintTo(const HeuristicScoreCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingScoreHeuristic : public ::testing::TestWithParam<HeuristicScoreCase> {};

TEST_P(RoutingScoreHeuristic, ReadsTheBrief)
{
    const auto& c = GetParam();
    RoutingSettings settings;
    if (c.adjust) c.adjust(settings);
    const auto score = score_heuristic(c.brief, settings);
    EXPECT_EQ(encode(score), encode(c.expected));
}

namespace {

HeuristicScore heuristic_scored(std::int32_t score, std::vector<std::string> deep, std::vector<std::string> fast,
                      std::uint64_t files, std::uint64_t length, bool interrogative, bool confident)
{
    return HeuristicScore{score, std::move(deep), std::move(fast), files, length, interrogative, confident};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Routing, RoutingScoreHeuristic, ::testing::ValuesIn(std::vector<HeuristicScoreCase>{
    // The examples of the rules: one fast word in a short order, a question with one deep word.
    {"ShortRename", "renomme la variable x", nullptr, heuristic_scored(-3, {}, {"renomme"}, 0, 21, false, true)},
    {"QuestionWithDeepWord", "pourquoi ce test échoue ?", nullptr, heuristic_scored(3, {"pourquoi"}, {}, 0, 25, true, false)},
    // "analyse" stands twice in the built-in list: two hits, confident.
    {"DuplicateEntryCountsTwice", "analyse le module", nullptr,
     heuristic_scored(3, {"analyse", "analyse"}, {}, 0, 17, false, true)},
    {"EntryTrimmedBeforeSearch", "fix everything", nullptr, heuristic_scored(1, {"every"}, {}, 0, 14, false, false)},
    {"SubstringInsideWord", "more information needed on this block", nullptr,
     heuristic_scored(-3, {}, {"format"}, 0, 37, false, true)},
    // Questions: an opening without "?", two question marks.
    {"OpeningWithoutQuestionMark", "Where is the config loaded", nullptr, heuristic_scored(1, {}, {}, 0, 26, true, false)},
    {"TwoQuestionMarks", "why? why?", nullptr, heuristic_scored(2, {}, {}, 0, 9, true, false)},
    {"LeadingBlanksBeforeOpening", "   \t how come", nullptr, heuristic_scored(1, {}, {}, 0, 13, true, false)},
    // Length: 40 characters score nothing, 39 lose one, 601 gain one; characters, not bytes.
    {"Exactly40", tier_repeated_text("z", 40), nullptr, heuristic_scored(0, {}, {}, 0, 40, false, false)},
    {"Only39", tier_repeated_text("z", 39), nullptr, heuristic_scored(-1, {}, {}, 0, 39, false, false)},
    {"Length601", tier_repeated_text("z", 601), nullptr, heuristic_scored(1, {}, {}, 0, 601, false, false)},
    {"Length600", tier_repeated_text("z", 600), nullptr, heuristic_scored(0, {}, {}, 0, 600, false, false)},
    {"AccentedCharactersCountOnce", tier_repeated_text("é", 39), nullptr, heuristic_scored(-1, {}, {}, 0, 39, false, false)},
    // File words: one costs a point, four or more add one.
    {"OneFile", "fix lib/util.py", nullptr, heuristic_scored(-2, {}, {}, 1, 15, false, false)},
    {"FourFiles", "a.md b.md c.md d.md", nullptr, heuristic_scored(0, {}, {}, 4, 19, false, false)},
    {"FileWordShapes", "see e.g. a.b notes.backup (README.md), `docs/guide.txt` \"app.test.html\" 1.2.3 x.", nullptr,
     heuristic_scored(1, {}, {}, 4, 80, false, false)},
    // Word lists from the settings: an empty list means the built-in one.
    {"EmptyFastListUsesBuiltIn", "rename x", [](RoutingSettings& s) { s.heuristic.fastWords.clear(); },
     heuristic_scored(-3, {}, {"rename"}, 0, 8, false, true)},
    {"CustomEntryTrimmedAndLowered", "TYPO fix", [](RoutingSettings& s) { s.heuristic.fastWords = {"  Typo  "}; },
     heuristic_scored(-3, {}, {"typo"}, 0, 8, false, true)},
    {"BlankEntrySkipped", "typo", [](RoutingSettings& s) { s.heuristic.fastWords = {"  ", "typo", "typo"}; },
     heuristic_scored(-5, {}, {"typo", "typo"}, 0, 4, false, true)},
    // Word points are capped at 4 each way.
    {"DeepPointsCapped", "analyse and compare the architecture", nullptr,
     heuristic_scored(3, {"analyse", "analyse", "architect", "architecture", "compare", "compare"}, {}, 0, 36, false, true)},
    {"BothKindsNotConfident", "rename and explain", nullptr, heuristic_scored(-1, {"explain"}, {"rename"}, 0, 18, false, false)},
    {"Empty", "", nullptr, heuristic_scored(-1, {}, {}, 0, 0, false, false)},
}), [](const auto& info) { return info.param.name; });

TEST(RoutingHeuristicTier, FollowsTheThresholds)
{
    const HeuristicThresholds defaults;
    const HeuristicThresholds crossed{.low = 3, .high = 2};
    const std::vector<std::tuple<std::int32_t, HeuristicThresholds, Tier>> cases{
        {-3, defaults, Tier::Fast}, {-1, defaults, Tier::Fast}, {0, defaults, Tier::Std}, {1, defaults, Tier::Std},
        {2, defaults, Tier::Deep},  {9, defaults, Tier::Deep},
        // low is tested first: with low above high no score gives std.
        {3, crossed, Tier::Fast},   {4, crossed, Tier::Deep}, {-10, crossed, Tier::Fast},
    };
    for (const auto& [score, thresholds, tier] : cases) {
        SCOPED_TRACE(score);
        EXPECT_EQ(heuristic_tier(score, thresholds), tier);
    }
}

TEST(RoutingHeuristicScore, WritesItsMembersInOrder)
{
    const auto written = encode(heuristic_scored(-1, {"a"}, {"b"}, 2, 3, true, false));
    EXPECT_EQ(written.dump(),
              R"({"score":-1,"deepHits":["a"],"fastHits":["b"],"scopeFiles":2,"length":3,"interrogative":true,"confident":false})");
}
