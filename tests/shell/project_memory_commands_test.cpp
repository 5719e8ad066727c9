// The project-memory commands through the dispatcher, as the page calls them: their argument
// errors (nothing runs, nothing is written), their answers and the texts of their operations.
#include "shell/commands.hpp"

#include "memory/project_memory.hpp"
#include "memory/project_store.hpp"
#include "memory/sqlite_test_support.hpp"
#include "memory/store.hpp"
#include "memory/transcripts.hpp"
#include "shell/agent_launch.hpp"
#include "shell/state.hpp"
#include "support/scoped_variable.hpp"
#include "support/waiting.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::commands;

namespace {

class ProjectMemoryCommandsTest : public ::testing::Test {
protected:
    ProjectMemoryCommandsTest()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root.path() / "data";
        state.project_registry.replace(project_memory::open_registry(state.data_root).value());
        register_commands(dispatcher);
        project_json = Json{{"path", project_folder.string()}, {"target", {{"kind", "local"}}}};
    }

    Result<Json> call(const std::string& name, const Json& args)
    {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
        return future.get();
    }

    /// A call as the page sends it, through the transport's reader (repeated keys included).
    Result<Json> call_text(const std::string& text)
    {
        auto page_call = TRY(read_page_call(text));
        return call(page_call.name, page_call.args);
    }

    std::int64_t registered()
    {
        return state.project_registry.with([](sqlite::Database& db) {
            return test_support::query_int(db.get(), "SELECT COUNT(*) FROM projects").value();
        });
    }

    Json fact_args(const std::string& content, const Json& extra = Json::object())
    {
        Json input = {{"project", project_json}, {"kind", "project"}, {"content", content}};
        for (const auto& [key, value] : extra.items()) input[key] = value;
        return Json{{"input", input}};
    }

    tbk::testing::TempFolder root;
    std::filesystem::path project_folder = root.path() / "proj";
    Json project_json;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    Dispatcher dispatcher;
};

/// A fake `claude` on the test PATH. Given the one-line instruction of a distillation, it reads
/// the prompt file it names, finds the facts file the prompt asks for and writes two facts into
/// it, then waits like an agent at its prompt; any other launch ends at once.
constexpr const char* fake_distilling_claude = R"SH(#!/bin/sh
for last in "$@"; do :; done
prompt=$(printf '%s' "$last" | sed -n 's/^Lis INTÉGRALEMENT le fichier \(.*\) puis exécute.*$/\1/p')
if [ -z "$prompt" ]; then exit 0; fi
out=$(sed -n 's/^Ta mission UNIQUE : écrire dans le fichier \(.*\) (UTF-8) une liste.*$/\1/p' "$prompt")
printf -- '- [user] Préfère les réponses en français\n* [project] Le build passe par ninja\nbavardage\n' > "$out.tmp"
mv "$out.tmp" "$out"
exec cat
)SH";

/// The commands with a home holding a Claude transcript of the project and the fake claude.
class DistillCommandsTest : public ProjectMemoryCommandsTest {
protected:
    DistillCommandsTest()
    {
        std::filesystem::create_directories(bin.path());
        std::ofstream(bin.path() / "claude") << fake_distilling_claude;
        std::filesystem::permissions(bin.path() / "claude", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(project_folder);
        state.memory_db.replace(memory::open(root.path() / "memory.db").value());
        state.settings.with([](settings::AppSettings& settings) {
            settings.routing.enabled = false;
            settings.memory.wireMcpEnabled = false;
        });
        tbk::testing::write_text(*memory::claude_project_dir(project_folder.string()) / "S-1.jsonl",
                                 R"({"type":"user","message":{"role":"user","content":"Passe le build sous ninja"}})" "\n");
    }

    ~DistillCommandsTest() override { state.terminals.kill_all(); }

    bool ready(const std::string& output) { return call("mem_distill_ready", Json{{"outputPath", output}}).value_or(Json(false)) == true; }

    tbk::testing::TempFolder home;
    tbk::testing::TempFolder bin;
    tbk::testing::ScopedVariable home_variable{"HOME", home.path().string()};
    tbk::testing::ScopedVariable no_login_shell{"SHELL", ""};
    tbk::testing::ScopedVariable path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

} // namespace

TEST_F(ProjectMemoryCommandsTest, ArgumentErrorsRunNothingAndWriteNothing)
{
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const Json project = project_json;
    const std::vector<Case> cases = {
        {"project_memory_status", Json::object(),
         "invalid args `project` for command `project_memory_status`: command project_memory_status missing required key project"},
        {"project_memory_ensure", Json{{"project", nullptr}},
         "invalid args `project` for command `project_memory_ensure`: invalid type: null, expected struct ProjectRef"},
        {"project_memory_search", Json{{"project", project}, {"query", "x"}, {"topK", -1}},
         "invalid args `topK` for command `project_memory_search`: invalid value: integer `-1`, expected u64"},
        {"project_memory_search", Json{{"project", project}},
         "invalid args `query` for command `project_memory_search`: command project_memory_search missing required key query"},
        {"project_memory_list_facts", Json{{"project", project}, {"limit", 2.5}},
         "invalid args `limit` for command `project_memory_list_facts`: invalid type: floating point `2.5`, expected u64"},
        {"project_memory_list_facts", Json{{"project", project}, {"status", 3}},
         "invalid args `status` for command `project_memory_list_facts`: invalid type: integer `3`, expected a string"},
        {"project_memory_create_fact", Json{{"input", {{"project", project}, {"content", "c"}}}},
         "invalid args `input` for command `project_memory_create_fact`: missing field `kind`"},
        {"project_memory_create_fact", Json{{"input", "fact"}},
         "invalid args `input` for command `project_memory_create_fact`: invalid type: string \"fact\", expected struct ProjectFactInput"},
        {"project_memory_create_fact", Json{{"input", {{"project", project}, {"kind", "k"}, {"content", "c"}, {"confidence", "high"}}}},
         "invalid args `input` for command `project_memory_create_fact`: invalid type: string \"high\", expected f64 at `confidence`"},
        // The array form: required values present, optional ones may be left off at the end.
        {"project_memory_create_fact", Json{{"input", Json::array({project, "k"})}},
         "invalid args `input` for command `project_memory_create_fact`: missing field `content`"},
        {"project_memory_create_fact",
         Json{{"input", Json::array({project, "k", "c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "extra"})}},
         "invalid args `input` for command `project_memory_create_fact`: invalid length 10, expected struct ProjectFactInput with 9 elements"},
        {"project_memory_create_link", Json{{"input", {{"project", project}, {"fromFactId", 1.5}, {"toFactId", 2}, {"relation", "references"}}}},
         "invalid args `input` for command `project_memory_create_link`: invalid type: floating point `1.5`, expected i64 at `fromFactId`"},
        {"project_memory_create_link", Json{{"input", 7}},
         "invalid args `input` for command `project_memory_create_link`: invalid type: integer `7`, expected struct ProjectLinkInput"},
        {"project_memory_set_fact_status", Json{{"input", {{"project", project}, {"status", "approved"}}}},
         "invalid args `input` for command `project_memory_set_fact_status`: missing field `id`"},
        {"project_memory_set_fact_status", Json{{"input", true}},
         "invalid args `input` for command `project_memory_set_fact_status`: invalid type: boolean `true`, expected struct ProjectFactStatusInput"},
        {"project_memory_set_link_status", Json{{"input", Json::array()}},
         "invalid args `input` for command `project_memory_set_link_status`: missing field `project`"},
        {"project_memory_set_link_status", Json{{"input", "x"}},
         "invalid args `input` for command `project_memory_set_link_status`: invalid type: string \"x\", expected struct ProjectLinkStatusInput"},
        {"project_memory_list_links", Json{{"project", {{"path", 5}}}},
         "invalid args `project` for command `project_memory_list_links`: invalid type: integer `5`, expected a string at `path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().text, c.error);
    }
    // A key given twice is refused as the page's call is read.
    const auto repeated = call_text(
        R"({"cmd":"project_memory_create_fact","args":{"input":{"project":{"path":"/p"},"kind":"a","kind":"b","content":"c"}}})");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().text, "invalid args `input` for command `project_memory_create_fact`: duplicate field `kind`");
    EXPECT_EQ(registered(), 0);
    EXPECT_FALSE(std::filesystem::exists(state.data_root / "project-memory"));
}

TEST_F(ProjectMemoryCommandsTest, EnsureRegistersOnceAndListsProjects)
{
    EXPECT_EQ(call("project_memory_list_projects", Json::object()).value(), Json::array());
    const auto first = call("project_memory_ensure", Json{{"project", project_json}});
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ((*first)["createdAt"], (*first)["lastOpenedAt"]);
    EXPECT_EQ((*first)["path"], project_folder.string());
    const auto key = (*first)["storeKey"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(project_memory::store_db_path(state.data_root, key)));
    const auto again = call("project_memory_ensure", Json{{"project", project_json}}).value();
    EXPECT_EQ(again["id"], (*first)["id"]);
    EXPECT_EQ(again["storeKey"], key);
    const auto listed = call("project_memory_list_projects", Json::object()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], (*first)["id"]);

    for (const std::string path : {"", "  \t"}) {
        const auto blank = call("project_memory_status", Json{{"project", {{"path", path}}}});
        ASSERT_FALSE(blank.has_value());
        EXPECT_EQ(blank.error().text, "chemin de projet vide");
    }
}

TEST_F(ProjectMemoryCommandsTest, FactsAndLinksGoThroughReviewAndSearch)
{
    const auto pending = call("project_memory_create_fact", fact_args("  Le backend est en C++23  ", {{"confidence", nullptr}}));
    ASSERT_TRUE(pending.has_value()) << pending.error().text;
    ASSERT_TRUE(pending->is_number_integer());
    // The array form with the optional values left off.
    const auto second = call("project_memory_create_fact",
                             Json{{"input", Json::array({project_json, "convention", "Les tests tournent sous ctest", "approved"})}});
    ASSERT_TRUE(second.has_value()) << second.error().text;

    auto facts = call("project_memory_list_facts", Json{{"project", project_json}, {"status", nullptr}}).value();
    ASSERT_EQ(facts.size(), 2u);
    const auto first_fact = facts[1];
    EXPECT_EQ(first_fact["content"], "Le backend est en C++23");
    EXPECT_EQ(first_fact["status"], "pending");
    EXPECT_EQ(first_fact["confidence"], nullptr);
    EXPECT_EQ(call("project_memory_list_facts", Json{{"project", project_json}, {"status", "Approved"}}).error().text,
              "statut de fait invalide: Approved");

    EXPECT_EQ(call("project_memory_search", Json{{"project", project_json}, {"query", "backend"}}).value(), Json::array());
    EXPECT_EQ(call("project_memory_set_fact_status", Json{{"input", {{"project", project_json}, {"id", *pending}, {"status", "approved"}}}}).value(),
              true);
    EXPECT_EQ(call("project_memory_set_fact_status", Json{{"input", {{"project", project_json}, {"id", 9999}, {"status", "approved"}}}}).value(),
              false);
    const auto found = call("project_memory_search", Json{{"project", project_json}, {"query", "backend \"C\""}, {"topK", nullptr}}).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], *pending);
    EXPECT_EQ(call("project_memory_search", Json{{"project", project_json}, {"query", " "}, {"topK", 0}}).value().size(), 1u);

    const auto refs = call("project_memory_create_link", Json{{"input", {{"project", project_json}, {"fromFactId", *pending},
                                                                         {"toFactId", *second}, {"relation", "refs"}}}});
    EXPECT_EQ(refs.error().text, "relation invalide: refs");
    const auto link = call("project_memory_create_link", Json{{"input", Json::array({project_json, *pending, *second, "references"})}});
    ASSERT_TRUE(link.has_value()) << link.error().text;
    EXPECT_EQ(call("project_memory_create_link", Json{{"input", Json::array({project_json, *pending, 4242, "references"})}}).error().text,
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(call("project_memory_set_link_status", Json{{"input", Json::array({project_json, *link, "rejected"})}}).value(), true);
    const auto links = call("project_memory_list_links", Json{{"project", project_json}, {"status", "rejected"}}).value();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["relation"], "references");

    const auto status = call("project_memory_status", Json{{"project", project_json}}).value();
    EXPECT_EQ(status["facts"], 2);
    EXPECT_EQ(status["approved"], 2);
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["links"], 1);
    EXPECT_EQ(status["chunks"], 0);
    EXPECT_EQ(status["databasePath"],
              project_memory::store_db_path(state.data_root, status["project"]["storeKey"].get<std::string>()).string());
}

TEST_F(ProjectMemoryCommandsTest, IngestAndAnalysisAnswerWithTheirReports)
{
    tbk::testing::write_text(project_folder / "README.md", "# Tallow\n");
    tbk::testing::write_text(project_folder / "src" / "main.rs", "fn main() {}\n");
    tbk::testing::write_text(project_folder / "docs" / "guide.md", "guide\n");

    struct Case {
        Json input;
        Json report;
    };
    const std::vector<Case> cases = {
        {Json{{"project", project_json}}, {{"filesFound", 3}, {"filesIngested", 3}, {"chunks", 3}, {"skippedUnchanged", 0}}},
        {Json{{"project", project_json}, {"mode", nullptr}, {"paths", nullptr}},
         {{"filesFound", 3}, {"filesIngested", 0}, {"chunks", 0}, {"skippedUnchanged", 3}}},
        {Json::array({project_json, "full", Json::array({"docs"})}),
         {{"filesFound", 1}, {"filesIngested", 1}, {"chunks", 1}, {"skippedUnchanged", 0}}},
        {Json::array({project_json, "changed", Json::array()}), {{"filesFound", 0}, {"filesIngested", 0}, {"chunks", 0}, {"skippedUnchanged", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        const auto report = call("project_memory_ingest", Json{{"input", c.input}});
        ASSERT_TRUE(report.has_value()) << report.error().text;
        EXPECT_EQ(*report, c.report);
    }
    EXPECT_EQ(call("project_memory_ingest", Json{{"input", {{"project", project_json}, {"mode", "Full"}}}}).error().text,
              "mode d'ingestion invalide");
    EXPECT_EQ(call("project_memory_ingest", Json{{"input", {{"project", project_json}, {"paths", "docs"}}}}).error().text,
              "invalid args `input` for command `project_memory_ingest`: invalid type: string \"docs\", expected a sequence at `paths`");
    EXPECT_EQ(call("project_memory_ingest", Json{{"input", 1}}).error().text,
              "invalid args `input` for command `project_memory_ingest`: invalid type: integer `1`, expected struct ProjectIngestInput");

    const auto analysis = call("project_memory_analyze", Json{{"project", project_json}});
    ASSERT_TRUE(analysis.has_value()) << analysis.error().text;
    // The heading, the Rust language and the root folders.
    EXPECT_EQ(*analysis, (Json{{"filesScanned", 3}, {"candidatesCreated", 3}, {"alreadyKnown", 0}, {"evidenceCreated", 3}}));
    EXPECT_EQ(call("project_memory_analyze", Json{{"project", project_json}}).value(),
              (Json{{"filesScanned", 3}, {"candidatesCreated", 0}, {"alreadyKnown", 3}, {"evidenceCreated", 0}}));
    const auto status = call("project_memory_status", Json{{"project", project_json}}).value();
    EXPECT_EQ(status["pending"], 3);
    EXPECT_EQ(status["chunks"], 3);
}

TEST_F(DistillCommandsTest, ASessionIsDistilledIntoPendingMemoriesAndFactsOnce)
{
    const auto started = call("mem_distill_session", Json{{"sessionId", "S-1"}, {"project", project_folder.string()}, {"provider", "claude"}});
    ASSERT_TRUE(started.has_value()) << started.error().text;
    const auto output = (*started)["outputPath"].get<std::string>();
    EXPECT_EQ(output, (project_folder / ".lorecask" / "S-1.facts.md").string());
    EXPECT_EQ((*started)["inputSegments"], 1);
    const auto distill_id = (*started)["distillSessionId"].get<std::string>();
    EXPECT_TRUE(state.terminals.has_session(distill_id));
    ASSERT_TRUE(tbk::testing::eventually([&] { return ready(output); }));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(call("mem_distill_collect", Json{{"outputPath", output}, {"project", project_folder.string()}, {"sessionId", "S-1"}}).value(), 2);
        EXPECT_EQ(call("project_memory_collect_distill",
                       Json{{"input", Json::array({project_json, output, "S-1", "claude"})}}).value(),
                  round == 0 ? 2 : 0);
    }
    auto store = memory::lock_store(state.memory_db).value();
    EXPECT_EQ(test_support::query_column(store.db(), "SELECT kind || ':' || content || ':' || status FROM memories ORDER BY id").value(),
              (std::vector<std::string>{"user:Préfère les réponses en français:pending", "project:Le build passe par ninja:pending"}));
    const auto facts = call("project_memory_list_facts", Json{{"project", project_json}, {"status", "pending"}}).value();
    ASSERT_EQ(facts.size(), 2u);
    for (const auto& fact : facts) {
        EXPECT_EQ(fact["sourceAgent"], "claude");
        EXPECT_EQ(fact["sourceSessionId"], "S-1");
        EXPECT_EQ(fact["sourceRef"], output);
    }
}

TEST_F(DistillCommandsTest, PathsAndSessionIdsFromThePageAreRefusedBeforeTheDiskIsTouched)
{
    for (const std::string id : {"../../x", "a/b", "..", ""}) {
        const auto refused = call("mem_distill_session", Json{{"sessionId", id}, {"project", project_folder.string()}, {"provider", "claude"}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "identifiant de session invalide : " + id);
    }
    EXPECT_FALSE(std::filesystem::exists(project_folder / ".lorecask"));

    tbk::testing::write_text(root.path() / "secret.md", "- [user] volé\n");
    const auto outside = (root.path() / "secret.md").string();
    const auto sneaky = (project_folder / ".lorecask" / ".." / ".." / "secret.md").string();
    for (const auto& output : {outside, sneaky}) {
        SCOPED_TRACE(output);
        const std::string refusal = "chemin de sortie refusé (hors du dossier .lorecask du projet) : " + output;
        EXPECT_EQ(call("mem_distill_ready", Json{{"outputPath", output}}).error().text, refusal);
        EXPECT_EQ(call("mem_distill_collect", Json{{"outputPath", output}, {"project", project_folder.string()}, {"sessionId", "S"}}).error().text,
                  refusal);
        EXPECT_EQ(call("project_memory_collect_distill", Json{{"input", {{"project", project_json}, {"outputPath", output}}}}).error().text,
                  refusal);
    }
    EXPECT_EQ(call("project_memory_collect_distill", Json{{"input", Json::array({project_json, outside})}}).error().text,
              "invalid args `input` for command `project_memory_collect_distill`: invalid length 2, expected struct "
              "ProjectDistillCollectInput with 4 elements");
    EXPECT_EQ(call("project_memory_collect_distill", Json{{"input", {{"project", project_json}}}}).error().text,
              "invalid args `input` for command `project_memory_collect_distill`: missing field `outputPath`");
    EXPECT_EQ(call("mem_distill_ready", Json{{"outputPath", (project_folder / ".lorecask" / "none.facts.md").string()}}).value(), false);
    auto store = memory::lock_store(state.memory_db).value();
    EXPECT_EQ(test_support::query_int(store.db(), "SELECT COUNT(*) FROM memories").value(), 0);
}

TEST_F(DistillCommandsTest, AClaudeSessionThatEndsIsDistilledWhenTheSettingIsOn)
{
    tbk::testing::write_text(*memory::claude_project_dir(project_folder.string()) / "S-off.jsonl",
                             R"({"type":"user","message":{"role":"user","content":"Rien"}})" "\n");
    const auto run_session = [&](const std::string& id, const std::string& uuid, bool enabled) {
        state.settings.with([&](settings::AppSettings& settings) { settings.memory.autoDistillOnClose = enabled; });
        pty::AgentLaunch launch;
        launch.id = id;
        launch.project = project_folder.string();
        launch.provider = "claude";
        launch.session_uuid = uuid;
        ASSERT_TRUE(pty::spawn_agent_session(state, launch).has_value());
        // The fake ends at once without a distillation instruction; its screen goes with it.
        ASSERT_TRUE(tbk::testing::eventually([&] { return !state.terminals.screens().session_labels(id).has_value(); }));
    };
    run_session("agent-off", "S-off", false);
    run_session("agent-on", "S-1", true);
    const auto output = project_folder / ".lorecask" / "S-1.facts.md";
    ASSERT_TRUE(tbk::testing::eventually([&] { return std::filesystem::exists(output); }));
    EXPECT_NE(tbk::testing::read_text(output).find("- [user] Préfère les réponses en français"), std::string::npos);
    // The capture follows the session's end on the same thread: the first session's would be
    // there by now.
    EXPECT_FALSE(std::filesystem::exists(project_folder / ".lorecask" / "S-off.input.md"));
}
