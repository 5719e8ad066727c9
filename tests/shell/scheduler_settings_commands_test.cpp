// The heartbeat and orchestrator settings commands, the worker list and the task library through
// the dispatcher, with settings.json, hb_library.json and the events they touch.
#include "shell/heartbeat_commands_harness.hpp"

#include "heartbeat/turns.hpp"
#include "support/scoped_variable.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;

namespace {

std::string settings_file_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SchedulerSettingsCommands : public tbk::testing::HeartbeatCommandsHarness {
protected:
    settings::HeartbeatSettings heartbeat_settings() const { return state.settings.copy().mc.heartbeat; }

    /// settings.json as written, or null when missing.
    Json settings_file() const
    {
        const auto text = settings_file_text(state.data_root / "settings.json");
        return text.empty() ? Json(nullptr) : Json::parse(text);
    }

    /// Makes every later write of settings.json fail: the data root becomes a file.
    void break_data_root()
    {
        std::filesystem::remove_all(state.data_root);
        std::filesystem::create_directories(state.data_root.parent_path());
        std::ofstream(state.data_root) << "not a folder";
    }

    void add_schedule(const std::string& id)
    {
        heartbeat::Schedule schedule;
        schedule.id = id;
        schedule.label = id;
        schedule.project = project.string();
        schedule.provider = "codex";
        schedule.cadence = heartbeat::DailyAt{{{9, 0}}};
        schedule.output_dir = ".tbk/heartbeat";
        schedule.last_decision = "running";
        state.schedules->with([&](auto& list) { list.push_back(schedule); });
    }
};

TEST_F(SchedulerSettingsCommands, GetSettingsAnswersTheHeartbeatBlock)
{
    EXPECT_EQ(call("hb_get_settings", Json::object()).value(), Json::parse(R"({"enabled":true,
        "defaultMaxTurnsPerDay":24,"minIntervalMs":300000,"defaultPriority":40,"scratchMaxBytes":262144,
        "failedRetention":10,"reserveSlotForHuman":false,"tzOffsetMin":null,"tzName":null})"))
        << call("hb_get_settings", Json::object()).value().dump();
}

TEST_F(SchedulerSettingsCommands, SetSettingsRaisesTheIntervalKeepsTheZoneAndSaves)
{
    state.settings.with([](settings::AppSettings& all) {
        all.mc.heartbeat.tzOffsetMin = 60;
        all.mc.heartbeat.tzName = "Europe/Paris";
        all.locale = "fr";
    });
    const auto request = Json::parse(R"({"settings":{"enabled":false,"defaultMaxTurnsPerDay":0,"minIntervalMs":0,
        "defaultPriority":80,"scratchMaxBytes":4096,"failedRetention":2,"reserveSlotForHuman":true}})");
    ASSERT_TRUE(call("hb_set_settings", request).has_value());
    const auto stored = heartbeat_settings();
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.defaultMaxTurnsPerDay, 0u);
    EXPECT_EQ(stored.minIntervalMs, 1000);
    EXPECT_EQ(stored.defaultPriority, 80);
    EXPECT_EQ(stored.scratchMaxBytes, 4096u);
    EXPECT_EQ(stored.failedRetention, 2u);
    EXPECT_TRUE(stored.reserveSlotForHuman);
    // The modal never sends the time zone: the stored one stays.
    EXPECT_EQ(stored.tzOffsetMin, 60);
    EXPECT_EQ(stored.tzName, "Europe/Paris");
    EXPECT_EQ(state.settings.copy().locale, "fr");
    EXPECT_EQ(settings_file()["mc"]["heartbeat"]["minIntervalMs"], 1000);
    EXPECT_EQ(settings_file()["mc"]["heartbeat"]["tzName"], "Europe/Paris");
    EXPECT_EQ(take_events(), (std::vector<std::string>{"hb:changed"}));

    // Sent explicitly, the zone is replaced like the rest.
    ASSERT_TRUE(call("hb_set_settings", Json::parse(R"({"settings":{"tzOffsetMin":-300,"tzName":null}})")));
    EXPECT_EQ(heartbeat_settings().tzOffsetMin, -300);
    EXPECT_EQ(heartbeat_settings().tzName, std::nullopt);
}

TEST_F(SchedulerSettingsCommands, SetSettingsBoundsTheIntervalAndTheChecklistSize)
{
    struct Case {
        std::uint64_t engine_tick_ms;
        std::int64_t given_interval;
        std::int64_t stored_interval;
    };
    for (const auto& c : {Case{1000, 0, 1000}, Case{0, 0, 1}, Case{0, -7, 1}, Case{0, 2, 2}, Case{1000, 600000, 600000}}) {
        SCOPED_TRACE(c.given_interval);
        state.settings.with([&](settings::AppSettings& all) { all.mc.engine_tick_ms = c.engine_tick_ms; });
        ASSERT_TRUE(call("hb_set_settings", Json{{"settings", Json{{"minIntervalMs", c.given_interval}}}}));
        EXPECT_EQ(heartbeat_settings().minIntervalMs, c.stored_interval);
    }
    // A checklist limit of 0 would empty every checklist saved afterwards.
    ASSERT_TRUE(call("hb_set_settings", Json::parse(R"({"settings":{"scratchMaxBytes":0}})")));
    EXPECT_EQ(heartbeat_settings().scratchMaxBytes, 1u);
}

TEST_F(SchedulerSettingsCommands, SetSettingsRefusesWhatItCannotRead)
{
    EXPECT_TRUE(error_of("hb_set_settings", Json::object()).starts_with("invalid args `settings` for command `hb_set_settings`"));
    EXPECT_TRUE(error_of("hb_set_settings", Json::parse(R"({"settings":{"defaultPriority":300}})"))
                    .starts_with("invalid args `settings` for command `hb_set_settings`"));
    EXPECT_EQ(heartbeat_settings(), settings::HeartbeatSettings{});
    EXPECT_TRUE(take_events().empty());
}

TEST_F(SchedulerSettingsCommands, AFailedWriteKeepsTheChangeInMemoryAndAnnouncesNothing)
{
    break_data_root();
    const auto error = error_of("hb_set_settings", Json::parse(R"({"settings":{"defaultPriority":12}})"));
    EXPECT_TRUE(error.starts_with("err:save_settings|")) << error;
    EXPECT_GT(error.size(), std::string_view("err:save_settings|").size());
    EXPECT_EQ(heartbeat_settings().defaultPriority, 12);

    const auto zone = error_of("hb_set_timezone", Json::parse(R"({"offsetMin":120})"));
    EXPECT_TRUE(zone.starts_with("err:save_settings|")) << zone;
    EXPECT_EQ(heartbeat_settings().tzOffsetMin, 120);

    // The orchestrator setters answer the write error's own text.
    const auto paused = error_of("orch_set_engine_paused", Json::parse(R"({"on":true})"));
    EXPECT_FALSE(paused.empty());
    EXPECT_FALSE(paused.starts_with("err:")) << paused;
    EXPECT_TRUE(state.settings.copy().mc.engine_paused);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(SchedulerSettingsCommands, TimezoneReArmsOnlyOnAChange)
{
    const tbk::testing::ScopedVariable no_override("TBK_TZ_OFFSET_MIN", std::nullopt);
    add_schedule("hb1");
    const auto rearmed = [this] {
        const auto decision = state.schedules->copy()[0].last_decision;
        state.schedules->with([](auto& list) { list[0].last_decision = "running"; });
        return decision == "idle";
    };
    struct Step {
        const char* args;
        bool changes;
    };
    const std::vector<Step> steps{
        {R"({"offsetMin":60,"name":"Europe/Paris"})", true},
        {R"({"offsetMin":60,"name":"Europe/Paris"})", false},
        {R"({"offsetMin":60,"name":"Europe/Berlin"})", true},
        {R"({"offsetMin":60,"name":null})", true},
        {R"({"offsetMin":60})", false},
        {R"({"offsetMin":-240})", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args);
        std::filesystem::remove(state.data_root / "settings.json");
        ASSERT_EQ(call("hb_set_timezone", Json::parse(step.args)).value(), Json(nullptr));
        EXPECT_EQ(rearmed(), step.changes);
        EXPECT_EQ(std::filesystem::exists(state.data_root / "settings.json"), step.changes);
        EXPECT_EQ(take_events(), step.changes ? std::vector<std::string>{"hb:changed"} : std::vector<std::string>{});
    }
    EXPECT_EQ(heartbeat_settings().tzOffsetMin, -240);
    EXPECT_EQ(heartbeat_settings().tzName, std::nullopt);

    // The next slot is placed in the new zone: 09:00 at UTC-4 is 13:00 UTC.
    const auto next = state.schedules->copy()[0].next_run_at;
    EXPECT_EQ(((next % heartbeat::day_ms) + heartbeat::day_ms) % heartbeat::day_ms, 13 * heartbeat::hour_ms);
    EXPECT_TRUE(error_of("hb_set_timezone", Json::parse(R"({"offsetMin":"60"})")).starts_with("invalid args `offsetMin`"));
}

TEST_F(SchedulerSettingsCommands, OrchestratorSettersSaveAndAnnounce)
{
    ASSERT_TRUE(call("orch_set_max_sessions", Json::parse(R"({"n":0})")));
    EXPECT_EQ(state.settings.copy().mc.max_sessions_global, 1u);
    EXPECT_EQ(settings_file()["mc"]["max_sessions_global"], 1);
    ASSERT_TRUE(call("orch_set_max_sessions", Json::parse(R"({"n":5})")));
    EXPECT_EQ(state.settings.copy().mc.max_sessions_global, 5u);
    ASSERT_TRUE(call("orch_set_engine_paused", Json::parse(R"({"on":true})")));
    EXPECT_EQ(settings_file()["mc"]["engine_paused"], true);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"orch:changed", "orch:changed", "orch:changed"}));

    EXPECT_TRUE(error_of("orch_set_max_sessions", Json::parse(R"({"n":-1})")).starts_with("invalid args `n`"));
    EXPECT_TRUE(error_of("orch_set_engine_paused", Json::parse(R"({"on":"yes"})")).starts_with("invalid args `on`"));
    EXPECT_EQ(state.settings.copy().mc.max_sessions_global, 5u);
}

TEST_F(SchedulerSettingsCommands, WorkerListKeepsStoredOrderAndFiltersByCampaign)
{
    for (const auto& [worker_id, campaign_id] : std::vector<std::pair<std::string, std::string>>{
             {"w1", "c1"}, {"w2", "c2"}, {"w3", "c1"}}) {
        spool::Worker worker;
        worker.id = worker_id;
        worker.campaign_id = campaign_id;
        worker.session_uuid = "u";
        state.spool->workers.with([&](auto& list) { list.push_back(worker); });
    }
    const auto ids = [this](const char* args) {
        std::vector<std::string> out;
        const auto listed = call("orch_list_workers", Json::parse(args)).value();
        for (const auto& worker : listed) out.push_back(worker["id"]);
        return out;
    };
    EXPECT_EQ(ids("{}"), (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_EQ(ids(R"({"campaignId":null})"), (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_EQ(ids(R"({"campaignId":"c1"})"), (std::vector<std::string>{"w1", "w3"}));
    EXPECT_EQ(ids(R"({"campaignId":"C1"})"), std::vector<std::string>{});
    EXPECT_EQ(call("orch_list_workers", Json::object()).value()[0]["state"], Json::parse(R"({"kind":"pending"})"));
}

// The task library.
class LibraryCommands : public SchedulerSettingsCommands {
protected:
    Json library_form() const
    {
        auto input = Json::parse(R"({"label":"Audit","provider":"codex","cadence":{"kind":"every","ms":300000}})");
        input["project"] = project.string();
        return input;
    }

    std::string save(const Json& args)
    {
        auto answer = call("hb_lib_save", args);
        EXPECT_TRUE(answer.has_value()) << answer.error().text;
        return answer ? answer->get<std::string>() : std::string();
    }

    std::filesystem::path library_file() const { return orchestrator() / "hb_library.json"; }

    hb_library::LibraryEntry entry(const std::string& id) const
    {
        for (const auto& item : state.library->copy())
            if (item.id == id) return item;
        ADD_FAILURE() << "no entry " << id;
        return {};
    }
};

TEST_F(LibraryCommands, SaveNeedsANameAndKeepsTheFormWithoutItsProject)
{
    EXPECT_EQ(error_of("hb_lib_save", Json{{"id", nullptr}, {"name", "   "}, {"note", nullptr}, {"input", library_form()},
                                           {"origin", nullptr}}),
              "err:empty_name");
    EXPECT_FALSE(std::filesystem::exists(library_file()));
    EXPECT_TRUE(error_of("hb_lib_save", Json{{"name", "x"}, {"input", Json::parse("[1]")}}).starts_with("invalid args `input`"));

    const auto before = now_ms();
    const auto id = save(Json{{"id", nullptr}, {"name", "  Nightly audit "}, {"note", nullptr}, {"input", library_form()},
                              {"origin", nullptr}});
    ASSERT_TRUE(id.starts_with("hbl")) << id;
    const auto saved = entry(id);
    EXPECT_EQ(saved.name, "Nightly audit");
    EXPECT_EQ(saved.note, "");
    EXPECT_EQ(saved.input.project, "");
    EXPECT_EQ(saved.input.label, "Audit");
    EXPECT_EQ(saved.origin, std::nullopt);
    EXPECT_GE(saved.created_at, before);
    EXPECT_EQ(saved.updated_at, saved.created_at);
    EXPECT_EQ(saved.last_used_at, 0);
    EXPECT_EQ(saved.uses, 0u);
    const auto file = Json::parse(settings_file_text(library_file()));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["input"]["project"], "");
    // None of the library commands announces anything.
    EXPECT_TRUE(take_events().empty());
}

TEST_F(LibraryCommands, SaveWithAKnownIdUpdatesInPlaceAndAnUnknownIdMakesANewEntry)
{
    const auto origin = Json::parse(R"({"kind":"official_catalog","agentSlug":"audit","releaseVersion":"1.0.0",
        "recipeDigest":"abc","skillName":"audit","official":true})");
    const auto id = save(Json{{"name", "First"}, {"note", "n"}, {"input", library_form()}, {"origin", origin}});
    state.library->with([](auto& list) {
        list[0].created_at = 10;
        list[0].uses = 3;
        list[0].last_used_at = 20;
    });
    auto changed_form = library_form();
    changed_form["label"] = "Changed";
    ASSERT_EQ(save(Json{{"id", id}, {"name", "Second"}, {"note", nullptr}, {"input", changed_form}, {"origin", nullptr}}), id);
    const auto updated = entry(id);
    EXPECT_EQ(updated.name, "Second");
    EXPECT_EQ(updated.note, "");
    EXPECT_EQ(updated.input.label, "Changed");
    ASSERT_TRUE(updated.origin.has_value());
    EXPECT_EQ(updated.origin->recipe_digest, "abc");
    EXPECT_EQ(updated.created_at, 10);
    EXPECT_EQ(updated.uses, 3u);
    EXPECT_EQ(updated.last_used_at, 20);
    EXPECT_GT(updated.updated_at, 20);

    const auto fresh = save(Json{{"id", "hbl-unknown"}, {"name", "Third"}, {"input", library_form()}});
    EXPECT_NE(fresh, "hbl-unknown");
    EXPECT_TRUE(fresh.starts_with("hbl"));
    EXPECT_EQ(state.library->copy().size(), 2u);
}

TEST_F(LibraryCommands, ListPutsTheMostRecentlyActiveFirstAndKeepsTiesInStoreOrder)
{
    const auto minute = 60'000;
    const auto now = now_ms();
    std::vector<hb_library::LibraryEntry> entries(4);
    const std::vector<std::tuple<const char*, std::int64_t, std::int64_t>> times{
        {"edited-an-hour-ago", now - 60 * minute, 0},
        {"used-a-minute-ago", now - 120 * minute, now - minute},
        {"tie-a", 5, 0},
        {"tie-b", 5, 0},
    };
    for (std::size_t index = 0; index < entries.size(); ++index) {
        entries[index].id = std::get<0>(times[index]);
        entries[index].name = entries[index].id;
        entries[index].created_at = 5;
        entries[index].updated_at = std::get<1>(times[index]);
        entries[index].last_used_at = std::get<2>(times[index]);
    }
    state.library->replace(entries);
    std::vector<std::string> order;
    const auto listed = call("hb_lib_list", Json::object()).value();
    for (const auto& item : listed) order.push_back(item["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"used-a-minute-ago", "edited-an-hour-ago", "tie-a", "tie-b"}));
}

TEST_F(LibraryCommands, UseCountsAndSaturatesAndAnUnknownIdStillRewritesTheFile)
{
    const auto id = save(Json{{"name", "N"}, {"input", library_form()}});
    std::filesystem::remove(library_file());
    ASSERT_EQ(call("hb_lib_use", Json{{"id", "hbl-unknown"}}).value(), Json(nullptr));
    EXPECT_TRUE(std::filesystem::exists(library_file()));

    const auto before = now_ms();
    ASSERT_TRUE(call("hb_lib_use", Json{{"id", id}}));
    EXPECT_EQ(entry(id).uses, 1u);
    EXPECT_GE(entry(id).last_used_at, before);
    state.library->with([](auto& list) { list[0].uses = 4'294'967'295u; });
    ASSERT_TRUE(call("hb_lib_use", Json{{"id", id}}));
    EXPECT_EQ(entry(id).uses, 4'294'967'295u);
    EXPECT_EQ(Json::parse(settings_file_text(library_file()))[0]["uses"], 4'294'967'295u);
}

TEST_F(LibraryCommands, RenameAndDeleteAnswerTheirErrorsWithoutSaving)
{
    const auto id = save(Json{{"name", "Old"}, {"input", library_form()}});
    std::filesystem::remove(library_file());
    // A blank name is refused before the id is looked at.
    EXPECT_EQ(error_of("hb_lib_rename", Json{{"id", "hbl-unknown"}, {"name", " "}}), "err:empty_name");
    EXPECT_EQ(error_of("hb_lib_rename", Json{{"id", "hbl-unknown"}, {"name", "New"}}), "err:unknown_entry");
    EXPECT_EQ(error_of("hb_lib_delete", Json{{"id", "hbl-unknown"}}), "err:unknown_entry");
    EXPECT_FALSE(std::filesystem::exists(library_file()));

    state.library->with([](auto& list) { list[0].updated_at = 1; });
    ASSERT_TRUE(call("hb_lib_rename", Json{{"id", id}, {"name", " New "}}));
    EXPECT_EQ(entry(id).name, "New");
    EXPECT_GT(entry(id).updated_at, 1);
    EXPECT_EQ(Json::parse(settings_file_text(library_file()))[0]["name"], "New");

    ASSERT_TRUE(call("hb_lib_delete", Json{{"id", id}}));
    EXPECT_TRUE(state.library->copy().empty());
    EXPECT_EQ(Json::parse(settings_file_text(library_file())), Json::array());
}

TEST_F(LibraryCommands, IdsAreRedrawnAfterARestartAndABadFileIsKeptAside)
{
    // The previous run left two entries whose ids this run's sequence gives again.
    const auto next = heartbeat::next_sequence_value() + 1;
    std::vector<hb_library::LibraryEntry> earlier(2);
    for (std::size_t index = 0; index < earlier.size(); ++index) {
        earlier[index].id = "hbl" + std::to_string(next + index);
        earlier[index].name = "earlier";
        earlier[index].input.label = "L";
        earlier[index].input.provider = "codex";
        earlier[index].input.cadence = heartbeat::Every{300'000};
    }
    Guarded<std::vector<hb_library::LibraryEntry>> writer(earlier);
    hb_library::save_library(writer, state.data_root);
    state.library->replace(hb_library::load_library(state.data_root));
    ASSERT_EQ(state.library->copy().size(), 2u);
    EXPECT_EQ(save(Json{{"name", "N"}, {"input", library_form()}}), "hbl" + std::to_string(next + 2));

    // One entry without its form makes the file unusable; the library starts empty but the file
    // is kept aside, so the next save cannot lose the other entries.
    auto text = settings_file_text(library_file());
    auto document = Json::parse(text);
    document[0].erase("input");
    std::ofstream(library_file(), std::ios::trunc) << document.dump(2);
    EXPECT_TRUE(hb_library::load_library(state.data_root).empty());
    std::vector<std::filesystem::path> aside;
    for (const auto& item : std::filesystem::directory_iterator(orchestrator()))
        if (item.path().filename() != "hb_library.json") aside.push_back(item.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Json::parse(settings_file_text(aside[0])), document);
}

} // namespace
