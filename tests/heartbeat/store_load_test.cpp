// Loading and saving the four heartbeat files: full case files survive a load and a save byte for
// byte, and a file that cannot be used in full loads empty, stays as it was and is copied aside.
#include "heartbeat/hb_library.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/store_files.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tbk;
using namespace tbk::store_files;
namespace fs = std::filesystem;

namespace {

/// One of the heartbeat files and how the program reads and writes it.
struct StoreFile {
    std::string_view file_name;
    /// How many records a load gives.
    std::function<std::size_t(const fs::path& root)> load_count;
    /// A load followed by a save of what was loaded.
    std::function<void(const fs::path& root)> load_and_save;
};

const StoreFile campaigns_file{
    "campaigns.json",
    [](const fs::path& root) { return spool::load_spool(root)->campaigns.copy().size(); },
    [](const fs::path& root) { spool::save_spool(*spool::load_spool(root), root); },
};

const StoreFile workers_file{
    "workers.json",
    [](const fs::path& root) { return spool::load_spool(root)->workers.copy().size(); },
    [](const fs::path& root) { spool::save_spool(*spool::load_spool(root), root); },
};

const StoreFile schedules_file{
    "schedules.json",
    [](const fs::path& root) { return heartbeat::load_schedules(root).size(); },
    [](const fs::path& root) {
        Guarded<std::vector<heartbeat::Schedule>> store(heartbeat::load_schedules(root));
        heartbeat::save_schedules(store, root);
    },
};

const StoreFile library_file{
    "hb_library.json",
    [](const fs::path& root) { return hb_library::load_library(root).size(); },
    [](const fs::path& root) {
        Guarded<std::vector<hb_library::LibraryEntry>> store(hb_library::load_library(root));
        hb_library::save_library(store, root);
    },
};

/// "created_at" becomes "CreatedAt": test names take letters and digits only.
std::string pascal_case(std::string_view key)
{
    std::string name;
    bool upper = true;
    for (const char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

fs::path file_in(const fs::path& root, const StoreFile& store)
{
    return hb_library::orchestrator_dir(root) / store.file_name;
}

// ---------------------------------------------------------------------------------------------
// Full files survive a load and a save.

class StoreRoundTrip : public ::testing::TestWithParam<const StoreFile*> {};

TEST_P(StoreRoundTrip, SavesWhatItLoadedByteForByte)
{
    const auto& store = *GetParam();
    TempRoot root;
    const auto original = case_file("heartbeat", store.file_name);
    const auto expected_count = Json::parse(original).size();
    ASSERT_GT(expected_count, 1u);
    write_text(file_in(root.path(), store), original);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.load_count(root.path()), expected_count);
    store.load_and_save(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(read_text(file_in(root.path(), store)), original);
    EXPECT_TRUE(invalid_copies(file_in(root.path(), store)).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, StoreRoundTrip,
                         ::testing::Values(&campaigns_file, &workers_file, &schedules_file, &library_file),
                         [](const auto& info) {
                             return pascal_case(fs::path(info.param->file_name).stem().string());
                         });

TEST(StoreSave, WritesEmptyListsAsEmptyArrays)
{
    TempRoot root;
    spool::Spool spool;
    spool::save_spool(spool, root.path());
    Guarded<std::vector<heartbeat::Schedule>> schedules;
    heartbeat::save_schedules(schedules, root.path());
    Guarded<std::vector<hb_library::LibraryEntry>> library;
    hb_library::save_library(library, root.path());

    for (const auto* store : {&campaigns_file, &workers_file, &schedules_file, &library_file}) {
        SCOPED_TRACE(store->file_name);
        EXPECT_EQ(read_text(file_in(root.path(), *store)), "[]");
    }
    // Nothing but the four files: no temporary file is left behind.
    EXPECT_EQ(entry_names(hb_library::orchestrator_dir(root.path())),
              (std::vector<std::string>{"campaigns.json", "hb_library.json", "schedules.json", "workers.json"}));
}

TEST(StoreSave, WritesWorkersEvenWhenCampaignsCannotBeWritten)
{
    TempRoot root;
    // A folder in the way of campaigns.json makes its write fail.
    fs::create_directories(file_in(root.path(), campaigns_file) / "blocker");
    spool::Spool spool;
    spool::Worker worker;
    worker.id = "w1";
    worker.campaign_id = "hbc1";
    worker.session_uuid = "uuid";
    spool.workers.replace({worker});

    spool::save_spool(spool, root.path());

    EXPECT_TRUE(fs::is_directory(file_in(root.path(), campaigns_file)));
    EXPECT_EQ(Json::parse(read_text(file_in(root.path(), workers_file))), Json::array({spool::encode(worker)}));
}

TEST(StoreLoad, MissingFilesLoadEmptyWithoutMessage)
{
    TempRoot root;
    ::testing::internal::CaptureStderr();
    for (const auto* store : {&campaigns_file, &workers_file, &schedules_file, &library_file}) {
        SCOPED_TRACE(store->file_name);
        EXPECT_EQ(store->load_count(root.path()), 0u);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(entry_names(root.path()).empty());
}

TEST(StoreLoad, EachSpoolFileLoadsOnItsOwn)
{
    const auto campaigns = case_file("heartbeat", "campaigns.json");
    const auto workers = case_file("heartbeat", "workers.json");
    struct Case {
        std::string_view name;
        std::string campaigns_text;
        std::string workers_text;
        std::size_t campaign_count;
        std::size_t worker_count;
    };
    const std::vector<Case> cases{
        {"BrokenCampaigns", "[{}]", workers, 0, Json::parse(workers).size()},
        {"BrokenWorkers", campaigns, "[{}]", Json::parse(campaigns).size(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        write_text(file_in(root.path(), campaigns_file), c.campaigns_text);
        write_text(file_in(root.path(), workers_file), c.workers_text);
        ::testing::internal::CaptureStderr();
        const auto spool = spool::load_spool(root.path());
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(spool->campaigns.copy().size(), c.campaign_count);
        EXPECT_EQ(spool->workers.copy().size(), c.worker_count);
    }
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be used in full.

Json store_json(std::string_view text)
{
    return Json::parse(text);
}

Json without_key(Json record, std::string_view key)
{
    record.erase(std::string(key));
    return record;
}

Json with_key(Json record, std::string_view key, Json value)
{
    record[std::string(key)] = std::move(value);
    return record;
}

std::string store_file_of(const Json& record)
{
    return Json::array({record}).dump();
}

const Json campaign = store_json(R"({"id":"hbc1","label":"L","project":"/p","provider":"claude","prompt_template":"t",
    "source":{"kind":"file","path":"units.txt"},"output":{"dir":"out","name_template":"{unit}.md"},
    "status":"running","created_at":1})");
const Json worker = store_json(R"({"id":"w1","campaign_id":"hbc1","session_uuid":"u","state":{"kind":"pending"}})");
const Json schedule_record = store_json(R"({"id":"hb1","label":"L","project":"/p","provider":"claude",
    "cadence":{"kind":"every","ms":3600000},"prompt_template":"","output_dir":".tbk/heartbeat","status":"active"})");
const Json schedule_input =
    store_json(R"({"label":"L","project":"","provider":"claude","cadence":{"kind":"every","ms":3600000}})");
const Json library_entry = store_json(R"({"id":"hbl1","name":"N","input":)" + schedule_input.dump() + "}");

struct StoreInvalidCase {
    std::string name; // letters and digits: part of the test name
    const StoreFile* store;
    std::string text;
};

/// One case per required key: the record without it.
void add_missing_keys(std::vector<StoreInvalidCase>& cases, std::string_view prefix, const StoreFile* store,
                      const Json& record, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        cases.push_back({fmt::format("{}Missing{}", prefix, pascal_case(key)), store, store_file_of(without_key(record, key))});
}

std::vector<StoreInvalidCase> invalid_cases()
{
    std::vector<StoreInvalidCase> cases{
        // Not one JSON array of records.
        {"CampaignsNotArray", &campaigns_file, campaign.dump()},
        {"CampaignsTrailingText", &campaigns_file, "[] x"},
        {"CampaignsTwoArrays", &campaigns_file, "[][]"},
        {"CampaignsByteOrderMark", &campaigns_file, "\xEF\xBB\xBF[]"},
        {"CampaignsNotUtf8", &campaigns_file, "[\"\xFF\"]"},
        {"CampaignsNotJson", &campaigns_file, "[{"},
        {"CampaignsDuplicateKey", &campaigns_file, "[{\"label\":\"again\"," + campaign.dump().substr(1) + "]"},
        {"CampaignsOneBadRecordAmongGood", &campaigns_file,
         Json::array({campaign, without_key(campaign, "status"), campaign}).dump()},
        // Wrong values.
        {"CampaignPriorityAboveU8", &campaigns_file, store_file_of(with_key(campaign, "priority", 256))},
        {"CampaignPriorityFraction", &campaigns_file, store_file_of(with_key(campaign, "priority", 80.5))},
        {"CampaignCreatedAtExponent", &campaigns_file, store_file_of(with_key(campaign, "created_at", store_json("1e3")))},
        {"CampaignPriorityNull", &campaigns_file, store_file_of(with_key(campaign, "priority", nullptr))},
        {"CampaignFailedUnitsNull", &campaigns_file, store_file_of(with_key(campaign, "failed_units", nullptr))},
        {"CampaignTargetNull", &campaigns_file, store_file_of(with_key(campaign, "target", nullptr))},
        {"CampaignTargetUnknownKind", &campaigns_file, store_file_of(with_key(campaign, "target", store_json(R"({"kind":"ssh"})")))},
        {"CampaignTargetWslWithoutDistro", &campaigns_file,
         store_file_of(with_key(campaign, "target", store_json(R"({"kind":"wsl"})")))},
        {"CampaignTargetMissingKind", &campaigns_file, store_file_of(with_key(campaign, "target", store_json(R"({"distro":"U"})")))},
        {"CampaignStatusUnknown", &campaigns_file, store_file_of(with_key(campaign, "status", "stopped"))},
        {"CampaignStatusWrongCase", &campaigns_file, store_file_of(with_key(campaign, "status", "Running"))},
        {"CampaignSourceBareString", &campaigns_file, store_file_of(with_key(campaign, "source", "file"))},
        {"CampaignSourceUnknownKind", &campaigns_file,
         store_file_of(with_key(campaign, "source", store_json(R"({"kind":"url","path":"x"})")))},
        {"CampaignSourceArrayWithExtraValue", &campaigns_file,
         store_file_of(with_key(campaign, "source", store_json(R"(["brief","B.md","C.md"])")))},
        {"CampaignRangeWithoutPad", &campaigns_file,
         store_file_of(with_key(campaign, "source", store_json(R"({"kind":"range","start":1,"end":2})")))},
        {"CampaignOutputTmpSuffixNull", &campaigns_file,
         store_file_of(with_key(campaign, "output", store_json(R"({"dir":"o","name_template":"n","tmp_suffix":null})")))},
        {"CampaignFailureKindUnknown", &campaigns_file,
         store_file_of(with_key(campaign, "failures", store_json(R"([{"unit":"u","reason":"r","kind":"crashed"}])")))},
        {"CampaignFailureWithoutReason", &campaigns_file,
         store_file_of(with_key(campaign, "failures", store_json(R"([{"unit":"u"}])")))},
        {"CampaignArrayFormTooLong", &campaigns_file,
         R"([["c","L","/p","claude",{"kind":"local"},null,null,"t",{"kind":"file","path":"u"},)"
         R"({"dir":"o","name_template":"n"},80,3,1,"running",1,null,[],[],[],null,"extra"]])"},

        {"WorkersNotArray", &workers_file, "null"},
        {"WorkerStateBareString", &workers_file, store_file_of(with_key(worker, "state", "pending"))},
        {"WorkerStateUnknownKind", &workers_file, store_file_of(with_key(worker, "state", store_json(R"({"kind":"sleeping"})")))},
        {"WorkerStateArrayWithExtraValue", &workers_file, store_file_of(with_key(worker, "state", store_json(R"(["pending",5])")))},
        {"WorkerStateMissingKind", &workers_file, store_file_of(with_key(worker, "state", store_json(R"({"resume_at":5})")))},
        {"WorkerResumeAtText", &workers_file,
         store_file_of(with_key(worker, "state", store_json(R"({"kind":"parked","resume_at":"soon"})")))},
        {"WorkerAttemptsNegative", &workers_file, store_file_of(with_key(worker, "attempts", -1))},
        {"WorkerInjectedNull", &workers_file, store_file_of(with_key(worker, "injected", nullptr))},

        {"SchedulesNotArray", &schedules_file, "{}"},
        {"ScheduleStatusUnknown", &schedules_file, store_file_of(with_key(schedule_record, "status", "running"))},
        {"ScheduleCadenceUnknownKind", &schedules_file,
         store_file_of(with_key(schedule_record, "cadence", store_json(R"({"kind":"hourly"})")))},
        {"ScheduleCadenceMissingKind", &schedules_file, store_file_of(with_key(schedule_record, "cadence", store_json(R"({"ms":5})")))},
        {"ScheduleEveryWithoutMs", &schedules_file, store_file_of(with_key(schedule_record, "cadence", store_json(R"({"kind":"every"})")))},
        {"ScheduleWeeklyWithoutDays", &schedules_file,
         store_file_of(with_key(schedule_record, "cadence", store_json(R"({"kind":"weekly_at","times":[[9,0]]})")))},
        {"ScheduleTimeOneNumber", &schedules_file,
         store_file_of(with_key(schedule_record, "cadence", store_json(R"({"kind":"daily_at","times":[[9]]})")))},
        {"ScheduleTimeAboveU8", &schedules_file,
         store_file_of(with_key(schedule_record, "cadence", store_json(R"({"kind":"daily_at","times":[[256,0]]})")))},
        {"ScheduleActiveHoursThreeNumbers", &schedules_file, store_file_of(with_key(schedule_record, "active_hours", store_json("[1,2,3]")))},
        {"ScheduleActiveHoursText", &schedules_file, store_file_of(with_key(schedule_record, "active_hours", "9-17"))},
        {"SchedulePriorityNull", &schedules_file, store_file_of(with_key(schedule_record, "priority", nullptr))},
        {"ScheduleCatalogRefWithoutSkillName", &schedules_file,
         store_file_of(with_key(schedule_record, "catalog_ref",
                      store_json(R"({"agentSlug":"a","releaseVersion":"1","provider":"claude"})")))},
        {"ScheduleOverrideNotObject", &schedules_file,
         store_file_of(with_key(schedule_record, "provider_settings_override", store_json("[1]")))},
        {"ScheduleDuplicateKeyInCadence", &schedules_file,
         "[" + without_key(schedule_record, "cadence").dump().insert(1, R"("cadence":{"kind":"every","ms":1,"ms":2},)") + "]"},

        {"LibraryNotArray", &library_file, "\"entries\""},
        {"LibraryInputWithoutCadence", &library_file,
         store_file_of(with_key(library_entry, "input", without_key(schedule_input, "cadence")))},
        {"LibraryInputArrayTooShort", &library_file,
         store_file_of(with_key(library_entry, "input", store_json(R"(["L","","claude",{"kind":"local"},null,null,null])")))},
        {"LibraryInputArrayTooLong", &library_file,
         store_file_of(with_key(library_entry, "input",
                      store_json(R"(["L","","claude",{"kind":"local"},null,null,null,{"kind":"every","ms":1},)"
                            R"(null,"","",null,null,null,null,false,null,false,false,false,"extra"])")))},
        {"LibraryInputKeepAwakeNull", &library_file,
         store_file_of(with_key(library_entry, "input", with_key(schedule_input, "keepAwake", nullptr)))},
        {"LibraryInputCamelCaseOnly", &library_file,
         store_file_of(with_key(library_entry, "input", with_key(without_key(schedule_input, "label"), "Label", "L")))},
        {"LibraryOriginWithoutRecipeDigest", &library_file,
         store_file_of(with_key(library_entry, "origin",
                      store_json(R"({"kind":"k","agentSlug":"a","releaseVersion":"1","skillName":"s"})")))},
        {"LibraryUsesNegative", &library_file, store_file_of(with_key(library_entry, "uses", -1))},
        {"LibraryNoteNull", &library_file, store_file_of(with_key(library_entry, "note", nullptr))},
    };
    add_missing_keys(cases, "Campaign", &campaigns_file, campaign,
                     {"id", "label", "project", "provider", "prompt_template", "source", "output", "status",
                      "created_at"});
    add_missing_keys(cases, "Worker", &workers_file, worker, {"id", "campaign_id", "session_uuid", "state"});
    add_missing_keys(cases, "Schedule", &schedules_file, schedule_record,
                     {"id", "label", "project", "provider", "cadence", "prompt_template", "output_dir", "status"});
    add_missing_keys(cases, "Library", &library_file, library_entry, {"id", "name", "input"});
    return cases;
}

class StoreRefusesInvalidFile : public ::testing::TestWithParam<StoreInvalidCase> {};

TEST_P(StoreRefusesInvalidFile, LoadsEmptyAndKeepsTheFileAside)
{
    const auto& c = GetParam();
    TempRoot root;
    const auto file = file_in(root.path(), *c.store);
    write_text(file, c.text);

    ::testing::internal::CaptureStderr();
    const auto count = c.store->load_count(root.path());
    const auto message = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(count, 0u);
    EXPECT_EQ(read_text(file), c.text) << "the file itself stays as it was";
    const auto copies = invalid_copies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies.front()), c.text);
    EXPECT_TRUE(message.starts_with(fmt::format("[heartbeat] {} ", c.store->file_name))) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRefusesInvalidFile, ::testing::ValuesIn(invalid_cases()),
                         [](const auto& info) { return info.param.name; });

// The same minimal records are valid as they stand: the refusals above come from the one change
// each case makes.
TEST(StoreLoad, MinimalRecordsOfTheInvalidCasesLoad)
{
    const std::vector<std::pair<const StoreFile*, Json>> records{
        {&campaigns_file, campaign},
        {&workers_file, worker},
        {&schedules_file, schedule_record},
        {&library_file, library_entry},
    };
    for (const auto& [store, record] : records) {
        SCOPED_TRACE(store->file_name);
        TempRoot root;
        write_text(file_in(root.path(), *store), store_file_of(record));
        EXPECT_EQ(store->load_count(root.path()), 1u);
    }
}

} // namespace
