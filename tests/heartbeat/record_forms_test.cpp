// The JSON forms the heartbeat records accept and the one form they are written in: defaults of
// missing keys, nulls of optional values, the array forms, enum names given as {"name": null},
// and unknown keys dropped.
#include "heartbeat/hb_library.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tbk;

namespace {

/// Decodes `input` as a Record and encodes the result again.
template <class Record>
Result<Json> reencode(const Json& input)
{
    Record record{};
    TRY_VOID(decode(input, record));
    return encode(record);
}

struct FormCase {
    std::string_view name;
    std::function<Result<Json>(const Json&)> reencode;
    std::string_view input;
    std::string_view written;
};

class RecordForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(RecordForms, ReadsTheFormAndWritesTheCanonicalOne)
{
    const auto& c = GetParam();
    const auto written = c.reencode(Json::parse(c.input));
    ASSERT_TRUE(written.has_value()) << written.error().text;
    // ordered_json compares members in order: the key order is checked too.
    EXPECT_EQ(*written, Json::parse(c.written)) << written->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordForms,
    ::testing::ValuesIn(std::vector<FormCase>{
        // Targets.
        {"TargetLocalIgnoresDistro", reencode<spool::Campaign>,
         R"({"id":"c","label":"L","project":"/p","provider":"claude","prompt_template":"t",
             "target":{"distro":"Ubuntu","kind":"local"},
             "source":{"kind":"file","path":"u"},"output":{"dir":"o","name_template":"n"},"status":"running","created_at":1})",
         R"({"id":"c","label":"L","project":"/p","provider":"claude","target":{"kind":"local"},"agent":null,"skill":null,
             "prompt_template":"t","source":{"kind":"file","path":"u"},
             "output":{"dir":"o","name_template":"n","tmp_suffix":".part","kind":"file","ack_template":null,"decisions_template":null},
             "priority":80,"max_attempts":3,"max_sessions":1,"status":"running","created_at":1,"total_hint":null,
             "failed_units":[],"failures":[],"abandoned":[],"schedule_id":null})"},
        // Campaigns: every default, then the array forms and the enum object forms.
        {"CampaignArrayFormWithTaggedArrays", reencode<spool::Campaign>,
         R"(["c","L","/p","claude",{"kind":"wsl","distro":"Debian","x":1},"a","s","t",["range",1,2,3],
             ["o","n"],7,2,5,{"done":null},-4,9,["u1"],[["u1","r",1,2,3,{"no_output":null}]],["u2"],"hb1"])",
         R"({"id":"c","label":"L","project":"/p","provider":"claude","target":{"kind":"wsl","distro":"Debian"},
             "agent":"a","skill":"s","prompt_template":"t","source":{"kind":"range","start":1,"end":2,"pad":3},
             "output":{"dir":"o","name_template":"n","tmp_suffix":".part","kind":"file","ack_template":null,"decisions_template":null},
             "priority":7,"max_attempts":2,"max_sessions":5,"status":"done","created_at":-4,"total_hint":9,
             "failed_units":["u1"],"failures":[{"unit":"u1","reason":"r","at":1,"attempt":2,"run_ms":3,"kind":"no_output"}],
             "abandoned":["u2"],"schedule_id":"hb1"})"},
        {"FailureDefaults", reencode<spool::Failure>, R"({"reason":"r","unit":"u","extra":true})",
         R"({"unit":"u","reason":"r","at":0,"attempt":0,"run_ms":0,"kind":"unknown"})"},
        {"OutputKeepsUnknownKindAndNulls", reencode<spool::OutputConvention>,
         R"({"dir":"o","name_template":"n","kind":"zip","ack_template":null})",
         R"({"dir":"o","name_template":"n","tmp_suffix":".part","kind":"zip","ack_template":null,"decisions_template":null})"},
        {"SourceGlobObjectAnyKeyOrder", reencode<spool::UnitSource>, R"({"pattern":"*.md","kind":"glob","root":"docs"})",
         R"({"kind":"glob","root":"docs","pattern":"*.md"})"},
        {"SourceBriefArray", reencode<spool::UnitSource>, R"(["brief","B.md"])", R"({"kind":"brief","path":"B.md"})"},
        // Workers.
        {"WorkerDefaults", reencode<spool::Worker>,
         R"({"state":{"kind":"working"},"session_uuid":"u","campaign_id":"c","id":"w","unknown":1})",
         R"({"id":"w","campaign_id":"c","session_uuid":"u","state":{"kind":"working"},"current_unit":null,"attempts":0,
             "lease_until":0,"last_heartbeat":0,"last_error":null,"injected":false,"started":false,"idle_strikes":0})"},
        {"ParkedWithoutResumeAtWritesNull", reencode<spool::WorkerState>, R"({"kind":"parked"})",
         R"({"kind":"parked","resume_at":null})"},
        {"ParkedArrayForm", reencode<spool::WorkerState>, R"(["parked",1700000000000])",
         R"({"kind":"parked","resume_at":1700000000000})"},
        {"PendingIgnoresResumeAt", reencode<spool::WorkerState>, R"({"resume_at":5,"kind":"pending"})",
         R"({"kind":"pending"})"},
        // Schedules.
        {"ScheduleDefaults", reencode<heartbeat::Schedule>,
         R"({"status":"paused","output_dir":"out","prompt_template":"p","cadence":{"kind":"daily_at","times":[[9,0]]},
             "provider":"codex","project":"/p","label":"L","id":"hb1","unknown":[1]})",
         R"({"id":"hb1","label":"L","project":"/p","provider":"codex","target":{"kind":"local"},"agent":null,"skill":null,
             "catalog_ref":null,"cadence":{"kind":"daily_at","times":[[9,0]]},"active_hours":null,"scratch":"",
             "prompt_template":"p","output_dir":"out","max_turns_per_day":null,"git_guard":null,
             "provider_settings_override":null,"runs_today":0,"day_key":0,"last_run_at":0,"next_run_at":0,"last_ack_at":0,
             "last_report_at":0,"last_report_path":null,"status":"paused","keep_awake":false,"priority":40,
             "last_decision":"","missed_slots":0,"feed_memory":false,"recall_memory":false,"obsidian_note":false})"},
        {"ScheduleStatusObjectForm", reencode<heartbeat::ScheduleStatus>, R"({"active":null})", R"("active")"},
        {"WeeklyWritesDaysBeforeTimes", reencode<heartbeat::Cadence>,
         R"({"times":[[9,0],[14,30]],"days":[6,0],"kind":"weekly_at","ms":5})",
         R"({"kind":"weekly_at","days":[6,0],"times":[[9,0],[14,30]]})"},
        {"EveryIgnoresOtherKeys", reencode<heartbeat::Cadence>, R"({"ms":900000,"kind":"every","times":[]})",
         R"({"kind":"every","ms":900000})"},
        {"CatalogRefArrayWithoutOfficial", reencode<heartbeat::CatalogRef>, R"(["acme/x","1.0","codex","sk"])",
         R"({"agentSlug":"acme/x","releaseVersion":"1.0","provider":"codex","skillName":"sk","official":false})"},
        // Library.
        {"ScheduleInputArrayOfEight", reencode<hb_library::ScheduleInput>,
         R"(["L","/p","claude",{"kind":"local"},null,"s",["a","1","claude","k",true],{"kind":"every","ms":60000}])",
         R"({"label":"L","project":"/p","provider":"claude","target":{"kind":"local"},"agent":null,"skill":"s",
             "catalogRef":{"agentSlug":"a","releaseVersion":"1","provider":"claude","skillName":"k","official":true},
             "cadence":{"kind":"every","ms":60000},"activeHours":null,"scratch":"","promptTemplate":"","outputDir":null,
             "maxTurnsPerDay":null,"gitGuard":null,"providerSettingsOverride":null,"keepAwake":false,"priority":null,
             "feedMemory":false,"recallMemory":false,"obsidianNote":false})"},
        {"ScheduleInputSortsOverrideKeys", reencode<hb_library::ScheduleInput>,
         R"({"label":"L","project":"","provider":"claude","cadence":{"kind":"every","ms":1},"activeHours":[9,17],
             "providerSettingsOverride":{"b":{"z":1,"a":2},"a":null},"priority":255,"snake_case":1,"active_hours":[1,2]})",
         R"({"label":"L","project":"","provider":"claude","target":{"kind":"local"},"agent":null,"skill":null,
             "catalogRef":null,"cadence":{"kind":"every","ms":1},"activeHours":[9,17],"scratch":"","promptTemplate":"",
             "outputDir":null,"maxTurnsPerDay":null,"gitGuard":null,"providerSettingsOverride":{"a":null,"b":{"z":1,"a":2}},
             "keepAwake":false,"priority":255,"feedMemory":false,"recallMemory":false,"obsidianNote":false})"},
        {"LibraryEntryArrayForm", reencode<hb_library::LibraryEntry>,
         R"(["hbl3","N","",["L","","claude",{"kind":"local"},null,null,null,{"kind":"daily_at","times":[]}],
             ["official_catalog","a","1","d","s"]])",
         R"({"id":"hbl3","name":"N","note":"","input":{"label":"L","project":"","provider":"claude","target":{"kind":"local"},
             "agent":null,"skill":null,"catalogRef":null,"cadence":{"kind":"daily_at","times":[]},"activeHours":null,
             "scratch":"","promptTemplate":"","outputDir":null,"maxTurnsPerDay":null,"gitGuard":null,
             "providerSettingsOverride":null,"keepAwake":false,"priority":null,"feedMemory":false,"recallMemory":false,
             "obsidianNote":false},
             "origin":{"kind":"official_catalog","agentSlug":"a","releaseVersion":"1","recipeDigest":"d","skillName":"s","official":false},
             "createdAt":0,"updatedAt":0,"lastUsedAt":0,"uses":0})"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetEquality, ComparesKindAndExactDistroName)
{
    EXPECT_EQ(Target{}, Target{LocalTarget{}});
    EXPECT_EQ(Target{WslTarget{"Ubuntu"}}, Target{WslTarget{"Ubuntu"}});
    EXPECT_NE(Target{WslTarget{"Ubuntu"}}, Target{WslTarget{"ubuntu"}});
    EXPECT_NE(Target{WslTarget{"Ubuntu"}}, Target{WslTarget{"Ubuntu "}});
    EXPECT_NE(Target{LocalTarget{}}, Target{WslTarget{""}});
}

} // namespace
