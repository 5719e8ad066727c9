// Turn campaigns: the assembled prompt in the three languages, the placeholder and append rules,
// the git guard, the skill prefix per provider, the note title, the id sequence and the command
// that hands the built-in checklist to the editor.
#include "heartbeat/turns.hpp"

#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>

using namespace tbk;
using namespace tbk::heartbeat;

namespace {

constexpr std::int64_t turn_time = 1'704'067'200'123;

Schedule make_schedule()
{
    Schedule schedule;
    schedule.id = "hb7";
    schedule.label = "Nightly";
    schedule.project = "/nonexistent/project";
    schedule.provider = "claude";
    schedule.cadence = Every{300'000};
    schedule.scratch = "  check the logs \n";
    schedule.output_dir = ".tbk/heartbeat";
    schedule.git_guard = false;
    return schedule;
}

// The checklists, written out on their own so that a changed byte in the program's copy shows.
const std::string english_checklist =
    "Checklist to evaluate:\ncheck the logs\n\nRules:\n"
    "- If NOTHING needs action: create the empty file {ack} and stop. Do not write a report.\n"
    "- Otherwise: do the work, then write your report to {report}.\n"
    "- Ask NO questions. If something is ambiguous, pick the least destructive option, record the assumption in "
    "{decisions}, and continue.\n";
const std::string french_checklist =
    "Checklist \xC3\xA0 \xC3\xA9valuer :\ncheck the logs\n\nR\xC3\xA8gles :\n"
    "- Si RIEN ne n\xC3\xA9\x63\x65ssite d'action : cr\xC3\xA9\x65 le fichier vide {ack} et arr\xC3\xAAte-toi. "
    "N'\xC3\xA9\x63ris pas de rapport.\n"
    "- Sinon : fais le travail, puis \xC3\xA9\x63ris ton compte rendu dans {report}.\n"
    "- Ne pose AUCUNE question. En cas d'ambigu\xC3\xAFt\xC3\xA9, choisis l'option la moins destructrice, consigne "
    "l'hypoth\xC3\xA8se dans {decisions}, et continue.\n";
const std::string spanish_checklist =
    "Lista de control a evaluar:\ncheck the logs\n\nReglas:\n"
    "- Si NADA requiere acci\xC3\xB3n: crea el archivo vac\xC3\xADo {ack} y detente. No escribas informe.\n"
    "- Si no: haz el trabajo y escribe tu informe en {report}.\n"
    "- No hagas NINGUNA pregunta. Ante una ambig\xC3\xBC\x65\x64\x61\x64, elige la opci\xC3\xB3n menos destructiva, "
    "anota la hip\xC3\xB3tesis en {decisions} y contin\xC3\xBA\x61.\n";

struct LanguageCase {
    std::string_view name;
    std::string_view locale;
    const std::string* checklist;
    std::size_t checklist_bytes;
    std::size_t delegation_bytes;
    std::size_t recall_bytes;
    std::size_t note_bytes;
    std::size_t guard_bytes;
    std::string_view guard_start;
    std::string_view note_excerpt;
};

class TurnPromptLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(TurnPromptLanguage, AssemblesTheChecklistAndEachAppendedLine)
{
    const auto& c = GetParam();
    auto schedule = make_schedule();
    const auto base = assemble_turn_prompt(schedule, turn_time, c.locale, false);
    EXPECT_EQ(base, *c.checklist);
    // {scratch} held 14 bytes once trimmed.
    EXPECT_EQ(checklist_template(c.locale).size(), c.checklist_bytes);
    EXPECT_EQ(base.size(), c.checklist_bytes - std::string_view("{scratch}").size() + 14);

    // Each flag appends exactly one line of the Part's length after what was there.
    const auto appended = [&](const Schedule& with) {
        const auto text = assemble_turn_prompt(with, turn_time, c.locale, false);
        EXPECT_TRUE(text.starts_with(base)) << text;
        return text.substr(base.size());
    };
    auto delegation = schedule;
    delegation.agent = "reviewer";
    // The placeholder is filled later, from the campaign's agent.
    EXPECT_EQ(appended(delegation).size(), c.delegation_bytes);
    EXPECT_NE(appended(delegation).find("{agent}"), std::string::npos);

    auto skill = schedule;
    skill.skill = "review";
    EXPECT_EQ(appended(skill), "\n\nUse the installed project skill {skill} for this work.");
    EXPECT_EQ(appended(skill).size(), 56u);

    auto recall = schedule;
    recall.recall_memory = true;
    EXPECT_EQ(appended(recall).size(), c.recall_bytes);
    EXPECT_TRUE(appended(recall).starts_with("- ")) << appended(recall);

    // The note line is counted with its placeholder; the title replaces it afterwards.
    auto note = schedule;
    note.obsidian_note = true;
    const auto note_line = appended(note);
    EXPECT_EQ(note_line.size(), c.note_bytes - std::string_view("{note}").size() + std::string_view("TBK Nightly").size());
    EXPECT_NE(note_line.find(c.note_excerpt), std::string::npos) << note_line;

    auto guard = schedule;
    guard.git_guard = true;
    EXPECT_EQ(appended(guard).size(), c.guard_bytes);
    EXPECT_TRUE(appended(guard).starts_with(c.guard_start)) << appended(guard);
    EXPECT_TRUE(appended(guard).ends_with("\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnPromptLanguage,
                         ::testing::ValuesIn(std::vector<LanguageCase>{
                             {"English", "en", &english_checklist, 325, 47, 123, 221, 84, "- NEVER run git push.",
                              "note \xE2\x80\x9CTBK Nightly\xE2\x80\x9D."},
                             {"French", "fr", &french_checklist, 362, 43, 165, 234, 101, "- Ne fais JAMAIS git push.",
                              "note \xC2\xAB TBK Nightly \xC2\xBB."},
                             {"Spanish", "es", &spanish_checklist, 329, 45, 157, 219, 94, "- NUNCA hagas git push.",
                              "nota \xC2\xABTBK Nightly\xC2\xBB."},
                             // Only the exact two-letter codes choose French or Spanish.
                             {"RegionalFrenchIsEnglish", "fr-FR", &english_checklist, 325, 47, 123, 221, 84,
                              "- NEVER run git push.", "\xE2\x80\x9CTBK Nightly\xE2\x80\x9D"},
                             {"UpperCaseIsEnglish", "FR", &english_checklist, 325, 47, 123, 221, 84,
                              "- NEVER run git push.", "\xE2\x80\x9CTBK Nightly\xE2\x80\x9D"},
                             {"EmptyIsEnglish", "", &english_checklist, 325, 47, 123, 221, 84, "- NEVER run git push.",
                              "\xE2\x80\x9CTBK Nightly\xE2\x80\x9D"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TurnPrompt, EveryLineInOrderWithTheSkillSentenceRunningIntoTheNextLine)
{
    auto schedule = make_schedule();
    schedule.agent = "reviewer";
    schedule.skill = "review";
    schedule.recall_memory = true;
    schedule.obsidian_note = true;
    schedule.git_guard = true;
    EXPECT_EQ(assemble_turn_prompt(schedule, turn_time, "en", false),
              english_checklist + "- Delegate this work to the {agent} sub-agent.\n"
                                  "\n\nUse the installed project skill {skill} for this work."
                                  "- Before acting, query the project memory for what previous turns already found "
                                  "or decided. Do not redo work already done.\n"
                                  "- Record this turn in the Obsidian vault, using the vault tools: APPEND a dated "
                                  "entry to the note \xE2\x80\x9CTBK Nightly\xE2\x80\x9D. Do not create a new note, "
                                  "do not replace its content. If the note does not exist, create it with that title.\n"
                                  "- NEVER run git push. Stay on the current branch: do not create or switch "
                                  "branches.\n");
}

struct BaseCase {
    std::string_view name;
    std::string prompt_template;
    std::string_view locale;
    std::string expected;
};

class TurnPromptBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(TurnPromptBase, ChoosesTheChecklistOrKeepsTheOwnTemplate)
{
    const auto& c = GetParam();
    auto schedule = make_schedule();
    schedule.prompt_template = c.prompt_template;
    EXPECT_EQ(assemble_turn_prompt(schedule, turn_time, c.locale, false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnPromptBase,
    ::testing::ValuesIn(std::vector<BaseCase>{
        {"BlankFollowsTheLocale", " \n\t \n", "es", spanish_checklist},
        // A stored built-in checklist of another language follows the application's language.
        {"FrenchChecklistUnderSpanish", "\n" + std::string(checklist_template("fr")) + "  ", "es", spanish_checklist},
        {"EnglishChecklistUnderFrench", std::string(checklist_template("en")), "fr", french_checklist},
        // An own template stays as stored, untrimmed, with every placeholder filled.
        {"OwnTemplateUntrimmed", "  Look at {scratch} for {unit}; note {note} {note}\n", "en",
         "  Look at check the logs for 1704067200123; note TBK Nightly TBK Nightly\n"},
        {"OtherPlaceholdersStay", "{ack}{report}{decisions}{output}{unit_path}{brief}", "en",
         "{ack}{report}{decisions}{output}{unit_path}{brief}"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct AppendCase {
    std::string_view name;
    std::string prompt_template;
    std::optional<std::string> agent;
    std::optional<std::string> skill;
    bool recall;
    bool note;
    std::string expected;
};

class TurnPromptAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(TurnPromptAppend, AppendsOnlyWhatTheTemplateDoesNotPlaceItself)
{
    const auto& c = GetParam();
    auto schedule = make_schedule();
    schedule.prompt_template = c.prompt_template;
    schedule.agent = c.agent;
    schedule.skill = c.skill;
    schedule.recall_memory = c.recall;
    schedule.obsidian_note = c.note;
    EXPECT_EQ(assemble_turn_prompt(schedule, turn_time, "en", false), c.expected);
}

const std::string recall_line = "- Before acting, query the project memory for what previous turns already found or "
                                "decided. Do not redo work already done.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnPromptAppend,
    ::testing::ValuesIn(std::vector<AppendCase>{
        {"AgentPlaceholderNoLine", "Ask {agent}.", "rev", std::nullopt, false, false, "Ask {agent}."},
        {"BlankAgentNoLine", "T", "   ", std::nullopt, false, false, "T"},
        // Lines are appended with no separator: the template's last line goes on.
        {"AgentLineJoinsLastLine", "T", "rev", std::nullopt, false, false,
         "T- Delegate this work to the {agent} sub-agent.\n"},
        {"SkillPlaceholderNoLine", "Use {skill}.", std::nullopt, "review", false, false, "Use {skill}."},
        {"BlankSkillNoLine", "T", std::nullopt, " \t", false, false, "T"},
        {"SkillThenRecallOnOneLine", "T", std::nullopt, "review", true, false,
         "T\n\nUse the installed project skill {skill} for this work." + recall_line},
        // Recall has no placeholder test.
        {"RecallAlwaysAppended", "{recall}", std::nullopt, std::nullopt, true, false, "{recall}" + recall_line},
        {"NotePlaceholderNoLine", "In {note}.", std::nullopt, std::nullopt, false, true, "In TBK Nightly."},
        // Each placeholder test is its own: "{skill}" keeps the delegation line out of nothing.
        {"SkillPlaceholderKeepsDelegation", "{skill}", "rev", "review", false, false,
         "{skill}- Delegate this work to the {agent} sub-agent.\n"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct GuardCase {
    std::string_view name;
    std::optional<bool> git_guard;
    bool git_folder;
    std::string prompt_template;
    bool guarded;
};

class TurnPromptGitGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(TurnPromptGitGuard, GuardsOnlyGitProjectsOrWhenAsked)
{
    const auto& c = GetParam();
    tbk::testing::TempFolder project;
    if (c.git_folder) std::filesystem::create_directory(project / ".git");
    auto schedule = make_schedule();
    schedule.project = project.path().string();
    schedule.git_guard = c.git_guard;
    schedule.prompt_template = c.prompt_template;
    const auto campaign = build_turn_campaign(schedule, turn_time, "en");
    EXPECT_EQ(campaign.prompt_template.find("- NEVER run git push.") != std::string::npos, c.guarded)
        << campaign.prompt_template;
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnPromptGitGuard,
                         ::testing::ValuesIn(std::vector<GuardCase>{
                             {"UnsetWithoutGit", std::nullopt, false, "", false},
                             {"UnsetWithGit", std::nullopt, true, "", true},
                             {"TrueWithoutGit", true, false, "", true},
                             {"FalseWithGit", false, true, "", false},
                             {"TemplateMentionsGitPush", true, false, "Never Git Push.", false},
                             {"TemplateShoutsGitPush", true, true, "GIT PUSH is banned", false},
                             {"TemplateMentionsGitOnly", true, false, "git pull only", true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TurnPrompt, AGitFileCountsAsARepository)
{
    tbk::testing::TempFolder project;
    EXPECT_FALSE(is_git_repo(project.path()));
    std::ofstream(project / ".git") << "gitdir: /elsewhere\n";
    EXPECT_TRUE(is_git_repo(project.path()));
    EXPECT_FALSE(is_git_repo(project / "gone"));
}

TEST(TurnNoteTitle, MakesTheLabelVaultSafe)
{
    struct Case {
        std::string label;
        std::string title;
    };
    for (const auto& c : std::vector<Case>{
             {"  Daily/Review?.  ", "TBK Daily-Review-"},
             {"...", "TBK hb7"},
             {"   ", "TBK hb7"},
             {"a\\b/c:d*e?f\"g<h>i|j#k^l[m]n", "TBK a-b-c-d-e-f-g-h-i-j-k-l-m-n"},
             {" . x . ", "TBK x"},
             {"R\xC3\xA9sum\xC3\xA9", "TBK R\xC3\xA9sum\xC3\xA9"},
         }) {
        SCOPED_TRACE(c.label);
        auto schedule = make_schedule();
        schedule.label = c.label;
        EXPECT_EQ(note_title(schedule), c.title);
    }
    // The replacement alone trims nothing.
    EXPECT_EQ(vault_safe_name(" a/b. "), " a-b. ");
}

TEST(TurnCampaign, CarriesTheScheduleAndTheOutputConvention)
{
    auto schedule = make_schedule();
    schedule.agent = "rev";
    schedule.priority = 55;
    const auto campaign = build_turn_campaign(schedule, turn_time, "en");
    EXPECT_TRUE(campaign.id.starts_with("hbc"));
    EXPECT_EQ(campaign.label, "Nightly");
    EXPECT_EQ(campaign.project, schedule.project);
    EXPECT_EQ(campaign.provider, "claude");
    EXPECT_EQ(campaign.agent, "rev");
    EXPECT_EQ(campaign.skill, std::nullopt);
    EXPECT_EQ(campaign.source, spool::UnitSource(spool::RangeSource{1'704'067'200'123, 1'704'067'200'123, 0}));
    EXPECT_EQ(campaign.output, (spool::OutputConvention{".tbk/heartbeat", "report/hb7-{unit}.md", ".part",
                                                        "ack_or_file", "ack/hb7-{unit}.ok", "decisions/hb7-{unit}.md"}));
    EXPECT_EQ(campaign.priority, 55);
    EXPECT_EQ(campaign.max_attempts, 1u);
    EXPECT_EQ(campaign.max_sessions, 1u);
    EXPECT_EQ(campaign.status, spool::CampaignStatus::Running);
    EXPECT_EQ(campaign.created_at, turn_time);
    EXPECT_EQ(campaign.total_hint, 1u);
    EXPECT_TRUE(campaign.failed_units.empty() && campaign.failures.empty() && campaign.abandoned.empty());
    EXPECT_EQ(campaign.schedule_id, "hb7");
}

TEST(TurnCampaign, SkillPrefixFollowsTheProvider)
{
    struct Case {
        std::string provider;
        std::string skill;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"claude", "review", "/review"},
                                           {"codex", "review", "$review"},
                                           {"cursor", "review", "review"},
                                           {"Claude", "review", "review"},
                                           {"claude", " review ", "/ review "}}) {
        SCOPED_TRACE(c.provider + c.skill);
        auto schedule = make_schedule();
        schedule.provider = c.provider;
        schedule.skill = c.skill;
        EXPECT_EQ(build_turn_campaign(schedule, turn_time, "en").skill, c.expected);
    }
}

TEST(TurnCampaign, TwoTurnsOfOneMillisecondGetTwoIdsAndOneUnitName)
{
    auto first = make_schedule();
    auto second = make_schedule();
    second.id = "hb8";
    const auto a = build_turn_campaign(first, turn_time, "en");
    const auto b = build_turn_campaign(second, turn_time, "en");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.source, b.source);
}

TEST(TurnCampaign, AnIdStillStoredIsDrawnAgain)
{
    const auto probe = build_turn_campaign(make_schedule(), turn_time, "en");
    const auto next = std::stoull(probe.id.substr(3)) + 1;
    // The next two values are taken by stored turns from an earlier run.
    const std::set<std::string> stored{"hbc" + std::to_string(next), "hbc" + std::to_string(next + 1)};
    const auto campaign = build_turn_campaign(make_schedule(), turn_time, "en",
                                              [&](std::string_view id) { return stored.contains(std::string(id)); });
    EXPECT_EQ(campaign.id, "hbc" + std::to_string(next + 2));
}

TEST(IdSequence, ConcurrentCallersNeverShareAValue)
{
    std::vector<std::future<std::vector<std::uint64_t>>> takers;
    for (int thread = 0; thread < 4; ++thread)
        takers.push_back(std::async(std::launch::async, [] {
            std::vector<std::uint64_t> values;
            for (int count = 0; count < 1000; ++count) values.push_back(next_sequence_value());
            return values;
        }));
    std::set<std::uint64_t> seen;
    for (auto& taker : takers)
        for (const auto value : taker.get()) EXPECT_TRUE(seen.insert(value).second) << value;
    EXPECT_EQ(seen.size(), 4000u);
}

TEST(FileInstruction, FramesThePathInTheLocaleLanguage)
{
    EXPECT_EQ(scheduler::file_instruction("en", "/d/p/w1.md"),
              "Read the ENTIRE file /d/p/w1.md then do exactly what it asks, without asking questions. This file is "
              "your only instruction.");
    EXPECT_EQ(scheduler::file_instruction("fr", "P"),
              "Lis INT\xC3\x89GRALEMENT le fichier P puis ex\xC3\xA9\x63ute exactement ce qu'il demande, sans poser de "
              "question. Ce fichier est ta seule consigne.");
    EXPECT_EQ(scheduler::file_instruction("es", "P"),
              "Lee \xC3\x8DNTEGRAMENTE el archivo P y luego ejecuta exactamente lo que pide, sin hacer preguntas. Este "
              "archivo es tu \xC3\xBAnica consigna.");
    EXPECT_EQ(scheduler::file_instruction("es-ES", "P"), scheduler::file_instruction("en", "P"));
}

TEST(BuiltinTemplate, RecognisesTheThreeChecklistsTrimmed)
{
    for (const auto locale : {"en", "fr", "es"}) {
        SCOPED_TRACE(locale);
        EXPECT_TRUE(is_builtin_template(checklist_template(locale)));
        EXPECT_TRUE(is_builtin_template("\n  " + std::string(checklist_template(locale)) + "\n\n"));
        EXPECT_FALSE(is_builtin_template(std::string(checklist_template(locale)) + "x"));
    }
    EXPECT_FALSE(is_builtin_template(""));
    EXPECT_FALSE(is_builtin_template(" \n "));
}

class DefaultTemplateCommand : public ::testing::Test {
protected:
    DefaultTemplateCommand() : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        commands::register_commands(dispatcher);
    }

    Result<Json> call(const char* args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke("hb_default_template", Json::parse(args),
                                      [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    commands::Dispatcher dispatcher;
};

TEST_F(DefaultTemplateCommand, AnswersTheChecklistOfTheLocale)
{
    EXPECT_EQ(call("{}").value(), Json(std::string(checklist_template("en"))));
    EXPECT_EQ(call(R"({"locale":null})").value(), Json(std::string(checklist_template("en"))));
    EXPECT_EQ(call(R"({"locale":"es"})").value(), Json(std::string(checklist_template("es"))));
    EXPECT_EQ(call(R"({"locale":"fr"})").value().get<std::string>().size(), 362u);
    EXPECT_EQ(call(R"({"locale":"de"})").value(), Json(std::string(checklist_template("en"))));
    EXPECT_FALSE(call(R"({"locale":5})").has_value());
}

} // namespace
