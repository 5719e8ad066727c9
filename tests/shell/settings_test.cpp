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
        {"NotJson", "{\"locale\":", false},
        {"NotAnObject", "[]", false},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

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
    std::uint32_t version;
    bool quota_enabled_after;
    bool routing_enabled_after;
    bool llm_after;
    bool codex_model_filled;
};

class RoutingMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(RoutingMigration, AppliesTheStepsOfItsVersion)
{
    const auto& c = GetParam();
    auto routing = routing::RoutingSettings{};
    routing.policyVersion = c.version;
    routing.enabled = false;
    routing.layers.llm = false;
    routing.quota.enabled = false;
    routing.map["fast"]["codex"].model = "  ";
    routing.map["std"]["codex"].model = "my-model";
    routing.map["fast"]["claude"].model = "";
    routing.map["custom"]["codex"].model = "";

    const auto migrated = migrated_routing(routing);
    EXPECT_EQ(migrated.policyVersion, 3u);
    EXPECT_EQ(migrated.quota.enabled, c.quota_enabled_after);
    EXPECT_EQ(migrated.enabled, c.routing_enabled_after);
    EXPECT_EQ(migrated.layers.llm, c.llm_after);
    const auto default_fast_codex = routing::default_tier_map().at("fast").at("codex").model;
    EXPECT_EQ(migrated.map.at("fast").at("codex").model, c.codex_model_filled ? default_fast_codex : std::optional<std::string>("  "));
    // A model the user chose, other providers and tiers the defaults lack are never touched.
    EXPECT_EQ(migrated.map.at("std").at("codex").model, "my-model");
    EXPECT_EQ(migrated.map.at("fast").at("claude").model, "");
    EXPECT_EQ(migrated.map.at("custom").at("codex").model, "");
}

INSTANTIATE_TEST_SUITE_P(Versions, RoutingMigration,
                         ::testing::ValuesIn(std::vector<MigrationCase>{
                             {"Version0", 0, true, true, true, true},
                             {"Version1", 1, false, true, true, true},
                             {"Version2", 2, false, false, false, true},
                             {"Version3", 3, false, false, false, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoutingMigrationAtStart, RewritesAnOldFileAndLeavesACurrentOneAlone)
{
    TempFolder root;
    write_text(settings_path(root.path()),
               R"({"routing":{"policyVersion":1,"map":{"fast":{"codex":{"model":""}}}}})");
    auto settings = migrate_routing_policy(root.path(), load_settings(root.path()));
    EXPECT_EQ(settings.routing.policyVersion, 3u);
    EXPECT_TRUE(settings.routing.enabled);
    EXPECT_TRUE(settings.routing.layers.llm);
    EXPECT_EQ(settings.routing.map.at("fast").at("codex").model, routing::default_tier_map().at("fast").at("codex").model);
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
