#include "routing/routing.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tbk::routing {

// Failure messages show the JSON form of a record instead of its raw bytes.
void PrintTo(const RoutingSettings& value, std::ostream* out)
{
    *out << to_pretty_json(encode(value));
}
void PrintTo(const TierMapping& value, std::ostream* out)
{
    *out << to_compact_json(encode(value));
}
void PrintTo(const ProviderQuota& value, std::ostream* out)
{
    *out << to_compact_json(encode(value));
}

} // namespace tbk::routing

namespace {

using namespace tbk;
using namespace tbk::routing;
namespace fs = std::filesystem;

constexpr auto largest_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto largest_u32 = std::numeric_limits<std::uint32_t>::max();

Json parse_routing(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

template <class T>
Result<T> read_as(const Json& value)
{
    T out{};
    TRY_VOID(decode(value, out));
    return out;
}

std::vector<std::string> keys_of(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class RoutingTempFolder {
public:
    RoutingTempFolder()
    {
        static std::atomic<int> sequence{0};
        m_path = fs::temp_directory_path() / fmt::format("tallowbrook-routing-test-{}-{}", ::getpid(), sequence++);
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    RoutingTempFolder(const RoutingTempFolder&) = delete;
    RoutingTempFolder& operator=(const RoutingTempFolder&) = delete;
    ~RoutingTempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

    void write(std::string_view name, std::string_view text) const
    {
        std::ofstream(m_path / name, std::ios::binary) << text;
    }

    std::string read(const fs::path& file) const
    {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

    /// Files of the folder whose names start with `prefix`.
    std::vector<fs::path> files_starting_with(std::string_view prefix) const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_path))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        return found;
    }

private:
    fs::path m_path;
};

// ---------------------------------------------------------------------------------------------
// Reading the routing block

struct AcceptedBlockCase {
    std::string_view name;
    std::string_view json;
    /// Turns the block read from {} into the block this JSON must read as.
    std::function<void(RoutingSettings&)> expect;
};

// Test failures name the case instead of dumping its bytes.
void PrintTo(const AcceptedBlockCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingSettingsAccepted : public ::testing::TestWithParam<AcceptedBlockCase> {};

TEST_P(RoutingSettingsAccepted, ReadsAsExpected)
{
    const auto& c = GetParam();
    // An empty block takes every default except the policy version, which reads as 0.
    RoutingSettings expected;
    expected.policyVersion = 0;
    c.expect(expected);

    const auto decoded = read_as<RoutingSettings>(parse_routing(c.json));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, expected);
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingSettingsAccepted, ::testing::ValuesIn(std::vector<AcceptedBlockCase>{
    // Missing members fall back one by one.
    {"EmptyObject", "{}", [](RoutingSettings&) {}},
    {"OnlyPolicyVersionIsTheDefaultBlock", R"({"policyVersion":3})",
     [](RoutingSettings& s) { s = default_routing_settings(); }},
    {"PolicyVersionKept", R"({"policyVersion":2})", [](RoutingSettings& s) { s.policyVersion = 2; }},
    {"MasterSwitchOff", R"({"enabled":false})", [](RoutingSettings& s) { s.enabled = false; }},
    {"LayerByKey", R"({"layers":{"llm":false}})", [](RoutingSettings& s) { s.layers.llm = false; }},
    {"ThresholdsOnlyHigh", R"({"heuristic":{"thresholds":{"high":5}}})",
     [](RoutingSettings& s) { s.heuristic.thresholds.high = 5; }},
    {"ThresholdExtremes", R"({"heuristic":{"thresholds":{"low":-2147483648,"high":2147483647}}})",
     [](RoutingSettings& s) {
         s.heuristic.thresholds.low = std::numeric_limits<std::int32_t>::min();
         s.heuristic.thresholds.high = std::numeric_limits<std::int32_t>::max();
     }},
    {"OneCustomListKeepsTheOther", R"({"heuristic":{"fastWords":["tweak"]}})",
     [](RoutingSettings& s) { s.heuristic.fastWords = {"tweak"}; }},
    // Present but empty lists and maps stay empty; only a missing key takes the built-in value.
    {"EmptyListsStayEmpty", R"({"heuristic":{"deepWords":[],"fastWords":[]}})",
     [](RoutingSettings& s) {
         s.heuristic.deepWords.clear();
         s.heuristic.fastWords.clear();
     }},
    {"EmptyMapStaysEmpty", R"({"map":{}})", [](RoutingSettings& s) { s.map.clear(); }},
    // Map keys are free text and are kept.
    {"MapKeepsUnknownTiersAndProviders", R"({"map":{"standard":{"kimi":{"model":"k2"}}}})",
     [](RoutingSettings& s) { s.map = {{"standard", {{"kimi", TierMapping{.model = "k2"}}}}}; }},
    {"NullMappingMembersReadAsAbsent", R"({"map":{"fast":{"codex":{"model":null,"effort":null,"enabled":null}}}})",
     [](RoutingSettings& s) { s.map = {{"fast", {{"codex", TierMapping{}}}}}; }},
    {"MappingMembersByKey", R"({"map":{"deep":{"claude":{"enabled":false,"effort":"high"}}}})",
     [](RoutingSettings& s) { s.map = {{"deep", {{"claude", TierMapping{.effort = "high", .enabled = false}}}}}; }},
    {"MappingPositional", R"({"map":{"std":{"codex":["gpt-x",null,true]}}})",
     [](RoutingSettings& s) { s.map = {{"std", {{"codex", TierMapping{.model = "gpt-x", .enabled = true}}}}}; }},
    // The fallback tier: a name, the tagged form, or null for none.
    {"DefaultTierName", R"({"defaultTier":"deep"})", [](RoutingSettings& s) { s.defaultTier = Tier::Deep; }},
    {"DefaultTierStd", R"({"defaultTier":"std"})", [](RoutingSettings& s) { s.defaultTier = Tier::Std; }},
    {"DefaultTierTagged", R"({"defaultTier":{"fast":null}})",
     [](RoutingSettings& s) { s.defaultTier = Tier::Fast; }},
    {"DefaultTierNull", R"({"defaultTier":null})", [](RoutingSettings&) {}},
    // Records may list their members by position; missing trailing members take their defaults.
    {"LayersPositionalPrefix", R"({"layers":[false]})", [](RoutingSettings& s) { s.layers.tag = false; }},
    {"LayersPositionalFull", R"({"layers":[true,false,false]})",
     [](RoutingSettings& s) {
         s.layers.heuristic = false;
         s.layers.llm = false;
     }},
    {"QuotaPositional", R"({"quota":[false,0]})",
     [](RoutingSettings& s) {
         s.quota.enabled = false;
         s.quota.reservePct = 0;
     }},
    {"WholeBlockPositional", "[false]", [](RoutingSettings& s) { s.enabled = false; }},
    // The upper ends of every quota range.
    {"QuotaUpperLimits",
     R"({"quota":{"enabled":false,"reservePct":255,"windowHours":18446744073709551615,"windowBudget":4294967295,"alternates":["codex","claude"]}})",
     [](RoutingSettings& s) {
         s.quota = QuotaSettings{.enabled = false,
                                 .reservePct = 255,
                                 .windowHours = largest_u64,
                                 .windowBudget = largest_u32,
                                 .alternates = {"codex", "claude"}};
     }},
    {"UnknownKeysIgnored", R"({"colour":"red","layers":{"extra":1},"quota":{"note":"x"},"heuristic":{"x":[]}})",
     [](RoutingSettings&) {}},
}), [](const auto& info) { return std::string(info.param.name); });

struct RefusedBlockCase {
    std::string_view name;
    std::string_view json;
    std::string_view member; ///< Start of the dotted path the error names; empty when the block itself is wrong.
};

void PrintTo(const RefusedBlockCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingSettingsRefused : public ::testing::TestWithParam<RefusedBlockCase> {};

TEST_P(RoutingSettingsRefused, FailsNamingTheMember)
{
    const auto& c = GetParam();
    RoutingSettings settings;
    settings.enabled = false; // a marker: a refused read must leave the target as it was
    const auto before = settings;

    const auto decoded = decode(parse_routing(c.json), settings);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().text.empty());
    if (!c.member.empty()) {
        EXPECT_NE(decoded.error().text.find(fmt::format(" at `{}", c.member)), std::string::npos)
            << decoded.error().text;
    }
    EXPECT_EQ(settings, before);
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingSettingsRefused, ::testing::ValuesIn(std::vector<RefusedBlockCase>{
    // Out of range integers.
    {"ReservePctJustAboveByte", R"({"quota":{"reservePct":256}})", "quota.reservePct"},
    {"ReservePctFarAbove", R"({"quota":{"reservePct":300}})", "quota.reservePct"},
    {"ReservePctNegative", R"({"quota":{"reservePct":-1}})", "quota.reservePct"},
    {"WindowHoursNegative", R"({"quota":{"windowHours":-1}})", "quota.windowHours"},
    {"WindowBudgetAboveU32", R"({"quota":{"windowBudget":4294967296}})", "quota.windowBudget"},
    {"ThresholdAboveI32", R"({"heuristic":{"thresholds":{"high":2147483648}}})", "heuristic.thresholds.high"},
    {"ThresholdBelowI32", R"({"heuristic":{"thresholds":{"low":-2147483649}}})", "heuristic.thresholds.low"},
    {"PolicyVersionNegative", R"({"policyVersion":-1})", "policyVersion"},
    // Wrong types, null where nothing is optional included.
    {"ThresholdFraction", R"({"heuristic":{"thresholds":{"low":-1.5}}})", "heuristic.thresholds.low"},
    {"ThresholdText", R"({"heuristic":{"thresholds":{"high":"2"}}})", "heuristic.thresholds.high"},
    {"EnabledNull", R"({"enabled":null})", "enabled"},
    {"EnabledText", R"({"enabled":"true"})", "enabled"},
    {"LayerNull", R"({"layers":{"llm":null}})", "layers.llm"},
    {"LayersText", R"({"layers":"all"})", "layers"},
    {"QuotaNull", R"({"quota":null})", "quota"},
    {"AlternatesNull", R"({"quota":{"alternates":null}})", "quota.alternates"},
    {"WordsNotText", R"({"heuristic":{"deepWords":[1]}})", "heuristic.deepWords"},
    {"WordsNotList", R"({"heuristic":{"fastWords":"rename"}})", "heuristic.fastWords"},
    {"MapList", R"({"map":[]})", "map"},
    {"MapTierNotObject", R"({"map":{"fast":"codex"}})", "map"},
    {"MappingModelNumber", R"({"map":{"fast":{"codex":{"model":5}}}})", "map"},
    {"MappingEnabledText", R"({"map":{"fast":{"codex":{"enabled":"yes"}}}})", "map"},
    // Extra positional values.
    {"LayersTooManyValues", R"({"layers":[true,true,true,false]})", "layers"},
    {"MappingTooManyValues", R"({"map":{"fast":{"codex":["m","e",true,1]}}})", "map"},
    {"WholeBlockTooManyValues", R"([true,[],{},[],null,[],3,4])", ""},
    // Tier names other than the three, in any form.
    {"DefaultTierStandard", R"({"defaultTier":"standard"})", "defaultTier"},
    {"DefaultTierCapitalised", R"({"defaultTier":"Deep"})", "defaultTier"},
    {"DefaultTierTaggedWithValue", R"({"defaultTier":{"deep":1}})", "defaultTier"},
    {"DefaultTierTaggedUnknown", R"({"defaultTier":{"standard":null}})", "defaultTier"},
    {"DefaultTierTwoTags", R"({"defaultTier":{"deep":null,"fast":null}})", "defaultTier"},
    {"DefaultTierEmptyObject", R"({"defaultTier":{}})", "defaultTier"},
    {"DefaultTierNumber", R"({"defaultTier":2})", "defaultTier"},
    // The block itself must be a record.
    {"BlockNull", "null", ""},
    {"BlockText", R"("routing")", ""},
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Writing the routing block

/// A block that differs from the defaults in every member, with optional values both present and absent.
RoutingSettings unusual_block()
{
    RoutingSettings block;
    block.enabled = false;
    block.layers = RoutingLayers{.tag = false, .heuristic = true, .llm = false};
    block.map = {
        {"fast", {{"codex", TierMapping{}}, {"claude", TierMapping{.enabled = false}}}},
        {"standard", {{"kimi", TierMapping{.model = "k2", .effort = "", .enabled = true}}}},
    };
    block.heuristic.deepWords.clear();
    block.heuristic.fastWords = {"tweak", "every "};
    block.heuristic.thresholds = HeuristicThresholds{.low = std::numeric_limits<std::int32_t>::min(), .high = 0};
    block.defaultTier = Tier::Deep;
    block.quota = QuotaSettings{.enabled = false,
                                .reservePct = 255,
                                .windowHours = largest_u64,
                                .windowBudget = 0,
                                .alternates = {"codex", "claude"}};
    block.policyVersion = largest_u32;
    return block;
}

TEST(RoutingSettingsEncoding, BlocksRoundTripThroughText)
{
    RoutingSettings without_fallback = unusual_block();
    without_fallback.defaultTier.reset();
    for (const auto& block : {default_routing_settings(), unusual_block(), without_fallback}) {
        const auto text = to_pretty_json(encode(block));
        SCOPED_TRACE(text);
        const auto decoded = read_as<RoutingSettings>(parse_routing(text));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, block);
    }
}

TEST(RoutingSettingsEncoding, WritesMembersInDeclarationOrder)
{
    auto block = default_routing_settings();
    EXPECT_EQ(keys_of(encode(block)),
              (std::vector<std::string>{"enabled", "layers", "map", "heuristic", "quota", "policyVersion"}));
    block.defaultTier = Tier::Std;
    const auto json = encode(block);
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"enabled", "layers", "map", "heuristic", "defaultTier", "quota",
                                                       "policyVersion"}));
    EXPECT_EQ(json["defaultTier"], "std");
    EXPECT_EQ(json["policyVersion"], 3);
    EXPECT_EQ(keys_of(json["layers"]), (std::vector<std::string>{"tag", "heuristic", "llm"}));
    EXPECT_EQ(keys_of(json["heuristic"]), (std::vector<std::string>{"deepWords", "fastWords", "thresholds"}));
    EXPECT_EQ(keys_of(json["heuristic"]["thresholds"]), (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(keys_of(json["quota"]),
              (std::vector<std::string>{"enabled", "reservePct", "windowHours", "windowBudget", "alternates"}));
    // The byte-sized percentage is a number, and empty lists are still written.
    EXPECT_TRUE(json["quota"]["reservePct"].is_number_unsigned());
    EXPECT_EQ(json["quota"]["reservePct"], 15);
    EXPECT_EQ(json["quota"]["alternates"], Json::array());
}

TEST(RoutingSettingsEncoding, MappingWritesOnlyPresentMembers)
{
    const std::vector<std::pair<TierMapping, std::vector<std::string>>> cases{
        {TierMapping{}, {}},
        {TierMapping{.model = "opus"}, {"model"}},
        {TierMapping{.enabled = false}, {"enabled"}},
        {TierMapping{.model = "m", .effort = "e", .enabled = true}, {"model", "effort", "enabled"}},
    };
    for (const auto& [mapping, keys] : cases) {
        const auto json = encode(mapping);
        SCOPED_TRACE(to_compact_json(json));
        EXPECT_TRUE(json.is_object());
        EXPECT_EQ(keys_of(json), keys);
        const auto decoded = read_as<TierMapping>(json);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, mapping);
    }
}

// ---------------------------------------------------------------------------------------------
// Tiers

TEST(RoutingTier, ReadsItsNameAndTaggedForm)
{
    const std::vector<std::pair<Tier, std::string>> tiers{
        {Tier::Fast, "fast"}, {Tier::Std, "std"}, {Tier::Deep, "deep"}};
    for (const auto& [tier, name] : tiers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tier_name(tier), name);
        EXPECT_EQ(encode(tier), Json(name));
        EXPECT_EQ(read_as<Tier>(Json(name)), tier);
        Json tagged = Json::object();
        tagged[name] = nullptr;
        EXPECT_EQ(read_as<Tier>(tagged), tier);
        EXPECT_EQ(tier_from_name(name), tier);
    }
    EXPECT_LT(Tier::Fast, Tier::Std);
    EXPECT_LT(Tier::Std, Tier::Deep);
}

TEST(RoutingTier, RefusesOtherSpellings)
{
    for (const std::string name : {"standard", "Deep", "FAST", " std", "", "medium"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tier_from_name(name), std::nullopt);
        EXPECT_FALSE(read_as<Tier>(Json(name)).has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(RoutingDefaults, TierMapHoldsTwoProvidersPerTier)
{
    struct Row {
        std::string tier, provider, model, effort;
    };
    const std::vector<Row> rows{
        {"fast", "claude", "haiku", "low"},    {"fast", "codex", "gpt-5.6-luna", "low"},
        {"std", "claude", "sonnet", "medium"}, {"std", "codex", "gpt-5.6-terra", "medium"},
        {"deep", "claude", "opus", "high"},    {"deep", "codex", "gpt-5.6-sol", "high"},
    };
    const auto map = default_tier_map();
    ASSERT_EQ(map.size(), 3u);
    for (const auto& [tier, providers] : map) EXPECT_EQ(providers.size(), 2u) << tier;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tier + "/" + row.provider);
        ASSERT_TRUE(map.contains(row.tier));
        ASSERT_TRUE(map.at(row.tier).contains(row.provider));
        // `enabled` stays absent: each pair is eligible through its model.
        EXPECT_EQ(map.at(row.tier).at(row.provider),
                  (TierMapping{.model = row.model, .effort = row.effort, .enabled = std::nullopt}));
    }
}

TEST(RoutingDefaults, WordListsKeepTheirExactEntries)
{
    const auto fast = default_fast_words();
    const auto deep = default_deep_words();
    ASSERT_EQ(fast.size(), 62u);
    ASSERT_EQ(deep.size(), 140u);
    EXPECT_EQ(fast.front(), "renomme");
    EXPECT_EQ(fast.back(), "color");
    EXPECT_EQ(deep.front(), "analyse");
    EXPECT_EQ(deep.back(), "latency");

    const auto count = [](const std::vector<std::string>& words, std::string_view word) {
        return std::count(words.begin(), words.end(), word);
    };
    // Words shared by two languages stand once per language.
    for (const auto* word : {"typo", "bump", "color"}) EXPECT_EQ(count(fast, word), 2) << word;
    for (const auto* word : {"analyse", "compare", "explore", "audit", "restructure", "critique"})
        EXPECT_EQ(count(deep, word), 2) << word;
    // Precomposed accents and straight apostrophes, as the user types them.
    EXPECT_EQ(count(fast, "incr\xC3\xA9mente la version"), 1);
    EXPECT_EQ(count(fast, "may\xC3\xBAscula"), 1);
    EXPECT_EQ(count(deep, "\xC3\xA9value"), 1);
    EXPECT_EQ(count(deep, "dise\xC3\xB1" "a"), 1);
    EXPECT_EQ(count(deep, "qu'en penses"), 1);
    // "every " keeps its trailing blank; no other entry has a blank at either end.
    EXPECT_EQ(count(deep, "every "), 1);
    EXPECT_EQ(count(deep, "every"), 0);
    for (const auto* words : {&fast, &deep})
        for (const auto& word : *words) {
            if (word == "every ") continue;
            EXPECT_FALSE(word.empty() || word.front() == ' ' || word.back() == ' ') << '"' << word << '"';
        }
}

TEST(RoutingDefaults, DefaultBlockUsesTheBuiltInValues)
{
    const auto block = default_routing_settings();
    EXPECT_EQ(block, RoutingSettings{});
    EXPECT_TRUE(block.enabled);
    EXPECT_EQ(block.layers, (RoutingLayers{.tag = true, .heuristic = true, .llm = true}));
    EXPECT_EQ(block.map, default_tier_map());
    EXPECT_EQ(block.heuristic.deepWords, default_deep_words());
    EXPECT_EQ(block.heuristic.fastWords, default_fast_words());
    EXPECT_EQ(block.heuristic.thresholds, (HeuristicThresholds{.low = -1, .high = 2}));
    EXPECT_EQ(block.defaultTier, std::nullopt);
    EXPECT_EQ(block.quota, (QuotaSettings{.enabled = true, .reservePct = 15, .windowHours = 168, .windowBudget = 200,
                                          .alternates = {}}));
    EXPECT_EQ(block.policyVersion, 3u);
}

// ---------------------------------------------------------------------------------------------
// Quota windows

constexpr std::uint64_t opened_at = 1'700'000'000;
constexpr std::uint64_t week_seconds = 168 * 3600;
// The smallest hour count whose length in seconds no longer fits: multiplied without saturating,
// it wraps round to under an hour.
constexpr std::uint64_t overflowing_hours = largest_u64 / 3600 + 1;

TEST(RoutingQuotaWindowLength, SaturatesAtTheLargestValue)
{
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
        {0, 0}, {1, 3600}, {168, week_seconds}, {largest_u64 / 3600, largest_u64 / 3600 * 3600},
        {overflowing_hours, largest_u64}, {largest_u64, largest_u64},
    };
    for (const auto& [hours, seconds] : cases) {
        SCOPED_TRACE(hours);
        EXPECT_EQ(quota_window_seconds(hours), seconds);
    }
}

struct WindowCase {
    std::string_view name;
    std::optional<ProviderQuota> stored; ///< The provider's entry before the call; none when absent.
    std::uint64_t window_hours;
    std::uint64_t now;
    ProviderQuota expected;
};

void PrintTo(const WindowCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutingQuotaWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RoutingQuotaWindow, EntryFollowsTheWindowRule)
{
    const auto& c = GetParam();
    const ProviderQuota bystander{.windowStart = 42, .launches = 1, .limitHit = true};
    QuotaStore store;
    store.providers["claude"] = bystander;
    if (c.stored) store.providers["codex"] = *c.stored;
    const QuotaSettings settings{.windowHours = c.window_hours};

    auto& entry = quota_window_entry(store, "codex", settings, c.now);
    EXPECT_EQ(entry, c.expected);
    EXPECT_TRUE(quota_window_live(entry, settings, c.now));
    // The reference is the stored entry itself, and no other provider changes.
    entry.launches += 1;
    EXPECT_EQ(store.providers.at("codex").launches, c.expected.launches + 1);
    EXPECT_EQ(store.providers.size(), 2u);
    EXPECT_EQ(store.providers.at("claude"), bystander);
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingQuotaWindow, ::testing::ValuesIn(std::vector<WindowCase>{
    {"NewEntryOpensWindow", std::nullopt, 168, opened_at, {opened_at, 0, false}},
    {"ClosedWindowOpens", ProviderQuota{0, 5, true}, 168, opened_at, {opened_at, 0, false}},
    {"LiveWindowKept", ProviderQuota{opened_at, 7, true}, 168, opened_at + week_seconds - 1, {opened_at, 7, true}},
    {"WindowRunOutRestarts", ProviderQuota{opened_at, 7, true}, 168, opened_at + week_seconds,
     {opened_at + week_seconds, 0, false}},
    {"LongRunOutRestarts", ProviderQuota{opened_at, 7, false}, 1, opened_at + 10 * week_seconds,
     {opened_at + 10 * week_seconds, 0, false}},
    {"ClockSetBackKeepsWindow", ProviderQuota{opened_at, 3, false}, 1, opened_at - week_seconds, {opened_at, 3, false}},
    {"ZeroHoursNeverRunsOut", ProviderQuota{1, 9, true}, 0, largest_u64, {1, 9, true}},
    {"LargestHoursNeverRunsOut", ProviderQuota{1, 9, true}, largest_u64, largest_u64, {1, 9, true}},
    {"OverflowingHoursSaturate", ProviderQuota{opened_at, 4, false}, overflowing_hours, opened_at + 7200,
     {opened_at, 4, false}},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(RoutingQuotaLaunches, CountWithinOneWindowAndRestartAfterIt)
{
    QuotaStore store;
    const QuotaSettings settings;
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> launches{
        // (time of launch, count after it): the first launch opens the window with a count of 1.
        {opened_at, 1},
        {opened_at + 60, 2},
        {opened_at + week_seconds - 1, 3},
        {opened_at + week_seconds, 1},
        {opened_at + week_seconds + 1, 2},
    };
    for (const auto& [now, count] : launches) {
        SCOPED_TRACE(now);
        quota_window_entry(store, "codex", settings, now).launches += 1;
        EXPECT_EQ(store.providers.at("codex").launches, count);
    }
    EXPECT_EQ(store.providers.at("codex").windowStart, opened_at + week_seconds);
}

// ---------------------------------------------------------------------------------------------
// State files

QuotaStore sample_quota_store()
{
    QuotaStore store;
    store.providers["codex"] = ProviderQuota{.windowStart = largest_u64, .launches = largest_u32, .limitHit = true};
    store.providers["claude"] = ProviderQuota{.windowStart = opened_at, .launches = 12, .limitHit = false};
    store.providers[""] = ProviderQuota{};
    return store;
}

ProviderUsage sample_provider_usage()
{
    ProviderUsage store;
    store.projects["c:/work/app"]["codex"] = Usage{.lastUsedMs = 1'700'000'000'123, .excluded = false};
    store.projects["c:/work/app"]["claude"] = Usage{.lastUsedMs = 0, .excluded = true};
    store.projects["d:/repo"]["Kimi "] = Usage{.lastUsedMs = std::numeric_limits<std::int64_t>::max()};
    store.projects["empty"] = {};
    return store;
}

RoutingOutcomes sample_outcomes()
{
    RoutingOutcomes store;
    store.projects["c:/work/app"] = {
        Outcome{.atMs = 3, .kind = OutcomeKind::Forced, .provider = "codex", .proposed = "claude", .tier = "deep"},
        Outcome{.atMs = 1, .kind = OutcomeKind::Accepted, .provider = "claude"},
        Outcome{.atMs = 2, .kind = OutcomeKind::SecondOpinion, .provider = "claude", .tier = "std"},
        Outcome{.atMs = 4, .kind = OutcomeKind::Upgraded, .provider = "codex", .proposed = "codex"},
    };
    store.projects["d:/repo"] = {};
    return store;
}

TEST(RoutingStoreFiles, StoresRoundTripThroughTheirFiles)
{
    RoutingTempFolder folder;
    // A data root that does not exist yet is created by the first save.
    const auto root = folder.path() / "data" / "root";

    ASSERT_TRUE(save_quota_store(sample_quota_store(), root).has_value());
    ASSERT_TRUE(save_provider_usage(sample_provider_usage(), root).has_value());
    ASSERT_TRUE(save_outcomes(sample_outcomes(), root).has_value());

    EXPECT_EQ(load_quota_store(root), sample_quota_store());
    EXPECT_EQ(load_provider_usage(root), sample_provider_usage());
    EXPECT_EQ(load_outcomes(root), sample_outcomes());

    for (const auto name : {quota_file_name, provider_usage_file_name, outcome_file_name}) {
        SCOPED_TRACE(name);
        const auto text = folder.read(root / name);
        // Pretty two-space JSON with the one root key first.
        EXPECT_EQ(text.substr(0, 4), "{\n  ");
        EXPECT_TRUE(text.starts_with(name == quota_file_name ? "{\n  \"providers\": {" : "{\n  \"projects\": {"));
    }
}

TEST(RoutingStoreFiles, RecordsWriteMembersInOrder)
{
    EXPECT_EQ(keys_of(encode(ProviderQuota{})), (std::vector<std::string>{"windowStart", "launches", "limitHit"}));
    EXPECT_EQ(keys_of(encode(Usage{})), (std::vector<std::string>{"lastUsedMs", "excluded"}));
    EXPECT_EQ(keys_of(encode(Outcome{})), (std::vector<std::string>{"atMs", "kind", "provider"}));
    EXPECT_EQ(keys_of(encode(Outcome{.proposed = "a", .tier = "b"})),
              (std::vector<std::string>{"atMs", "kind", "provider", "proposed", "tier"}));
    EXPECT_EQ(keys_of(encode(Outcome{.tier = "b"})), (std::vector<std::string>{"atMs", "kind", "provider", "tier"}));
}

TEST(RoutingStoreFiles, OutcomeKindsUseTheirWireNames)
{
    const std::vector<std::pair<OutcomeKind, std::string>> kinds{{OutcomeKind::Accepted, "accepted"},
                                                                  {OutcomeKind::Forced, "forced"},
                                                                  {OutcomeKind::SecondOpinion, "second_opinion"},
                                                                  {OutcomeKind::Upgraded, "upgraded"}};
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(encode(kind), Json(name));
        EXPECT_EQ(read_as<OutcomeKind>(Json(name)), kind);
    }
    for (const std::string name : {"Forced", "secondOpinion", "second-opinion", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome_kind_from_name(name), std::nullopt);
    }
}

TEST(RoutingStoreFiles, MissingFilesLoadEmpty)
{
    RoutingTempFolder folder;
    EXPECT_EQ(load_quota_store(folder.path()), QuotaStore{});
    EXPECT_EQ(load_provider_usage(folder.path()), ProviderUsage{});
    EXPECT_EQ(load_outcomes(folder.path()), RoutingOutcomes{});
    // Loading never creates anything.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(RoutingStoreFiles, SaveReportsAnUnusableDataRoot)
{
    RoutingTempFolder folder;
    // A regular file where the data root should be: neither the folder nor the file can be made.
    folder.write("blocked", "x");
    const auto root = folder.path() / "blocked";
    const std::vector<std::pair<std::string_view, Result<void>>> saves{
        {quota_file_name, save_quota_store(sample_quota_store(), root)},
        {provider_usage_file_name, save_provider_usage(sample_provider_usage(), root)},
        {outcome_file_name, save_outcomes(sample_outcomes(), root)},
    };
    for (const auto& [name, saved] : saves) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(saved.has_value());
        EXPECT_FALSE(saved.error().text.empty());
    }
    EXPECT_EQ(folder.read(root), "x");
}

struct StoreFileCase {
    std::string_view name;
    std::string_view file; ///< Which store's file the text is written to.
    std::string_view text;
    /// The loaded store, encoded; empty when the file must be refused (empty store, copy kept aside).
    std::string_view loads_as;
};

void PrintTo(const StoreFileCase& c, std::ostream* out)
{
    *out << c.name;
}

Json load_and_encode(std::string_view file, const fs::path& root)
{
    if (file == quota_file_name) return encode(load_quota_store(root));
    if (file == provider_usage_file_name) return encode(load_provider_usage(root));
    return encode(load_outcomes(root));
}

Json encoded_empty_store(std::string_view file)
{
    if (file == quota_file_name) return encode(QuotaStore{});
    if (file == provider_usage_file_name) return encode(ProviderUsage{});
    return encode(RoutingOutcomes{});
}

class RoutingStoreFile : public ::testing::TestWithParam<StoreFileCase> {};

TEST_P(RoutingStoreFile, FollowsTheReadingRules)
{
    const auto& c = GetParam();
    RoutingTempFolder folder;
    folder.write(c.file, c.text);
    const auto copy_prefix = fmt::format("{}.invalid-", c.file);

    const auto loaded = load_and_encode(c.file, folder.path());
    if (!c.loads_as.empty()) {
        EXPECT_EQ(loaded, parse_routing(c.loads_as));
        EXPECT_TRUE(folder.files_starting_with(copy_prefix).empty());
        return;
    }
    EXPECT_EQ(loaded, encoded_empty_store(c.file));
    // The refused file stays where it was, and a copy of it is kept beside it.
    EXPECT_EQ(folder.read(folder.path() / c.file), c.text);
    const auto copies = folder.files_starting_with(copy_prefix);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(folder.read(copies.front()), c.text);
}

constexpr std::string_view quota_file = quota_file_name;
constexpr std::string_view usage_file = provider_usage_file_name;
constexpr std::string_view outcome_file = outcome_file_name;

INSTANTIATE_TEST_SUITE_P(Routing, RoutingStoreFile, ::testing::ValuesIn(std::vector<StoreFileCase>{
    // Quota store: missing members take their defaults, unknown ones are dropped.
    {"QuotaEmptyObject", quota_file, "{}", R"({"providers":{}})"},
    {"QuotaOnlyLaunches", quota_file, R"({"providers":{"codex":{"launches":3}}})",
     R"({"providers":{"codex":{"windowStart":0,"launches":3,"limitHit":false}}})"},
    {"QuotaUnknownKeys", quota_file, R"({"version":2,"providers":{"codex":{"limitHit":true,"note":[]}}})",
     R"({"providers":{"codex":{"windowStart":0,"launches":0,"limitHit":true}}})"},
    {"QuotaLimits", quota_file,
     R"({"providers":{"b":{"windowStart":18446744073709551615},"a":{"launches":4294967295}}})",
     R"({"providers":{"a":{"windowStart":0,"launches":4294967295,"limitHit":false},"b":{"windowStart":18446744073709551615,"launches":0,"limitHit":false}}})"},
    {"QuotaNotJson", quota_file, R"({"providers":)", ""},
    {"QuotaNegativeLaunches", quota_file, R"({"providers":{"codex":{"launches":-1}}})", ""},
    {"QuotaLaunchesAboveU32", quota_file, R"({"providers":{"codex":{"launches":4294967296}}})", ""},
    {"QuotaTextWindowStart", quota_file, R"({"providers":{"codex":{"windowStart":"5"}}})", ""},
    {"QuotaNullLimitHit", quota_file, R"({"providers":{"codex":{"limitHit":null}}})", ""},
    {"QuotaRepeatedLaunches", quota_file, R"({"providers":{"codex":{"launches":1,"launches":2}}})", ""},
    {"QuotaRepeatedProvider", quota_file, R"({"providers":{"codex":{},"codex":{}}})", ""},
    {"QuotaProvidersList", quota_file, R"({"providers":[]})", ""},
    {"QuotaEntryAsList", quota_file, R"({"providers":{"codex":[1,2,false]}})", ""},
    {"QuotaRootList", quota_file, "[]", ""},
    {"QuotaByteOrderMark", quota_file, "\xEF\xBB\xBF{}", ""},
    // Provider usage.
    {"UsageEmptyObject", usage_file, "{}", R"({"projects":{}})"},
    {"UsageEmptyEntry", usage_file, R"({"projects":{"p":{"codex":{}}},"x":1})",
     R"({"projects":{"p":{"codex":{"lastUsedMs":0,"excluded":false}}}})"},
    {"UsageTextStamp", usage_file, R"({"projects":{"p":{"codex":{"lastUsedMs":"1"}}}})", ""},
    {"UsageFractionStamp", usage_file, R"({"projects":{"p":{"codex":{"lastUsedMs":1.5}}}})", ""},
    {"UsageNumberExcluded", usage_file, R"({"projects":{"p":{"codex":{"excluded":1}}}})", ""},
    {"UsageRepeatedProject", usage_file, R"({"projects":{"p":{},"p":{}}})", ""},
    {"UsageNullEntry", usage_file, R"({"projects":{"p":{"codex":null}}})", ""},
    // Routing outcomes: atMs, kind and provider are required; proposed and tier may be null.
    {"OutcomesEmptyObject", outcome_file, "{}", R"({"projects":{}})"},
    {"OutcomesOptionalMembers", outcome_file,
     R"({"projects":{"p":[{"provider":"codex","kind":"forced","atMs":5,"proposed":null,"extra":true},{"atMs":6,"kind":"upgraded","provider":"a","tier":"deep"}],"q":[]}})",
     R"({"projects":{"p":[{"atMs":5,"kind":"forced","provider":"codex"},{"atMs":6,"kind":"upgraded","provider":"a","tier":"deep"}],"q":[]}})"},
    {"OutcomesMissingAtMs", outcome_file, R"({"projects":{"p":[{"kind":"accepted","provider":"a"}]}})", ""},
    {"OutcomesMissingKind", outcome_file, R"({"projects":{"p":[{"atMs":1,"provider":"a"}]}})", ""},
    {"OutcomesMissingProvider", outcome_file, R"({"projects":{"p":[{"atMs":1,"kind":"accepted"}]}})", ""},
    {"OutcomesNullProvider", outcome_file, R"({"projects":{"p":[{"atMs":1,"kind":"accepted","provider":null}]}})",
     ""},
    {"OutcomesUnknownKind", outcome_file, R"({"projects":{"p":[{"atMs":1,"kind":"Forced","provider":"a"}]}})", ""},
    {"OutcomesOneBadAmongGood", outcome_file,
     R"({"projects":{"p":[{"atMs":1,"kind":"accepted","provider":"a"}],"q":[{"atMs":"2","kind":"forced","provider":"b"}]}})",
     ""},
    {"OutcomesRepeatedKey", outcome_file,
     R"({"projects":{"p":[{"atMs":1,"atMs":2,"kind":"accepted","provider":"a"}]}})", ""},
    {"OutcomesByteOrderMark", outcome_file, "\xEF\xBB\xBF{}", ""},
    {"OutcomesProjectNotList", outcome_file, R"({"projects":{"p":{"atMs":1,"kind":"accepted","provider":"a"}}})", ""},
}), [](const auto& info) { return std::string(info.param.name); });

} // namespace
