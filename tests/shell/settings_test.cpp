#include "shell/settings.hpp"

#include "core/files.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::settings;
using tbk::testing::TempFolder;

namespace {

using tbk::testing::write_text;

} // namespace

TEST(SettingsLoad, MissingFileGivesDefaultsAndWritesNothing)
{
    TempFolder root;
    const auto settings = load_settings(root.path());
    EXPECT_EQ(settings, AppSettings{});
    EXPECT_EQ(settings.locale, "en");
    EXPECT_EQ(settings.mc.engine_tick_ms, 1000u);
    EXPECT_EQ(settings.routing.policyVersion, 3u);
    EXPECT_FALSE(std::filesystem::exists(settings_path(root.path())));
}

struct ReadingCase {
    const char* name;
    const char* document;
    bool accepted;
};

class SettingsReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(SettingsReading, AcceptsOrRefusesTheWholeDocument)
{
    const auto& c = GetParam();
    TempFolder root;
    write_text(settings_path(root.path()), c.document);
    ::testing::internal::CaptureStderr();
    const auto settings = load_settings(root.path());
    const auto log = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
        EXPECT_EQ(log, "");
    } else {
        // Refused: every member takes its default, and the user's file is kept aside first.
        EXPECT_EQ(settings, AppSettings{});
        EXPECT_NE(log.find("settings: settings.json illisible"), std::string::npos) << log;
        bool copy_found = false;
        for (const auto& entry : std::filesystem::directory_iterator(root.path()))
            copy_found |= entry.path().filename().string().starts_with("settings.json.invalid-");
        EXPECT_TRUE(copy_found);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReading,
    ::testing::ValuesIn(std::vector<ReadingCase>{
        {"Empty", "{}", true},
        {"LocaleOnly", R"({"locale":"fr"})", true},
        {"UnknownKeys", R"({"theme":"dark","mc":{"whatever":1}})", true},
        {"NullWhereAllowed", R"({"mc":{"heartbeat":{"tzOffsetMin":null,"tzName":null}}})", true},
        {"NullElsewhere", R"({"locale":null})", false},
        {"WrongType", R"({"mc":{"engine_tick_ms":"fast"}})", false},
        {"NegativeUnsigned", R"({"mc":{"max_sessions_global":-1}})", false},
        {"ByteOutOfRange", R"({"mc":{"heartbeat":{"defaultPriority":300}}})", false},
        {"FractionForInteger", R"({"memory":{"injectTopK":1.5}})", false},
        {"BlockNotObject", R"({"memory":[]})", false},
        {"ProviderValuesNotObject", R"({"providers":{"claude":"x"}})", false},
        {"DuplicateKey", R"({"locale":"fr","locale":"es"})", false},
        {"DuplicateNestedKey", R"({"mc":{"hotkey":"a","hotkey":"b"}})", false},
        // The routing block: values out of range or of the wrong form refuse the whole file.
        {"RoutingReserveAboveByte", R"({"routing":{"quota":{"reservePct":256}}})", false},
        {"RoutingNegativeWindowHours", R"({"routing":{"quota":{"windowHours":-1}}})", false},
        {"RoutingFractionalThreshold", R"({"routing":{"heuristic":{"thresholds":{"low":-1.5}}}})", false},
        {"RoutingCapitalisedTier", R"({"routing":{"defaultTier":"Deep"}})", false},
        {"RoutingTaggedTierWithValue", R"({"routing":{"defaultTier":{"deep":1}}})", false},
        // A tier or provider repeated inside the routing map keeps its last occurrence; a key
        // repeated anywhere else refuses the file, inside the map's entries and the array form included.
        {"RoutingMapRepeatedTier", R"({"routing":{"map":{"fast":{},"fast":{}}}})", true},
        {"RoutingMapRepeatedProvider", R"({"routing":{"map":{"fast":{"codex":{},"codex":{}}}}})", true},
        {"RoutingArrayMapRepeatedTier", R"({"routing":[true,{},{"deep":{},"deep":{}}]})", true},
        {"RoutingMappingRepeatedModel", R"({"routing":{"map":{"fast":{"codex":{"model":"a","model":"b"}}}}})", false},
        {"RoutingRepeatedMapKey", R"({"routing":{"map":{},"map":{}}})", false},
        {"RoutingRepeatedQuotaMember", R"({"routing":{"quota":{"reservePct":1,"reservePct":2}}})", false},
        {"RoutingArrayLayersRepeated", R"({"routing":[true,{"tag":true,"tag":false}]})", false},
        {"RoutingArrayOtherPosition", R"({"routing":[true,{},{},{"x":{"a":1,"a":2}}]})", false},
        {"RepeatedKeyInAMapOutsideRouting", R"({"providers":{"map":{"fast":{},"fast":{}}}})", false},
        {"RepeatedKeyUnderAnotherMap", R"({"routing":{"heuristic":{"map":{"x":1,"x":2}}}})", false},
        {"NotJson", "{\"locale\":", false},
        {"NotAnObject", "[]", false},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsLoad, TheLastRepeatOfARoutingMapKeyCounts)
{
    TempFolder root;
    write_text(settings_path(root.path()), R"({"routing":{"policyVersion":3,"map":{
        "fast":{"codex":{"model":"first"}},
        "fast":{"claude":{"model":"a"},"claude":{"model":"b","effort":"low"}}}}})");
    ::testing::internal::CaptureStderr();
    const auto settings = load_settings(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The repeated tier replaces the first one whole; nothing of it is merged.
    const routing::TierMap expected{{"fast", {{"claude", routing::TierMapping{.model = "b", .effort = "low"}}}}};
    EXPECT_EQ(settings.routing.map, expected);
}

TEST(SettingsLoad, AQuietTimeSavedOutOfBoundsIsBroughtToTheNearestBound)
{
    for (const auto& [stored, loaded] : {std::pair<std::uint64_t, std::uint64_t>{5, 200}, {10'000'000, 60'000}, {750, 750}}) {
        SCOPED_TRACE(stored);
        TempFolder root;
        write_text(settings_path(root.path()), fmt::format(R"({{"locale":"fr","mc":{{"quiescence_ms":{}}}}})", stored));
        ::testing::internal::CaptureStderr();
        const auto settings = load_settings(root.path());
        const auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings.mc.quiescence_ms, loaded);
        // Nothing else of the file is lost for it.
        EXPECT_EQ(settings.locale, "fr");
        EXPECT_EQ(log.empty(), stored == loaded) << log;
    }
}

TEST(SettingsLoad, KeepsOneCopyOfTheSameBrokenFile)
{
    TempFolder root;
    write_text(settings_path(root.path()), R"({"locale":1})");
    ::testing::internal::CaptureStderr();
    load_settings(root.path());
    load_settings(root.path());
    ::testing::internal::GetCapturedStderr();
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        copies += entry.path().filename().string().starts_with("settings.json.invalid-");
    EXPECT_EQ(copies, 1);
}

TEST(SettingsLoad, ReadsMembersAndLeavesTheRestAtDefaults)
{
    TempFolder root;
    write_text(settings_path(root.path()),
               R"({"locale":"fr","providers":{"claude":{"model":"opus","skip":true}},"mc":{"hotkey":"ctrl+k","heartbeat":{"tzOffsetMin":-300}}})");
    const auto settings = load_settings(root.path());
    EXPECT_EQ(settings.locale, "fr");
    EXPECT_EQ(settings.mc.hotkey, "ctrl+k");
    EXPECT_EQ(settings.mc.heartbeat.tzOffsetMin, -300);
    EXPECT_EQ(settings.mc.close_tab_hotkey, "ctrl+w");
    ASSERT_TRUE(settings.providers.contains("claude"));
    EXPECT_EQ(settings.providers.at("claude").at("model"), "opus");
    // A document without a routing block has the current routing defaults: nothing to migrate.
    EXPECT_EQ(settings.routing.policyVersion, 3u);
}

TEST(SettingsWrite, WritesEveryMemberInOrderAndReadsBackEqual)
{
    TempFolder root;
    AppSettings settings;
    settings.locale = "es";
    settings.mc.project_overrides = {{"/b", "human"}, {"/a", "broad"}};
    settings.providers["codex"] = Json{{"model", "gpt"}};
    ASSERT_TRUE(write_settings_file(root.path(), settings).has_value());

    const auto text = read_file_text(settings_path(root.path())).value();
    EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"providers\": {"));
    EXPECT_NE(text.back(), '\n');
    const std::vector<std::string> order = {"\"schema_version\"", "\"providers\"", "\"mc\"", "\"auto_level\"",
                                            "\"heartbeat\"", "\"locale\"", "\"memory\"", "\"routing\""};
    std::size_t previous = 0;
    for (const auto& key : order) {
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
    // Maps come out in ascending key order.
    EXPECT_LT(text.find("\"/a\""), text.find("\"/b\""));
    EXPECT_EQ(load_settings(root.path()), settings);

    // The file can hold tokens among provider options: only its owner reads it.
    const auto mode = std::filesystem::status(settings_path(root.path())).permissions();
    EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
}

struct MigrationCase {
    const char* name;
    const char* version_member; ///< The `policyVersion` member as written, or "" when missing.
    bool migrated;
    bool quota_enabled_after;
    bool routing_enabled_after;
    bool llm_after;
};

class RoutingMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(RoutingMigration, AppliesTheStepsOfItsVersion)
{
    const auto& c = GetParam();
    const auto document = fmt::format(R"({{"routing":{{{}"enabled":false,"layers":{{"llm":false}},"quota":{{"enabled":false}},
        "map":{{
          "fast":{{"codex":{{"model":"my-fast"}},"claude":{{"model":"haiku"}}}},
          "std":{{"codex":{{"model":" ","effort":"  ","enabled":false}}}},
          "deep":{{"codex":{{"effort":"xhigh"}}}},
          "standard":{{"codex":{{}}}},
          "custom":{{"claude":{{}}}}}}}}}})",
                                      c.version_member);
    const auto read = read_settings(parse_json_strict(document).value());
    ASSERT_TRUE(read.has_value()) << read.error().text;
    auto routing = read->routing;
    const auto before = routing;

    EXPECT_EQ(routing::migrate_policy(routing), c.migrated);
    if (!c.migrated) {
        EXPECT_EQ(routing, before);
        return;
    }
    EXPECT_EQ(routing.policyVersion, 3u);
    EXPECT_EQ(routing.quota.enabled, c.quota_enabled_after);
    EXPECT_EQ(routing.enabled, c.routing_enabled_after);
    EXPECT_EQ(routing.layers.llm, c.llm_after);
    // Codex entries of the three tiers without an effort, or with a blank one, get their tier's
    // default effort; models, enablement and a chosen effort stay as they were.
    auto expected_map = before.map;
    expected_map["fast"]["codex"].effort = "low";
    expected_map["std"]["codex"].effort = "medium";
    EXPECT_EQ(routing.map, expected_map);
    EXPECT_EQ(routing.map.at("std").at("codex").model, " ");
    EXPECT_EQ(routing.map.at("std").at("codex").enabled, false);
    // Claude entries, tier keys other than the three and tiers without codex are left alone.
    EXPECT_EQ(routing.map.at("fast").at("claude"), before.map.at("fast").at("claude"));
    EXPECT_EQ(routing.map.at("standard").at("codex"), routing::TierMapping{});
    EXPECT_FALSE(routing.map.at("custom").contains("codex"));
}

INSTANTIATE_TEST_SUITE_P(Versions, RoutingMigration,
                         ::testing::ValuesIn(std::vector<MigrationCase>{
                             {"Missing", "", true, true, true, true},
                             {"Version0", R"("policyVersion":0,)", true, true, true, true},
                             {"Version1", R"("policyVersion":1,)", true, false, true, true},
                             {"Version2", R"("policyVersion":2,)", true, false, false, false},
                             {"Version3", R"("policyVersion":3,)", false, false, false, false},
                             {"Version4", R"("policyVersion":4,)", false, false, false, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoutingMigration, DeepCodexEffortFilledWhateverItsModel)
{
    routing::RoutingSettings block;
    block.policyVersion = 2;
    block.map = {{"deep", {{"codex", routing::TierMapping{.model = "my-own-model", .effort = "   "}}}},
                 {"fast", {{"codex", routing::TierMapping{.effort = "high"}}}},
                 {"std", {{"claude", routing::TierMapping{}}}}};
    ASSERT_TRUE(routing::migrate_policy(block));
    EXPECT_EQ(block.map.at("deep").at("codex"), (routing::TierMapping{.model = "my-own-model", .effort = "high"}));
    EXPECT_EQ(block.map.at("fast").at("codex").effort, "high");
    EXPECT_EQ(block.map.at("std").size(), 1u);
}

TEST(RoutingMigrationAtStart, RewritesAnOldFileAndLeavesACurrentOneAlone)
{
    TempFolder root;
    write_text(settings_path(root.path()),
               R"({"routing":{"policyVersion":1,"map":{"fast":{"codex":{"model":""}}}}})");
    auto settings = migrate_routing_policy(root.path(), load_settings(root.path()));
    EXPECT_EQ(settings.routing.policyVersion, 3u);
    EXPECT_TRUE(settings.routing.enabled);
    EXPECT_TRUE(settings.routing.layers.llm);
    EXPECT_EQ(settings.routing.map.at("fast").at("codex"), (routing::TierMapping{.model = "", .effort = "low"}));
    EXPECT_EQ(load_settings(root.path()), settings);

    // A current file is not rewritten.
    const auto before = std::filesystem::last_write_time(settings_path(root.path()));
    std::filesystem::last_write_time(settings_path(root.path()), before - std::chrono::hours(1));
    const auto aged = std::filesystem::last_write_time(settings_path(root.path()));
    migrate_routing_policy(root.path(), load_settings(root.path()));
    EXPECT_EQ(std::filesystem::last_write_time(settings_path(root.path())), aged);
}

TEST(RoutingMigrationAtStart, ReportsAFailedSaveAndKeepsTheMigratedValues)
{
    TempFolder root;
    const auto blocked = root / "not-a-folder";
    write_text(blocked, "x");   // the data root is a file: the save must fail
    AppSettings settings;
    settings.routing.policyVersion = 0;
    ::testing::internal::CaptureStderr();
    const auto migrated = migrate_routing_policy(blocked, settings);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(migrated.routing.policyVersion, 3u);
    EXPECT_TRUE(log.starts_with("settings: migration de politique non persistée (")) << log;
}
