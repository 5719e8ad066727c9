// The schedule commands through the dispatcher: the form in its two shapes, every validation
// fault in order, the catalog skill check on projects.db, create, update, pause, delete, cancel
// and fire on demand with their files and events, and the schedule list with its live status.
#include "heartbeat/turns.hpp"
#include "heartbeat/validation.hpp"
#include "mission/audit.hpp"
#include "shell/heartbeat_commands_harness.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tbk;

namespace {

constexpr const char* schedule_form_base = R"({
    "label": "Audit", "provider": "codex", "cadence": {"kind": "every", "ms": 300000}, "scratch": "- check the logs"})";

/// `base` with the members of `patch` set (a null member is set to null, not removed).
Json form_with(Json base, const Json& patch)
{
    for (const auto& [key, value] : patch.items()) base[key] = value;
    return base;
}

/// The whole text of a file, or "" when it cannot be read.
std::string schedule_file_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScheduleCommands : public tbk::testing::HeartbeatCommandsHarness {
protected:
    Json form(const char* patch = "{}") const
    {
        auto base = Json::parse(schedule_form_base);
        base["project"] = project.string();
        return form_with(base, Json::parse(patch));
    }

    /// Creates a schedule from `form` and returns its id.
    std::string create(const Json& input)
    {
        auto id = call("hb_create_schedule", Json{{"input", input}});
        EXPECT_TRUE(id.has_value()) << id.error().text;
        take_events();
        return id ? id->get<std::string>() : std::string();
    }

    heartbeat::Schedule stored(const std::string& id) const
    {
        auto found = heartbeat::find_schedule(*state.schedules, id);
        EXPECT_TRUE(found.has_value()) << id;
        return found.value_or(heartbeat::Schedule{});
    }

    /// A turn campaign of `schedule_id` with the given status.
    void add_turn(const std::string& campaign_id, const std::string& schedule_id, spool::CampaignStatus status)
    {
        spool::Campaign campaign;
        campaign.id = campaign_id;
        campaign.label = "turn";
        campaign.project = project.string();
        campaign.provider = "codex";
        campaign.source = spool::RangeSource{1, 1, 0};
        campaign.output.dir = ".tbk/heartbeat";
        campaign.output.name_template = "report/x-{unit}.md";
        campaign.status = status;
        campaign.schedule_id = schedule_id;
        state.spool->campaigns.with([&](auto& list) { list.push_back(campaign); });
    }

    void add_worker(const std::string& worker_id, const std::string& campaign_id, spool::WorkerState worker_state)
    {
        spool::Worker worker;
        worker.id = worker_id;
        worker.campaign_id = campaign_id;
        worker.session_uuid = "uuid-" + worker_id;
        worker.state = worker_state;
        state.spool->workers.with([&](auto& list) { list.push_back(worker); });
    }

    void set_mc(const std::function<void(settings::McSettings&)>& change)
    {
        state.settings.with([&](settings::AppSettings& all) { change(all.mc); });
    }
};

// The form is read from an object or from an array of its values in order; anything that
// cannot be read is the dispatcher's argument error, before any check.
struct FormShapeCase {
    const char* name;
    const char* input; ///< "$P" stands for the project folder.
    const char* error; ///< Start of the argument error; "" when the form is accepted.
};

void PrintTo(const FormShapeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScheduleFormShapes : public ScheduleCommands, public ::testing::WithParamInterface<FormShapeCase> {};

TEST_P(ScheduleFormShapes, AreReadOrRefusedWithTheArgumentError)
{
    const auto& c = GetParam();
    std::string text = c.input;
    for (auto at = text.find("$P"); at != std::string::npos; at = text.find("$P"))
        text.replace(at, 2, project.string());
    const auto answer = call("hb_create_schedule", Json{{"input", Json::parse(text)}});
    if (std::string_view(c.error).empty()) {
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(state.schedules->copy().size(), 1u);
    } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().text.starts_with(c.error)) << answer.error().text;
        EXPECT_TRUE(state.schedules->copy().empty());
        EXPECT_FALSE(std::filesystem::exists(orchestrator() / "schedules.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleFormShapes,
    ::testing::ValuesIn(std::vector<FormShapeCase>{
        {"ObjectWithRequiredKeysOnly", R"({"label":"A","project":"$P","provider":"codex","cadence":{"kind":"every","ms":300000}})", ""},
        {"OptionalKeysNull",
         R"({"label":"A","project":"$P","provider":"codex","cadence":{"kind":"every","ms":300000},"agent":null,"skill":null,
             "catalogRef":null,"activeHours":null,"outputDir":null,"maxTurnsPerDay":null,"gitGuard":null,
             "providerSettingsOverride":null,"priority":null})",
         ""},
        {"ArrayOfEight", R"(["A","$P","codex",{"kind":"local"},null,null,null,{"kind":"every","ms":300000}])", ""},
        {"ArrayOfTwenty",
         R"(["A","$P","codex",{"kind":"local"},null,null,null,{"kind":"daily_at","times":[[9,0]]},[8,18],"- x","",
             null,5,true,{"model":"m"},false,60,false,true,false])",
         ""},
        {"ArrayOfSeven", R"(["A","$P","codex",{"kind":"local"},null,null,null])",
         "invalid args `input` for command `hb_create_schedule`: "},
        {"ArrayOfTwentyOne",
         R"(["A","$P","codex",{"kind":"local"},null,null,null,{"kind":"every","ms":300000},null,"","",null,null,null,
             null,false,null,false,false,false,1])",
         "invalid args `input` for command `hb_create_schedule`: "},
        {"MissingLabelNamedFirst", R"({"provider":"codex"})",
         "invalid args `input` for command `hb_create_schedule`: missing field `label`"},
        {"MissingProjectBeforeProvider", R"({"label":"A","cadence":{"kind":"every","ms":1}})",
         "invalid args `input` for command `hb_create_schedule`: missing field `project`"},
        {"MissingCadence", R"({"label":"A","project":"$P","provider":"codex"})",
         "invalid args `input` for command `hb_create_schedule`: missing field `cadence`"},
        {"NullKeepAwake", R"({"label":"A","project":"$P","provider":"codex","cadence":{"kind":"every","ms":300000},"keepAwake":null})",
         "invalid args `input` for command `hb_create_schedule`: "},
        {"NullTarget", R"({"label":"A","project":"$P","provider":"codex","cadence":{"kind":"every","ms":300000},"target":null})",
         "invalid args `input` for command `hb_create_schedule`: "},
        {"PriorityAbove255", R"({"label":"A","project":"$P","provider":"codex","cadence":{"kind":"every","ms":300000},"priority":256})",
         "invalid args `input` for command `hb_create_schedule`: "},
        {"NotARecord", R"("Audit")", "invalid args `input` for command `hb_create_schedule`: "},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Every fault of the form, in the order the checks run; the first one is answered and nothing
// is stored.
struct FormFaultCase {
    const char* name;
    const char* patch; ///< Members laid over a valid form; "$R" stands for the test's own folder.
    const char* error; ///< "$R" as in the patch; "" when the form passes.
};

void PrintTo(const FormFaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScheduleFormFaults : public ScheduleCommands, public ::testing::WithParamInterface<FormFaultCase> {};

TEST_P(ScheduleFormFaults, AnswerTheFirstFaultAndStoreNothing)
{
    const auto& c = GetParam();
    std::filesystem::create_directories(root / "folder");
    std::ofstream(root / "a-file") << "x";
    std::string patch = c.patch;
    for (auto at = patch.find("$R"); at != std::string::npos; at = patch.find("$R"))
        patch.replace(at, 2, root.path().string());
    std::string expected = c.error;
    for (auto at = expected.find("$R"); at != std::string::npos; at = expected.find("$R"))
        expected.replace(at, 2, root.path().string());

    const auto answer = call("hb_create_schedule", Json{{"input", form(patch.c_str())}});
    if (expected.empty()) {
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed"}));
        return;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, expected);
    EXPECT_TRUE(state.schedules->copy().empty());
    EXPECT_FALSE(std::filesystem::exists(orchestrator() / "schedules.json"));
    EXPECT_TRUE(take_events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleFormFaults,
    ::testing::ValuesIn(std::vector<FormFaultCase>{
        {"BlankLabel", R"({"label":" \t "})", "err:empty_label"},
        {"BlankLabelBeforeUnknownProvider", R"({"label":"","provider":"gemini"})", "err:empty_label"},
        {"LabelWithBlanksPasses", R"({"label":" Audit "})", ""},
        {"MissingProject", R"({"project":"$R/nowhere"})", "err:project_not_found|$R/nowhere"},
        {"ProjectIsAFile", R"({"project":"$R/a-file"})", "err:project_not_found|$R/a-file"},
        {"EmptyProject", R"({"project":""})", "err:project_not_found|"},
        {"MissingProjectBeforeProvider", R"({"project":"$R/nowhere","provider":"x"})", "err:project_not_found|$R/nowhere"},
        {"WslTargetIsNotConsulted", R"({"project":"$R/folder","target":{"kind":"wsl","distro":"Ubuntu"}})", ""},
        {"ProviderCaseMatters", R"({"provider":"Claude"})", "err:unknown_provider|Claude"},
        {"ProviderWithoutProgram", R"({"provider":"gemini"})", "err:unknown_provider|gemini"},
        {"CursorHasAProgram", R"({"provider":"cursor"})", ""},
        {"EveryOneBelowTheFloor", R"({"cadence":{"kind":"every","ms":299999}})", "err:cadence_below_floor|300000"},
        {"EveryAtTheFloor", R"({"cadence":{"kind":"every","ms":300000}})", ""},
        {"EveryNegative", R"({"cadence":{"kind":"every","ms":-5}})", "err:cadence_below_floor|300000"},
        {"CadenceBeforeWindow", R"({"cadence":{"kind":"every","ms":1},"activeHours":[0,24]})",
         "err:cadence_below_floor|300000"},
        {"DailyWithoutTimes", R"({"cadence":{"kind":"daily_at","times":[]}})", "err:no_times"},
        {"DailyHour24", R"({"cadence":{"kind":"daily_at","times":[[9,0],[24,0]]}})", "err:invalid_time"},
        {"DailyMinute60", R"({"cadence":{"kind":"daily_at","times":[[0,60]]}})", "err:invalid_time"},
        {"DailyLastMinute", R"({"cadence":{"kind":"daily_at","times":[[23,59]]}})", ""},
        {"WeeklyWithoutDaysOrTimes", R"({"cadence":{"kind":"weekly_at","days":[],"times":[]}})", "err:no_days"},
        {"WeeklyDaySevenBeforeTimes", R"({"cadence":{"kind":"weekly_at","days":[0,7],"times":[]}})", "err:invalid_day"},
        {"WeeklyWithoutTimes", R"({"cadence":{"kind":"weekly_at","days":[6],"times":[]}})", "err:no_times"},
        {"WeeklyBadTime", R"({"cadence":{"kind":"weekly_at","days":[0],"times":[[23,60]]}})", "err:invalid_time"},
        {"WeeklySunday", R"({"cadence":{"kind":"weekly_at","days":[6],"times":[[7,30]]}})", ""},
        {"WindowOfOneHourMark", R"({"activeHours":[5,5]})", ""},
        {"WindowEndsAt24", R"({"activeHours":[0,24]})", "err:invalid_window"},
        {"WindowStartsAt24", R"({"activeHours":[24,3]})", "err:invalid_window"},
        {"WrappingWindow", R"({"activeHours":[22,6]})", ""},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduleCommands, TheCadenceFloorIsTheLargerOfTheIntervalAndTheEngineTick)
{
    set_mc([](settings::McSettings& mc) { mc.engine_tick_ms = 600'000; });
    EXPECT_EQ(error_of("hb_create_schedule", Json{{"input", form(R"({"cadence":{"kind":"every","ms":599999}})")}}),
              "err:cadence_below_floor|600000");
    set_mc([](settings::McSettings& mc) {
        mc.engine_tick_ms = 1000;
        mc.heartbeat.minIntervalMs = 60'000;
    });
    EXPECT_TRUE(call("hb_create_schedule", Json{{"input", form(R"({"cadence":{"kind":"every","ms":60000}})")}}));
}

// The catalog skill check reads one row of catalog_installations with bound values.
class ScheduleCatalogCheck : public ScheduleCommands {
protected:
    ScheduleCatalogCheck()
    {
        const auto project_id = project_memory::project_id(ProjectRef{project.string(), LocalTarget{}});
        state.project_registry.with([&](sqlite::Database& db) {
            auto project_row = sqlite::Statement::prepare(
                db.get(), "INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, "
                          "last_opened_at) VALUES (?1, ?2, ?3, '{}', 'p', ?4, 0, 0)");
            project_row->bind(1, project_id).bind(2, "key").bind(3, project.string()).bind(4, "store");
            ASSERT_TRUE(project_row->run().has_value());
            auto installed = sqlite::Statement::prepare(
                db.get(), "INSERT INTO catalog_installations(id, project_id, provider, agent_slug, version, skill_name, "
                          "relative_path, manifest_sha256, archive_sha256, installed_at, updated_at) "
                          "VALUES ('i1', ?1, 'codex', 'audit-agent', '1.2.0', 'audit', '.agents/skills/audit', 'm', 'a', 0, 0)");
            installed->bind(1, project_id);
            ASSERT_TRUE(installed->run().has_value());
        });
    }
};

TEST_F(ScheduleCatalogCheck, PassesOnlyForTheInstalledReleaseOfTheNamedSkill)
{
    constexpr const char* ref = R"({"agentSlug":"audit-agent","releaseVersion":"1.2.0","provider":"codex","skillName":"audit"})";
    const auto with_ref = [&](const char* patch, const char* reference = nullptr) {
        auto input = form(patch);
        input["catalogRef"] = Json::parse(reference ? reference : ref);
        return Json{{"input", input}};
    };
    struct Case {
        const char* name;
        Json args;
        bool accepted;
    };
    std::filesystem::create_directories(root / "other");
    const std::vector<Case> cases{
        {"NoReferenceNoCheck", Json{{"input", form(R"({"skill":"anything"})")}}, true},
        {"CursorReadsCodexSkills", with_ref(R"({"provider":"cursor","skill":"audit"})"), true},
        {"CodexInstalled", with_ref(R"({"skill":"audit"})"), true},
        {"NoSkill", with_ref("{}"), false},
        {"SkillCaseDiffers", with_ref(R"({"skill":"Audit"})"), false},
        {"ClaudeIsAnotherFlavour", with_ref(R"({"provider":"claude","skill":"audit"})"), false},
        {"OtherVersion", with_ref(R"({"skill":"audit"})",
                                  R"({"agentSlug":"audit-agent","releaseVersion":"1.3.0","provider":"codex","skillName":"audit"})"),
         false},
        {"OtherProject", with_ref((R"({"skill":"audit","project":")" + (root / "other").string() + "\"}").c_str()), false},
        {"WslIdentityOfTheSameFolder", with_ref(R"({"skill":"audit","target":{"kind":"wsl","distro":"Ubuntu"}})"), false},
        // The values are bound: a quote in them is data, not SQL.
        {"QuoteInTheSkillName",
         with_ref(R"({"skill":"x' OR '1'='1"})",
                  R"({"agentSlug":"a","releaseVersion":"1.2.0' OR '1'='1","provider":"codex","skillName":"x' OR '1'='1"})"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("hb_create_schedule", c.args);
        if (c.accepted) {
            EXPECT_TRUE(answer.has_value()) << answer.error().text;
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().text, "err:catalog_installation_missing");
        }
    }
    EXPECT_EQ(state.schedules->copy().size(), 3u);
}

TEST_F(ScheduleCatalogCheck, APoisonedRegistryLockRefusesTheInstalledSkillToo)
{
    auto input = form(R"({"skill":"audit"})");
    input["catalogRef"] = Json::parse(R"({"agentSlug":"audit-agent","releaseVersion":"1.2.0","provider":"codex","skillName":"audit"})");
    EXPECT_THROW(state.project_registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }), std::runtime_error);
    EXPECT_EQ(error_of("hb_create_schedule", Json{{"input", input}}), "err:catalog_installation_missing");
    EXPECT_TRUE(state.schedules->copy().empty());
}

TEST_F(ScheduleCatalogCheck, AFormFaultComesBeforeTheCatalogCheck)
{
    auto input = form(R"({"label":" "})");
    input["catalogRef"] = Json::parse(R"({"agentSlug":"a","releaseVersion":"9","provider":"codex","skillName":"s"})");
    EXPECT_EQ(error_of("hb_create_schedule", Json{{"input", input}}), "err:empty_label");
}

TEST_F(ScheduleCommands, CreateStoresANormalisedActiveScheduleAndAnnouncesIt)
{
    set_mc([](settings::McSettings& mc) {
        mc.heartbeat.scratchMaxBytes = 10;
        mc.heartbeat.defaultPriority = 55;
    });
    const auto before = now_ms();
    const auto id = create(form(R"({"label":" Audit ","agent":"  ","skill":"lint","outputDir":" \t",
        "providerSettingsOverride":{},"scratch":"abcdefghijkl","keepAwake":true})"));
    ASSERT_TRUE(id.starts_with("hb")) << id;
    const auto schedule = stored(id);
    EXPECT_EQ(schedule.label, " Audit ");
    EXPECT_EQ(schedule.agent, std::nullopt);
    EXPECT_EQ(schedule.skill, "lint");
    EXPECT_EQ(schedule.output_dir, ".tbk/heartbeat");
    EXPECT_EQ(schedule.provider_settings_override, std::nullopt);
    EXPECT_EQ(schedule.scratch, "abcdefghij");
    EXPECT_TRUE(schedule.keep_awake);
    EXPECT_EQ(schedule.priority, 55);
    EXPECT_EQ(schedule.target, Target{LocalTarget{}});
    EXPECT_EQ(schedule.status, heartbeat::ScheduleStatus::Active);
    EXPECT_EQ(schedule.last_decision, "idle");
    EXPECT_EQ(schedule.runs_today, 0u);
    EXPECT_EQ(schedule.day_key, before / heartbeat::day_ms);
    EXPECT_GE(schedule.next_run_at, before + 300'000);
    EXPECT_LE(schedule.next_run_at, now_ms() + 300'000);

    // Multi-byte characters are counted as characters: nine of two bytes stay whole.
    const auto wide = create(form(R"({"scratch":"ééééééééé","promptTemplate":"Do {scratch}","priority":7})"));
    EXPECT_EQ(stored(wide).scratch, "ééééééééé");
    EXPECT_EQ(stored(wide).prompt_template, "Do {scratch}");
    EXPECT_EQ(stored(wide).priority, 7);

    // The built-in English checklist, even with a line feed added, is stored empty.
    auto builtin = form();
    builtin["promptTemplate"] = std::string(heartbeat::checklist_template("en")) + "\n";
    EXPECT_EQ(stored(create(builtin)).prompt_template, "");

    const auto file = Json::parse(schedule_file_text(orchestrator() / "schedules.json"));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0]["id"], id);
}

TEST_F(ScheduleCommands, UpdateChecksTheFormBeforeTheIdAndKeepsTheRunBookkeeping)
{
    EXPECT_EQ(error_of("hb_update_schedule",
                       Json{{"id", "hb-none"}, {"input", form(R"({"cadence":{"kind":"every","ms":299999}})")}}),
              "err:cadence_below_floor|300000");
    EXPECT_EQ(error_of("hb_update_schedule", Json{{"id", "hb-none"}, {"input", form()}}), "err:unknown_schedule");
    EXPECT_TRUE(take_events().empty());

    const auto id = create(form());
    state.schedules->with([&](auto& list) {
        list[0].runs_today = 4;
        list[0].last_run_at = 1234;
        list[0].status = heartbeat::ScheduleStatus::Paused;
        list[0].last_decision = "skipped:daily_cap";
        list[0].next_run_at = 1;
    });
    const auto before = now_ms();
    ASSERT_TRUE(call("hb_update_schedule",
                     Json{{"id", id}, {"input", form(R"({"label":"New","cadence":{"kind":"every","ms":900000}})")}}));
    const auto schedule = stored(id);
    EXPECT_EQ(schedule.label, "New");
    EXPECT_EQ(schedule.cadence, heartbeat::Cadence{heartbeat::Every{900'000}});
    EXPECT_EQ(schedule.runs_today, 4u);
    EXPECT_EQ(schedule.last_run_at, 1234);
    EXPECT_EQ(schedule.status, heartbeat::ScheduleStatus::Paused);
    EXPECT_EQ(schedule.last_decision, "skipped:daily_cap");
    EXPECT_GE(schedule.next_run_at, before + 900'000);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed"}));
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "schedules.json"))[0]["label"], "New");
}

TEST_F(ScheduleCommands, PauseAndResumeChangeOnlyTheStatus)
{
    EXPECT_EQ(error_of("hb_set_paused", Json{{"id", "hb-none"}, {"paused", true}}), "err:unknown_schedule");
    EXPECT_TRUE(error_of("hb_set_paused", Json{{"id", "x"}}).starts_with("invalid args `paused`"));
    const auto id = create(form());
    const auto before = stored(id);
    ASSERT_TRUE(call("hb_set_paused", Json{{"id", id}, {"paused", true}}));
    auto paused = stored(id);
    EXPECT_EQ(paused.status, heartbeat::ScheduleStatus::Paused);
    paused.status = heartbeat::ScheduleStatus::Active;
    EXPECT_EQ(paused, before);
    ASSERT_TRUE(call("hb_set_paused", Json{{"id", id}, {"paused", false}}));
    ASSERT_TRUE(call("hb_set_paused", Json{{"id", id}, {"paused", false}}));
    EXPECT_EQ(stored(id), before);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed", "hb:changed", "hb:changed"}));
}

TEST_F(ScheduleCommands, DeleteRemovesTheScheduleAndItsTurnsAndAlwaysAnnounces)
{
    ASSERT_TRUE(call("hb_delete_schedule", Json{{"id", "hb-none"}}));
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed", "orch:changed"}));

    const auto id = create(form());
    const auto kept = create(form());
    add_turn("hbc-a", id, spool::CampaignStatus::Running);
    add_turn("hbc-b", kept, spool::CampaignStatus::Running);
    add_worker("w-a", "hbc-a", {spool::WorkerStateKind::Pending, std::nullopt});
    const auto answer = call("hb_delete_schedule", Json{{"id", id}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_FALSE(heartbeat::find_schedule(*state.schedules, id));
    ASSERT_EQ(state.spool->campaigns.copy().size(), 1u);
    EXPECT_EQ(state.spool->campaigns.copy()[0].id, "hbc-b");
    EXPECT_TRUE(state.spool->workers.copy().empty());
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "campaigns.json")).size(), 1u);
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "schedules.json")).size(), 1u);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed", "orch:changed"}));
}

TEST_F(ScheduleCommands, CancelTurnRemovesEveryTurnOfTheScheduleAndCountsThem)
{
    const auto id = create(form());
    EXPECT_EQ(call("hb_cancel_turn", Json{{"id", id}}).value(), Json(0));
    EXPECT_TRUE(take_events().empty());

    add_turn("hbc-r", id, spool::CampaignStatus::Running);
    add_turn("hbc-d", id, spool::CampaignStatus::Done);
    add_turn("hbc-f", id, spool::CampaignStatus::Failed);
    add_turn("hbc-other", "hb-other", spool::CampaignStatus::Running);
    add_worker("w-r", "hbc-r", {spool::WorkerStateKind::Working, std::nullopt});
    state.schedules->with([](auto& list) { list[0].last_decision = "running"; });
    EXPECT_EQ(call("hb_cancel_turn", Json{{"id", id}}).value(), Json(3));
    EXPECT_EQ(stored(id).last_decision, "idle");
    ASSERT_EQ(state.spool->campaigns.copy().size(), 1u);
    EXPECT_TRUE(state.spool->workers.copy().empty());
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed", "orch:changed"}));
}

TEST_F(ScheduleCommands, ScheduleIdsAreRedrawnWhileAnEarlierRunHoldsThem)
{
    // An earlier run stored the ids that this run's sequence is about to give again.
    const auto next = heartbeat::next_sequence_value() + 1;
    heartbeat::Schedule earlier = heartbeat::new_schedule(0, 40);
    earlier.label = "old";
    earlier.project = project.string();
    earlier.provider = "codex";
    std::vector<heartbeat::Schedule> file_list;
    for (auto value = next; value < next + 3; ++value) {
        earlier.id = "hb" + std::to_string(value);
        file_list.push_back(earlier);
    }
    Guarded<std::vector<heartbeat::Schedule>> writer(file_list);
    heartbeat::save_schedules(writer, state.data_root);
    state.schedules->replace(heartbeat::load_schedules(state.data_root));
    ASSERT_EQ(state.schedules->copy().size(), 3u);

    const auto id = create(form());
    EXPECT_EQ(id, "hb" + std::to_string(next + 3));
    EXPECT_EQ(state.schedules->copy().size(), 4u);
}

// Fire on demand: the refusals in their order, with and without force.
class FireNow : public ScheduleCommands {
protected:
    FireNow() { id = create(form()); }
    std::string id;
};

TEST_F(FireNow, RefusesInOrder)
{
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", "hb-none"}, {"force", false}}), "err:unknown_schedule");
    EXPECT_TRUE(error_of("hb_fire_now", Json{{"id", id}}).starts_with("invalid args `force`"));

    // A blank checklist comes before the engine pause.
    state.schedules->with([](auto& list) { list[0].scratch = " \n "; });
    set_mc([](settings::McSettings& mc) { mc.engine_paused = true; });
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", id}, {"force", false}}), "err:busy_empty_scratch");
    state.schedules->with([](auto& list) { list[0].scratch = "- check"; });
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", id}, {"force", true}}), "err:busy_engine_paused");
    set_mc([](settings::McSettings& mc) { mc.engine_paused = false; });

    add_turn("hbc-running", id, spool::CampaignStatus::Running);
    set_mc([](settings::McSettings& mc) { mc.max_sessions_global = 0; });
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", id}, {"force", false}}), "err:busy_already_running");
    state.spool->campaigns.with([](auto& list) { list.clear(); });

    // Three slots, two busy workers: the reserve for a person leaves none.
    set_mc([](settings::McSettings& mc) {
        mc.max_sessions_global = 3;
        mc.heartbeat.reserveSlotForHuman = true;
    });
    add_worker("w1", "c-bulk", {spool::WorkerStateKind::Working, std::nullopt});
    add_worker("w2", "c-bulk", {spool::WorkerStateKind::Launching, std::nullopt});
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", id}, {"force", false}}), "err:busy_no_slot");
    EXPECT_EQ(stored(id).runs_today, 0u);
    EXPECT_TRUE(state.spool->campaigns.copy().empty());
    EXPECT_TRUE(take_events().empty());

    set_mc([](settings::McSettings& mc) { mc.heartbeat.reserveSlotForHuman = false; });
    EXPECT_TRUE(call("hb_fire_now", Json{{"id", id}, {"force", false}}).has_value());
}

TEST_F(FireNow, FiresAPausedScheduleOutsideItsHoursAndBeyondItsCap)
{
    state.schedules->with([](auto& list) {
        auto& schedule = list[0];
        schedule.status = heartbeat::ScheduleStatus::Paused;
        schedule.max_turns_per_day = 1;
        schedule.runs_today = 1;
        schedule.day_key = now_ms() / heartbeat::day_ms;
        // A one-hour window that is not the current hour.
        const auto hour = static_cast<std::uint8_t>((now_ms() / heartbeat::hour_ms + 2) % 24);
        schedule.active_hours = heartbeat::ActiveHours{hour, static_cast<std::uint8_t>((hour + 1) % 24)};
    });
    set_mc([](settings::McSettings& mc) { mc.heartbeat.enabled = false; });
    const auto next_before = stored(id).next_run_at;
    const auto before = now_ms();
    ASSERT_TRUE(call("hb_fire_now", Json{{"id", id}, {"force", false}}).has_value());

    const auto schedule = stored(id);
    EXPECT_EQ(schedule.status, heartbeat::ScheduleStatus::Paused);
    EXPECT_EQ(schedule.runs_today, 2u);
    EXPECT_EQ(schedule.last_decision, "running");
    EXPECT_GE(schedule.last_run_at, before);
    EXPECT_EQ(schedule.next_run_at, next_before);

    const auto campaigns = state.spool->campaigns.copy();
    ASSERT_EQ(campaigns.size(), 1u);
    EXPECT_EQ(campaigns[0].schedule_id, id);
    EXPECT_EQ(campaigns[0].status, spool::CampaignStatus::Running);
    EXPECT_TRUE(std::filesystem::is_directory(project / ".tbk/heartbeat/report"));
    EXPECT_TRUE(std::filesystem::is_directory(project / ".tbk/heartbeat/ack"));
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "campaigns.json"))[0]["id"], campaigns[0].id);
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "schedules.json"))[0]["last_decision"], "running");

    EXPECT_EQ(take_events(), (std::vector<std::string>{"mc:audit", "hb:changed", "orch:changed"}));
    const auto audit = mc::list_audit(state.data_root, {});
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].source, "engine:heartbeat:fire_now");
    EXPECT_EQ(audit[0].action_summary, "[Audit]");
    EXPECT_EQ(audit[0].decision, "allow");
    EXPECT_EQ(audit[0].project, project.string());
    EXPECT_EQ(audit[0].provider, "codex");
    EXPECT_EQ(audit[0].agent_id, "");

    // The second fire finds the first turn running.
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", id}, {"force", false}}), "err:busy_already_running");
}

TEST_F(FireNow, ForceReplacesTheRunningTurn)
{
    add_turn("hbc-old", id, spool::CampaignStatus::Running);
    add_worker("w-old", "hbc-old", {spool::WorkerStateKind::Working, std::nullopt});
    ASSERT_TRUE(call("hb_fire_now", Json{{"id", id}, {"force", true}}).has_value());
    const auto campaigns = state.spool->campaigns.copy();
    ASSERT_EQ(campaigns.size(), 1u);
    EXPECT_NE(campaigns[0].id, "hbc-old");
    EXPECT_EQ(campaigns[0].schedule_id, id);
    EXPECT_TRUE(state.spool->workers.copy().empty());
}

TEST_F(FireNow, ForceCancelsTheTurnsOfAGoneScheduleBeforeRefusing)
{
    add_turn("hbc-left", "hb-gone", spool::CampaignStatus::Running);
    EXPECT_EQ(error_of("hb_fire_now", Json{{"id", "hb-gone"}, {"force", true}}), "err:unknown_schedule");
    EXPECT_TRUE(state.spool->campaigns.copy().empty());
    EXPECT_EQ(Json::parse(schedule_file_text(orchestrator() / "campaigns.json")), Json::array());
}

TEST_F(FireNow, AnOutputFolderThatCannotBeMadeDropsTheTurn)
{
    std::ofstream(project / "blocked") << "a file where the folder should be";
    state.schedules->with([](auto& list) { list[0].output_dir = "blocked/out"; });
    const auto error = error_of("hb_fire_now", Json{{"id", id}, {"force", false}});
    EXPECT_TRUE(error.starts_with("err:output_dirs|")) << error;
    EXPECT_GT(error.size(), std::string_view("err:output_dirs|").size());
    const auto schedule = stored(id);
    EXPECT_EQ(schedule.runs_today, 0u);
    EXPECT_EQ(schedule.last_run_at, 0);
    EXPECT_EQ(schedule.last_decision, "idle");
    EXPECT_TRUE(state.spool->campaigns.copy().empty());
    EXPECT_TRUE(mc::list_audit(state.data_root, {}).empty());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(FireNow, TheTurnIdSkipsIdsThatTurnsOfAnEarlierRunHold)
{
    const auto next = heartbeat::next_sequence_value() + 1;
    add_turn("hbc" + std::to_string(next), "hb-other", spool::CampaignStatus::Done);
    add_turn("hbc" + std::to_string(next + 1), "hb-other", spool::CampaignStatus::Done);
    // As after a restart: the turns come back from the stored campaigns.
    spool::save_spool(*state.spool, state.data_root);
    state.spool = spool::load_spool(state.data_root);
    ASSERT_EQ(state.spool->campaigns.copy().size(), 2u);
    ASSERT_TRUE(call("hb_fire_now", Json{{"id", id}, {"force", false}}).has_value());
    const auto campaigns = state.spool->campaigns.copy();
    ASSERT_EQ(campaigns.size(), 3u);
    EXPECT_EQ(campaigns[2].id, "hbc" + std::to_string(next + 2));
}

TEST_F(ScheduleCommands, ProjectProbes)
{
    EXPECT_EQ(call("hb_project_is_git", Json{{"project", project.string()}}).value(), Json(false));
    // A work tree whose .git is a file (a linked worktree or a submodule).
    std::ofstream(project / ".git") << "gitdir: elsewhere\n";
    EXPECT_EQ(call("hb_project_is_git", Json{{"project", project.string()}}).value(), Json(true));
    EXPECT_EQ(call("hb_project_is_git", Json{{"project", (root / "nowhere").string()}}).value(), Json(false));
    EXPECT_EQ(call("hb_project_has_obsidian", Json{{"project", project.string()}}).value(), Json(false));
    EXPECT_TRUE(error_of("hb_project_is_git", Json::object()).starts_with("invalid args `project`"));
}

// The list: every key in order, and the live status of each running turn.
TEST_F(ScheduleCommands, ListGivesThirtySevenKeysInOrder)
{
    EXPECT_EQ(call("hb_list_schedules", Json::object()).value(), Json::array());
    const auto id = create(form(R"({"agent":"rev","maxTurnsPerDay":0,"scratch":"é","gitGuard":false,
        "providerSettingsOverride":{"model":"m"},"activeHours":[8,18],"feedMemory":true})"));
    std::filesystem::create_directories(project / ".git");
    state.schedules->with([](auto& list) {
        list[0].missed_slots = 3;
        list[0].last_decision = "deferred:no_slot";
        list[0].day_key = 99;
    });
    const auto listed = call("hb_list_schedules", Json::object()).value();
    ASSERT_EQ(listed.size(), 1u);
    const auto& view = listed[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "label", "project", "target", "provider", "agent", "skill", "catalog_ref", "cadence",
                        "active_hours", "output_dir", "status", "next_run_at", "last_run_at", "last_ack_at",
                        "last_report_at", "last_report_path", "runs_today", "max_turns_per_day", "max_turns_override",
                        "scratch_bytes", "scratch", "prompt_template", "keep_awake", "priority", "current",
                        "missed_slots", "turn_running", "blocked_reason", "blocked_until", "feed_memory",
                        "recall_memory", "obsidian_note", "has_obsidian", "is_git", "git_guard",
                        "provider_settings_override"}));
    const auto schedule = stored(id);
    EXPECT_EQ(view["id"], id);
    EXPECT_EQ(view["target"], Json::parse(R"({"kind":"local"})"));
    EXPECT_EQ(view["agent"], "rev");
    EXPECT_EQ(view["skill"], nullptr);
    EXPECT_EQ(view["cadence"], Json::parse(R"({"kind":"every","ms":300000})"));
    EXPECT_EQ(view["active_hours"], Json::parse("[8,18]"));
    EXPECT_EQ(view["status"], "active");
    EXPECT_EQ(view["next_run_at"], schedule.next_run_at);
    EXPECT_EQ(view["max_turns_per_day"], nullptr);
    EXPECT_EQ(view["max_turns_override"], 0);
    EXPECT_EQ(view["scratch_bytes"], 2);
    EXPECT_EQ(view["current"], "deferred:no_slot");
    EXPECT_EQ(view["missed_slots"], 3);
    EXPECT_EQ(view["turn_running"], false);
    EXPECT_EQ(view["blocked_reason"], nullptr);
    EXPECT_EQ(view["blocked_until"], 0);
    EXPECT_EQ(view["feed_memory"], true);
    EXPECT_EQ(view["has_obsidian"], false);
    EXPECT_EQ(view["is_git"], true);
    EXPECT_EQ(view["git_guard"], false);
    EXPECT_EQ(view["provider_settings_override"], Json::parse(R"({"model":"m"})"));
}

TEST_F(ScheduleCommands, ListGivesTheEffectiveCapAndTheCurrentDecision)
{
    const auto plain = create(form());
    const auto paused = create(form());
    state.schedules->with([](auto& list) {
        list[0].last_decision = "";
        list[1].status = heartbeat::ScheduleStatus::Paused;
        list[1].last_decision = "running";
    });
    add_turn("hbc-p", paused, spool::CampaignStatus::Running);
    const auto listed = call("hb_list_schedules", Json::object()).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], plain);
    EXPECT_EQ(listed[0]["max_turns_per_day"], 24);
    EXPECT_EQ(listed[0]["max_turns_override"], nullptr);
    EXPECT_EQ(listed[0]["current"], "idle");
    EXPECT_EQ(listed[0]["is_git"], false);
    EXPECT_EQ(listed[1]["current"], "paused");
    EXPECT_EQ(listed[1]["turn_running"], true);
}

struct LiveStatusCase {
    const char* name;
    std::vector<spool::CampaignStatus> campaigns; ///< Turns of the schedule, "hbc0", "hbc1"...
    std::vector<std::pair<spool::WorkerState, std::optional<detect::AgentState>>> workers; ///< On "hbc0".
    bool turn_running;
    std::optional<std::string> blocked_reason;
    std::int64_t blocked_until;
};

void PrintTo(const LiveStatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScheduleLiveStatus : public ScheduleCommands, public ::testing::WithParamInterface<LiveStatusCase> {};

TEST_P(ScheduleLiveStatus, FoldsTheTurnsWorkersAndAgents)
{
    const auto& c = GetParam();
    const auto id = create(form());
    for (std::size_t index = 0; index < c.campaigns.size(); ++index)
        add_turn("hbc" + std::to_string(index), id, c.campaigns[index]);
    for (std::size_t index = 0; index < c.workers.size(); ++index) {
        const auto worker_id = "w" + std::to_string(index);
        add_worker(worker_id, "hbc0", c.workers[index].first);
        if (const auto agent_state = c.workers[index].second) {
            // Waiting for input is taken on the second report in a row.
            state.agents->open(worker_id);
            for (int report = 0; report < 2; ++report)
                state.agents->update_snapshot({worker_id, project.string(), "codex", *agent_state, {}, {}, {}}, 1000);
        }
    }
    // A worker of another schedule's turn never counts.
    add_turn("hbc-other", "hb-other", spool::CampaignStatus::Running);
    add_worker("w-other", "hbc-other", {spool::WorkerStateKind::Parked, 5});

    const auto view = call("hb_list_schedules", Json::object()).value()[0];
    EXPECT_EQ(view["turn_running"], c.turn_running);
    EXPECT_EQ(view["blocked_reason"], c.blocked_reason ? Json(*c.blocked_reason) : Json(nullptr));
    EXPECT_EQ(view["blocked_until"], c.blocked_until);
}

const spool::WorkerState live_pending{spool::WorkerStateKind::Pending, std::nullopt};
const spool::WorkerState live_working{spool::WorkerStateKind::Working, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleLiveStatus,
    ::testing::ValuesIn(std::vector<LiveStatusCase>{
        {"NoTurn", {}, {}, false, std::nullopt, 0},
        {"OnlyFinishedTurns", {spool::CampaignStatus::Draft, spool::CampaignStatus::Paused, spool::CampaignStatus::Done, spool::CampaignStatus::Failed},
         {}, false, std::nullopt, 0},
        {"RunningWithoutWorker", {spool::CampaignStatus::Running}, {}, true, std::nullopt, 0},
        {"WorkingAgent", {spool::CampaignStatus::Running}, {{live_working, detect::AgentState::Working}}, true, std::nullopt, 0},
        {"ParkedWithResumeTime", {spool::CampaignStatus::Running}, {{{spool::WorkerStateKind::Parked, 777}, std::nullopt}}, true,
         "rate_limited", 777},
        {"ParkedWithoutResumeTime", {spool::CampaignStatus::Running}, {{{spool::WorkerStateKind::Parked, std::nullopt}, std::nullopt}},
         true, "rate_limited", 0},
        {"ParkedWinsOverAWaitingAgent", {spool::CampaignStatus::Running},
         {{live_working, detect::AgentState::WaitingConfirmation}, {{spool::WorkerStateKind::Parked, 9}, std::nullopt}}, true, "rate_limited", 9},
        {"WaitingConfirmation", {spool::CampaignStatus::Running}, {{live_working, detect::AgentState::WaitingConfirmation}}, true,
         "waiting_confirmation", 0},
        {"WaitingInputReadsAsConfirmation", {spool::CampaignStatus::Running}, {{live_working, detect::AgentState::WaitingInput}}, true,
         "waiting_confirmation", 0},
        {"AgentError", {spool::CampaignStatus::Running}, {{live_working, detect::AgentState::Error}}, true, "error", 0},
        {"FirstAgentWithAReasonDecides", {spool::CampaignStatus::Running},
         {{live_working, detect::AgentState::Idle}, {live_working, detect::AgentState::Error}, {live_working, detect::AgentState::WaitingConfirmation}}, true,
         "error", 0},
        {"AgentReasonWinsOverPending", {spool::CampaignStatus::Running},
         {{live_pending, std::nullopt}, {live_working, detect::AgentState::WaitingConfirmation}}, true, "waiting_confirmation", 0},
        {"PendingWorker", {spool::CampaignStatus::Running}, {{live_working, detect::AgentState::RateLimited}, {live_pending, std::nullopt}}, true,
         "pending", 0},
        {"WorkerWithoutSnapshot", {spool::CampaignStatus::Running}, {{live_working, std::nullopt}}, true, std::nullopt, 0},
    }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
