// The built memory server on pipes: how its command line and environment choose the database
// and the mode, the byte form of every reply of both protocols, the error texts and exit codes.
// The model hub is an address where nothing listens, so every search runs on full text alone.
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "mcp_server/mcp_protocol.hpp"
#include "memory/kb.hpp"
#include "memory/project_store.hpp"
#include "memory/store.hpp"
#include "memory/embedder_test_support.hpp"
#include "support/build_facts.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sodium.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace tbk;

namespace {

const std::string lorecask_store_key(64, 'a');

struct LorecaskRun {
    int exit_code = -1;
    std::string output;
    std::string errors;
};

/// Runs the built server in `folder` with `arguments`, `input` on its standard input, the model
/// hub unreachable and HOME and the caches inside `folder`. LORECASK_DB is as the caller left it.
LorecaskRun run_lorecask(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                         const std::string& input, const std::map<std::string, std::string>& more_environment = {})
{
    ProcessSpec spec;
    spec.argv = {tbk::testing::lorecask_mcp_path()};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.working_folder = folder;
    spec.standard_input = input;
    spec.time_limit = std::chrono::minutes(2);
    spec.environment_overrides = {{"HOME", (folder / "home").string()},
                                  {"XDG_CACHE_HOME", (folder / "cache").string()},
                                  {"TBK_MODEL_HUB", "http://127.0.0.1:1"}};
    for (const auto& [name, value] : more_environment) spec.environment_overrides[name] = value;
    const auto ran = run_process(spec);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text);
    if (!ran) return {};
    EXPECT_FALSE(ran->timed_out);
    return {ran->exit_code, ran->standard_output, ran->standard_error};
}

/// The reply text with every time stamp written as 0, for byte comparisons of stored records.
std::string lorecask_without_times(const std::string& text)
{
    static const std::regex stamp(R"re("(createdAt|updatedAt|deletedAt)":[0-9]+)re");
    return std::regex_replace(text, stamp, "\"$1\":0");
}

class LorecaskMcp : public ::testing::Test {
protected:
    tbk::testing::TempFolder folder;
    tbk::testing::ScopedVariable no_db_variable{"LORECASK_DB", std::nullopt};
};

} // namespace

TEST_F(LorecaskMcp, ArgumentsAndEnvironmentChooseTheDatabaseAndTheMode)
{
    const std::string store = fmt::format("root/project-memory/{}/memory.db", lorecask_store_key);
    const std::string memory_hello = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"lorecask","version":"0.2.0"}}})";
    const std::string project_hello = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tbk-project-memory","version":"1.0.0"}}})";
    const std::string line_hello = R"({"id":1,"result":{"serverInfo":{"name":"lorecask-mcp","version":"0.1.0-stub"}}})";
    struct ChoiceCase {
        std::vector<std::string> arguments;
        std::optional<std::string> variable; // LORECASK_DB
        std::string database;                // created by the server, relative to its folder
        std::string reply;
    };
    const std::vector<ChoiceCase> cases{
        {{"mcp", "--db", "a.db"}, std::nullopt, "a.db", memory_hello},
        {{"--db", "a.db", "mcp"}, std::nullopt, "a.db", memory_hello},
        {{"mcp", "--db"}, std::nullopt, "memory.db", memory_hello},
        {{"--db", "a.db"}, std::string("b.db"), "a.db", line_hello},
        {{}, std::string("b.db"), "b.db", line_hello},
        {{"--verbose"}, std::string("b\xff.db"), "memory.db", line_hello},
        {{"--db", "x.db", "--db", "y.db"}, std::nullopt, "x.db", line_hello},
        // The value of --db may look like an option, and is also read as a mode word.
        {{"--db", "--db", "mcp"}, std::nullopt, "--db", memory_hello},
        {{"--db", "mcp"}, std::nullopt, "mcp", memory_hello},
        {{"MCP", "Project-mcp"}, std::nullopt, "memory.db", line_hello},
        {{"mcp", "project-mcp", "--db", store}, std::nullopt, store, project_hello},
        {{"--db", store, "project-mcp"}, std::string("b.db"), store, project_hello},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.arguments, " "), c.variable.value_or("(unset)")));
        tbk::testing::TempFolder work;
        tbk::testing::ScopedVariable variable{"LORECASK_DB", c.variable};
        const auto run = run_lorecask(work.path(), c.arguments, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_EQ(run.output, c.reply + "\n");
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(std::filesystem::is_regular_file(work.path() / c.database));
    }
}

TEST_F(LorecaskMcp, StoresThatCannotBeOpenedEndWithTheirLineAndCodeOne)
{
    tbk::testing::touch(folder / "plain-file");
    const auto refused = [](const std::string& path) {
        return fmt::format("project-mcp: ouverture {0} échouée: {0} n'est pas un store de projet (<racine>/project-memory/"
                           "<clé de 64 chiffres hexadécimaux>/memory.db attendu)\n",
                           path);
    };
    struct OpenCase {
        std::vector<std::string> arguments;
        std::string errors;   // exact, or the beginning when `prefix`
        bool prefix = false;
    };
    const std::string key = lorecask_store_key;
    const std::vector<OpenCase> cases{
        // Project paths of another shape are refused: nothing is created anywhere.
        {{"project-mcp", "--db", "plain.db"}, refused("plain.db")},
        {{"project-mcp", "--db", "root/project-memory/" + key + "/other.db"}, refused("root/project-memory/" + key + "/other.db")},
        {{"project-mcp", "--db", "root/project-memory/abc/memory.db"}, refused("root/project-memory/abc/memory.db")},
        {{"project-mcp", "--db", "root/elsewhere/" + key + "/memory.db"}, refused("root/elsewhere/" + key + "/memory.db")},
        {{"project-mcp", "--db", "project-memory/" + key + "/memory.db"}, refused("project-memory/" + key + "/memory.db")},
        // A store of the right shape whose opener fails: the opener's error.
        {{"project-mcp", "--db", "plain-file/project-memory/" + key + "/memory.db"},
         "project-mcp: ouverture plain-file/project-memory/" + key + "/memory.db échouée: ", true},
        // memory.db under a file cannot be made, in both memory modes.
        {{"mcp", "--db", "plain-file/memory.db"}, "lorecask-mcp: ouverture plain-file/memory.db échouée: ", true},
        {{"--db", "plain-file/memory.db"}, "lorecask-mcp: ouverture plain-file/memory.db échouée: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        const auto run = run_lorecask(folder.path(), c.arguments, R"({"id":1,"method":"ping"})" "\n");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, "");
        if (c.prefix) {
            EXPECT_TRUE(run.errors.starts_with(c.errors)) << run.errors;
            EXPECT_GT(run.errors.size(), c.errors.size() + 1) << "the error's own text is missing";
            EXPECT_TRUE(run.errors.ends_with("\n") && run.errors.find('\n') == run.errors.size() - 1) << run.errors;
        } else {
            EXPECT_EQ(run.errors, c.errors);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "plain.db"));
    EXPECT_FALSE(std::filesystem::exists(folder / "root"));
    EXPECT_FALSE(std::filesystem::exists(folder / "project-memory"));
}

TEST_F(LorecaskMcp, McpRepliesAreExactLinesAndNotificationsGetNone)
{
    const std::string tool =
        R"json({"description":"Recherche dans la base de connaissance locale des sessions passées (échanges, décisions, commandes, erreurs+correctifs, éditions de fichiers). Utilise-le pour retrouver ce qui a déjà été fait, décidé ou corrigé, au lieu de repartir de zéro.","inputSchema":{"properties":{"project":{"description":"chemin du projet (optionnel ; sinon toute la base)","type":"string"},"query":{"description":"termes ou question en langage naturel","type":"string"},"topK":{"description":"nombre de résultats (défaut 8)","type":"integer"}},"required":["query"],"type":"object"},"name":"search_history"})json";
    const std::string big(10 * 1024 * 1024, 'x');
    const std::string deep_brackets = std::string(60000, '[') + std::string(60000, ']');
    struct Exchange {
        std::string request; // one input line, without its end
        std::string reply;   // empty: no reply
    };
    const std::vector<Exchange> exchanges{
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"lorecask","version":"0.2.0"}}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
        {R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])", ""},
        {R"({"jsonrpc":"2.0","id":6,"method":"ping")", ""},
        {R"("just a text")", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_history","arguments":{"query":"x"}}})", ""},
        {"\xEF\xBB\xBF" R"({"id":"a\"b\\c\u00e9\n","method":"ping"})", R"({"id":"a\"b\\cé\n","jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"z":[1,2.5,true],"a":null},"method":"tools/list"})",
         R"({"id":{"a":null,"z":[1,2.5,true]},"jsonrpc":"2.0","result":{"tools":[)" + tool + "]}}"},
        {R"({"id":-7,"method":"resources/list"})", R"({"error":{"code":-32603,"message":"méthode MCP inconnue: resources/list"},"id":-7,"jsonrpc":"2.0"})"},
        {R"({"id":false,"method":["ping"]})", R"({"error":{"code":-32603,"message":"méthode MCP inconnue: "},"id":false,"jsonrpc":"2.0"})"},
        {R"({"id":[1],"method":"PING"})", R"({"error":{"code":-32603,"message":"méthode MCP inconnue: PING"},"id":[1],"jsonrpc":"2.0"})"},
        {R"({"id":2,"method":"tools/call"})", R"({"error":{"code":-32603,"message":"outil inconnu: "},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"tools/call","params":{"name":"search_project_memory","arguments":{"query":"x"}}})",
         R"({"error":{"code":-32603,"message":"outil inconnu: search_project_memory"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call","params":{"name":7}})", R"({"error":{"code":-32603,"message":"outil inconnu: "},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"search_history","arguments":{"query":"nothing stored"}}})",
         R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"Aucun résultat dans l'historique.","type":"text"}]}})"},
        // A line that is not UTF-8 is a parse failure: no reply, and the next line is served.
        {"{\"id\":9,\"method\":\"ping\",\"x\":\"\xC3\x28\"}", ""},
        {"   \t ", ""},
        {"", ""},
        {R"({"id":10,"method":"ping","pad":")" + big + R"("})", R"({"id":10,"jsonrpc":"2.0","result":{}})"},
        {"\t" R"({"id":11,"method":"ping"})" "\r", R"({"id":11,"jsonrpc":"2.0","result":{}})"},
        // Nesting that would overflow the stack is not read; up to 1000 levels is.
        {R"({"id":)" + deep_brackets + R"(,"method":"ping"})", ""},
        {R"({"id":)" + std::string(999, '[') + std::string(999, ']') + R"(,"method":"ping"})",
         R"({"id":)" + std::string(999, '[') + std::string(999, ']') + R"(,"jsonrpc":"2.0","result":{}})"},
    };
    std::string input;
    std::string expected;
    for (const auto& exchange : exchanges) {
        input += exchange.request + "\n";
        if (!exchange.reply.empty()) expected += exchange.reply + "\n";
    }
    // The last line needs no line feed.
    input += R"({"id":12,"method":"ping"})";
    expected += R"({"id":12,"jsonrpc":"2.0","result":{}})" "\n";

    const auto run = run_lorecask(folder.path(), {"mcp", "--db", "memory.db"}, input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output, expected);
}

TEST_F(LorecaskMcp, SearchHistoryAnswersFromTheKnowledgeBase)
{
    {
        auto db = memory::open(folder / "memory.db");
        ASSERT_TRUE(db.has_value()) << db.error().text;
        memory::SegmentedTranscript first{"/t/one.jsonl", {}, false};
        for (int index = 0; index < 10; ++index)
            first.segments.push_back({fmt::format("deploy step {}", index), 0, 0, memory::SegmentKind::Command});
        first.segments.push_back({"deploy failed: quota\nretry later", 0, 0, memory::SegmentKind::Error});
        ASSERT_TRUE(memory::kb::replace_session_chunks(db->get(), "/work/app", "s1", first).has_value());
        memory::SegmentedTranscript other{"/t/two.jsonl", {}, false};
        for (int index = 0; index < 12; ++index)
            other.segments.push_back({fmt::format("unrelated note {}", index), 0, 0, memory::SegmentKind::UserMsg});
        other.segments.push_back({"edit \"main.cpp\" \\ tabs", 0, 0, memory::SegmentKind::FileEdit});
        ASSERT_TRUE(memory::kb::replace_session_chunks(db->get(), "/work/other", "s2", other).has_value());
    }
    struct SearchCase {
        std::string arguments;
        std::size_t hits; // 0: the no-result text
    };
    const std::vector<SearchCase> cases{
        {R"({"query":"deploy"})", 8},
        {R"({"query":"deploy","topK":3.5})", 8},
        {R"({"query":"deploy","topK":-1})", 8},
        {R"({"query":"deploy","topK":"2"})", 8},
        {R"({"query":"deploy","topK":0})", 1},
        {R"({"query":"deploy","topK":3})", 3},
        {R"({"query":"deploy","topK":18446744073709551615})", 11},
        {R"({"query":"deploy","topK":18446744073709551616})", 8},
        {R"({"query":"deploy","project":"/work/app","topK":20})", 11},
        {R"({"query":"deploy","project":"/work/other"})", 0},
        {R"({"query":"deploy","project":7,"topK":20})", 11},
        {R"({"query":""})", 0},
        {R"(["deploy"])", 0},
    };
    std::string input;
    for (std::size_t index = 0; index < cases.size(); ++index)
        input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_history","arguments":{}}}}})" "\n",
                             index, cases[index].arguments);
    input += R"({"id":"quoted","method":"tools/call","params":{"name":"search_history","arguments":{"query":"main.cpp tabs"}}})" "\n";
    input += R"({"id":"failure","method":"tools/call","params":{"name":"search_history","arguments":{"query":"quota"}}})" "\n";

    const auto run = run_lorecask(folder.path(), {"mcp", "--db", "memory.db"}, input);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    std::vector<Json> replies;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
    ASSERT_EQ(replies.size(), cases.size() + 2) << run.output;
    const std::regex hit_form(R"(\[command\] deploy step [0-9]|\[error\] deploy failed: quota\nretry later)");
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].arguments);
        const auto& reply = replies[index];
        EXPECT_EQ(reply["id"], index);
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        ASSERT_EQ(reply["result"]["content"].size(), 1u);
        EXPECT_EQ(reply["result"]["content"][0]["type"], "text");
        const std::string text = reply["result"]["content"][0]["text"];
        if (cases[index].hits == 0) {
            EXPECT_EQ(text, "Aucun résultat dans l'historique.");
            continue;
        }
        // Hits are separated by one blank line, with nothing after the last.
        std::vector<std::string> hits;
        for (std::size_t start = 0;;) {
            const auto gap = text.find("\n\n", start);
            hits.push_back(text.substr(start, gap == std::string::npos ? std::string::npos : gap - start));
            if (gap == std::string::npos) break;
            start = gap + 2;
        }
        EXPECT_EQ(hits.size(), cases[index].hits) << text;
        for (const auto& hit : hits) EXPECT_TRUE(std::regex_match(hit, hit_form)) << hit;
    }
    EXPECT_EQ(to_compact_json_sorted(replies[cases.size()]),
              R"({"id":"quoted","jsonrpc":"2.0","result":{"content":[{"text":"[fileEdit] edit \"main.cpp\" \\ tabs","type":"text"}]}})");
    // The error hit is first for its own word; its line break stays inside the hit.
    const std::string failure = replies[cases.size() + 1]["result"]["content"][0]["text"];
    EXPECT_EQ(failure, "[error] deploy failed: quota\nretry later");
}

TEST_F(LorecaskMcp, ProjectModeIdentifiesItselfAndListsItsTool)
{
    const std::string store = fmt::format("root/project-memory/{}/memory.db", lorecask_store_key);
    const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
                              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_history"}})" "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";
    const auto run = run_lorecask(folder.path(), {"project-mcp", "--db", store}, input);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output,
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tbk-project-memory","version":"1.0.0"}}})" "\n"
              R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Recherche dans la connaissance validée du projet courant.","inputSchema":{"properties":{"query":{"type":"string"},"topK":{"default":8,"type":"integer"}},"required":["query"],"type":"object"},"name":"search_project_memory"}]}})" "\n"
              R"({"error":{"code":-32603,"message":"outil inconnu: search_history"},"id":3,"jsonrpc":"2.0"})" "\n"
              R"({"id":4,"jsonrpc":"2.0","result":{}})" "\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / store));
}

TEST(LorecaskFormatProjectFacts, OneLinePerFactOrTheNoFactText)
{
    std::vector<project_memory::ProjectFact> facts(3);
    facts[0].kind = "decision";
    facts[0].content = "SQLite en WAL";
    facts[1].kind = "convention";
    facts[1].content = "noms en snake_case";
    facts[2].kind = "pitfall";
    facts[2].content = "pas de <format>";
    EXPECT_EQ(to_compact_json_sorted(lorecask_mcp::format_project_facts(facts)),
              R"({"content":[{"text":"[decision] SQLite en WAL\n[convention] noms en snake_case\n[pitfall] pas de <format>","type":"text"}]})");
    EXPECT_EQ(to_compact_json_sorted(lorecask_mcp::format_project_facts({})),
              R"({"content":[{"text":"Aucun fait validé dans la base de ce projet.","type":"text"}]})");
}

TEST_F(LorecaskMcp, LineProtocolAnswersEveryLine)
{
    tbk::testing::write_text(folder / "home/.claude/projects/-work-app/s9.jsonl",
                             R"({"type":"user","message":{"role":"user","content":"Add a login test"}})" "\n");
    std::filesystem::create_directories(folder / "proj");
    const std::string proj = (folder / "proj").string();
    struct Exchange {
        std::string request;
        std::string reply; // time stamps written as 0
    };
    const std::vector<Exchange> exchanges{
        {R"({"id":1,"method":"initialize","params":{"x":1}})", R"({"id":1,"result":{"serverInfo":{"name":"lorecask-mcp","version":"0.1.0-stub"}}})"},
        {R"({"method":"tools/list"})", R"({"id":null,"result":{"tools":["remember","recall","forget","memory_status"]}})"},
        {R"({"jsonrpc":"2.0","id":"r1","method":"remember","params":{"project":"/work/app","kind":"project","content":"Build with ninja"}})",
         R"({"id":"r1","result":{"id":1}})"},
        {R"({"id":"r2","method":"remember","params":[null,{"feedback":null},"Prefer \"tabs\"",{"why":"style"}]})", R"({"id":"r2","result":{"id":2}})"},
        {R"({"id":"r3","method":"remember","params":{"kind":"Project","content":"x"}})",
         R"({"error":{"message":"unknown variant `Project`, expected one of `user`, `feedback`, `project`, `reference` at `kind`"},"id":"r3"})"},
        {R"({"id":"r4","method":"remember","params":"text"})", R"({"error":{"message":"invalid type: string \"text\", expected struct RememberInput"},"id":"r4"})"},
        {R"({"id":"c1","method":"recall","params":{"text":"ninja","project":"/work/app"}})",
         R"({"id":"c1","result":[{"memory":{"content":"Build with ninja","createdAt":0,"deletedAt":null,"id":1,"kind":"project","metadata":null,"project":"/work/app","updatedAt":0},"score":0.01639344262295082}]})"},
        {R"({"id":"c2","method":"recall","params":{"project":"/work/app"}})", R"({"error":{"message":"missing field `text`"},"id":"c2"})"},
        {R"({"id":"c3","method":"recall","params":{"text":"tabs","kinds":[{"feedback":null}]}})",
         R"({"id":"c3","result":[{"memory":{"content":"Prefer \"tabs\"","createdAt":0,"deletedAt":null,"id":2,"kind":"feedback","metadata":{"why":"style"},"project":null,"updatedAt":0},"score":0.01639344262295082}]})"},
        {R"({"id":"c4","method":"recall","params":["/work/app","ninja",18446744073709551615]})",
         R"({"id":"c4","result":[{"memory":{"content":"Build with ninja","createdAt":0,"deletedAt":null,"id":1,"kind":"project","metadata":null,"project":"/work/app","updatedAt":0},"score":0.01639344262295082}]})"},
        {R"({"id":"s1","method":"memory_status"})", R"({"id":"s1","result":{"byKind":{"feedback":1,"project":1},"total":2,"vectorEnabled":false}})"},
        {R"({"id":"f1","method":"forget","params":{"id":"1"}})", R"({"error":{"message":"param `id` manquant"},"id":"f1"})"},
        {R"({"id":"f2","method":"forget","params":{"id":9223372036854775808}})", R"({"error":{"message":"param `id` manquant"},"id":"f2"})"},
        {R"({"id":"f3","method":"forget","params":{"id":1}})", R"({"id":"f3","result":{"forgotten":true}})"},
        {R"({"id":"f4","method":"forget","params":{"id":1}})", R"({"id":"f4","result":{"forgotten":false}})"},
        {R"({"id":"f5","method":"forget","params":{"id":-3}})", R"({"id":"f5","result":{"forgotten":false}})"},
        {R"({"id":"i1","method":"inject","params":{"cwd":5}})", R"({"error":{"message":"param `cwd` manquant"},"id":"i1"})"},
        {fmt::format(R"({{"id":"i2","method":"inject","params":{{"cwd":"{}","topK":18446744073709551615}}}})", proj),
         fmt::format(R"({{"id":"i2","result":{{"guidanceFile":"{}/CLAUDE.md"}}}})", proj)},
        {fmt::format(R"({{"id":"i3","method":"inject","params":{{"cwd":"{}","provider":"codex","topK":"x"}}}})", proj),
         fmt::format(R"({{"id":"i3","result":{{"guidanceFile":"{}/AGENTS.md"}}}})", proj)},
        {R"({"id":"k1","method":"ingest_project","params":{"project":["/work/app"]}})", R"({"error":{"message":"param `project` manquant"},"id":"k1"})"},
        {R"({"id":"k2","method":"ingest_project","params":{"project":"/work/none"}})",
         R"({"id":"k2","result":{"chunks":0,"sessionsIngested":0,"transcriptsFound":0}})"},
        {R"({"id":"k3","method":"ingest_project","params":{"project":"/work/app"}})",
         R"({"id":"k3","result":{"chunks":1,"sessionsIngested":1,"transcriptsFound":1}})"},
        {R"({"id":"k4","method":"kb_search","params":{"text":"login","topK":-2}})",
         R"({"id":"k4","result":[{"content":"Add a login test","createdAt":0,"id":1,"project":"/work/app","score":0.01639344262295082,"segmentKind":"userMsg","sessionId":"s9","source":")"
             + (folder / "home/.claude/projects/-work-app/s9.jsonl").string() + R"("}]})"},
        {R"({"id":"k5","method":"kb_search","params":{"text":"login","project":"/work/other"}})", R"({"id":"k5","result":[]})"},
        {R"({"id":"k6","method":"kb_status","params":null})",
         R"({"id":"k6","result":{"byKind":{"userMsg":1},"sessions":1,"total":1,"vectorEnabled":true,"vectors":0,"vectorsPending":1}})"},
        {R"({"id":"u1","method":"nope"})", R"({"error":{"message":"méthode inconnue: nope"},"id":"u1"})"},
        {R"([1,2])", R"({"error":{"message":"méthode inconnue: "},"id":null})"},
        {R"(42)", R"({"error":{"message":"méthode inconnue: "},"id":null})"},
        {"\xEF\xBB\xBF" R"({"id":"bom","method":"tools/list"})" "\r", R"({"id":"bom","result":{"tools":["remember","recall","forget","memory_status"]}})"},
        {"not valid \xFF", R"({"error":{"message":"JSON invalide: the line is not valid UTF-8"},"id":null})"},
        {R"({"id":1,"x":)" + std::string(60000, '[') + std::string(60000, ']') + "}",
         R"({"error":{"message":"JSON invalide: nesting deeper than 1000 levels"},"id":null})"},
        {" ", ""},
    };
    std::string input;
    std::string expected;
    for (const auto& exchange : exchanges) {
        input += exchange.request + "\n";
        if (!exchange.reply.empty()) expected += exchange.reply + "\n";
    }
    input += R"({"id":"end","method":"ping")";

    const auto run = run_lorecask(folder.path(), {}, input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.errors, "");
    const auto output = lorecask_without_times(run.output);
    // The reader's own description of a syntax error closes the output.
    ASSERT_TRUE(output.starts_with(expected)) << output;
    const auto last = output.substr(expected.size());
    EXPECT_TRUE(std::regex_match(last, std::regex(R"re(\{"error":\{"message":"JSON invalide: [^"]*parse error[^"]*"\},"id":null\}\n)re"))) << last;

    // The block went into CLAUDE.md with the memory that is left; AGENTS.md got it too.
    const auto claude = tbk::testing::read_text(folder / "proj/CLAUDE.md");
    EXPECT_NE(claude.find("Prefer \"tabs\""), std::string::npos) << claude;
    EXPECT_NE(tbk::testing::read_text(folder / "proj/AGENTS.md").find("Prefer \"tabs\""), std::string::npos);
}

TEST_F(LorecaskMcp, CountsUpToTheLargestIntegerSaturateWithTheModelAtHand)
{
    // The model cache filled as a download would have left it, with the tiny test model.
    const auto model_folder = folder / "cache/com.tallowbrook.ide/embedding-models/Qdrant--all-MiniLM-L6-v2-onnx";
    std::filesystem::create_directories(model_folder);
    for (const auto& private_folder : {folder / "cache/com.tallowbrook.ide", folder / "cache/com.tallowbrook.ide/embedding-models", model_folder})
        std::filesystem::permissions(private_folder, std::filesystem::perms::owner_all);
    Json digests = Json::object();
    for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
        const auto bytes = tbk::testing::read_text(test_support::tiny_model_folder() / name);
        ASSERT_FALSE(bytes.empty()) << name;
        tbk::testing::write_text(model_folder / name, bytes);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::string hex;
        for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
        digests[name] = hex;
    }
    tbk::testing::write_text(model_folder / "sha256.json", to_pretty_json(digests));
    // ONNX Runtime keeps a few bytes of its own until the process ends; a sanitizer build of the
    // server must not count them against us.
    tbk::testing::write_text(folder / "leaks.supp", "leak:libonnxruntime.so\n");
    const std::map<std::string, std::string> runtime_leaks{{"LSAN_OPTIONS", "suppressions=" + (folder / "leaks.supp").string()}};
    {
        auto db = memory::open(folder / "memory.db");
        ASSERT_TRUE(db.has_value()) << db.error().text;
        memory::SegmentedTranscript transcript{"/t/big.jsonl", {}, false};
        for (int index = 0; index < 300; ++index)
            transcript.segments.push_back({fmt::format("release note {}", index), 0, 0, memory::SegmentKind::Command});
        ASSERT_TRUE(memory::kb::replace_session_chunks(db->get(), "/work/app", "s1", transcript).has_value());
    }

    const auto line = run_lorecask(folder.path(), {"--db", "memory.db"},
                                   R"({"id":1,"method":"kb_backfill"})" "\n"
                                   R"({"id":2,"method":"kb_backfill","params":{"batch":18446744073709551615}})" "\n"
                                   R"({"id":3,"method":"kb_search","params":{"text":"release","topK":18446744073709551615}})" "\n",
                                   runtime_leaks);
    EXPECT_EQ(line.exit_code, 0) << line.errors.substr(0, 3000);
    std::istringstream replies(line.output);
    std::string reply;
    ASSERT_TRUE(std::getline(replies, reply));
    EXPECT_EQ(reply, R"({"id":1,"result":{"encoded":256,"remaining":44}})");
    ASSERT_TRUE(std::getline(replies, reply));
    EXPECT_EQ(reply, R"({"id":2,"result":{"encoded":44,"remaining":0}})");
    ASSERT_TRUE(std::getline(replies, reply));
    // Every chunk comes back: 64 by full text, the rest by vector nearness.
    const auto hits = Json::parse(reply);
    ASSERT_TRUE(hits.contains("result")) << reply;
    EXPECT_EQ(hits["result"].size(), 300u);

    const auto mcp = run_lorecask(folder.path(), {"mcp", "--db", "memory.db"},
                                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_history","arguments":{"query":"release","topK":18446744073709551615}}})" "\n",
                                  runtime_leaks);
    EXPECT_EQ(mcp.exit_code, 0) << mcp.errors.substr(0, 3000);
    const auto answer = Json::parse(mcp.output);
    ASSERT_TRUE(answer.contains("result")) << mcp.output;
    const std::string text = answer["result"]["content"][0]["text"];
    std::size_t count = 1;
    for (auto gap = text.find("\n\n"); gap != std::string::npos; gap = text.find("\n\n", gap + 2)) ++count;
    EXPECT_EQ(count, 300u);
}

TEST_F(LorecaskMcp, AClosedOutputEndsTheServerWithCodeZero)
{
    int input_pipe[2];
    int output_pipe[2];
    ASSERT_EQ(::pipe(input_pipe), 0);
    ASSERT_EQ(::pipe(output_pipe), 0);
    const std::string db = (folder / "memory.db").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input_pipe[0], STDIN_FILENO);
        ::dup2(output_pipe[1], STDOUT_FILENO);
        ::close(input_pipe[1]);
        ::close(output_pipe[0]);
        // As an agent starts it: with the default action of a broken pipe, which kills.
        std::signal(SIGPIPE, SIG_DFL);
        ::execl(tbk::testing::lorecask_mcp_path(), "lorecask_mcp", "mcp", "--db", db.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input_pipe[0]);
    ::close(output_pipe[1]);
    ::close(output_pipe[0]); // nobody reads the replies any more
    // Our own writes must not be killed by a server that has gone.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    int status = 0;
    const bool ended = tbk::testing::eventually([&] {
        (void)::write(input_pipe[1], ping.data(), ping.size());
        return ::waitpid(child, &status, WNOHANG) == child;
    });
    ::close(input_pipe[1]);
    std::signal(SIGPIPE, previous);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LorecaskMcp, SearchProjectMemoryAnswersFromTheApprovedFacts)
{
    const std::string store = fmt::format("root/project-memory/{}/memory.db", lorecask_store_key);
    {
        auto db = project_memory::open_store(folder / "root", lorecask_store_key);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        // Approved facts updated at different times, among facts that must never be served.
        const auto inserted = sqlite::exec(db->get(), R"sql(
            INSERT INTO facts(kind, content, status, created_at, updated_at, deleted_at) VALUES
              ('convention', 'build with ninja -j3', 'approved', 1, 1000, NULL),
              ('decision', 'ninja, never make', 'approved', 1, 3000, NULL),
              ('pitfall', 'ninja needs "cmake" first', 'approved', 1, 2000, NULL),
              ('decision', 'ninja is pending', 'pending', 1, 9000, NULL),
              ('decision', 'ninja was rejected', 'rejected', 1, 9000, NULL),
              ('decision', 'ninja was deleted', 'approved', 1, 9000, 9500),
              ('note', 'SQLite in WAL mode', 'approved', 1, 4000, NULL);
        )sql");
        ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
    }
    struct FactCase {
        std::string arguments;
        std::string text;
    };
    const std::string three = "[decision] ninja, never make\n[pitfall] ninja needs \"cmake\" first\n[convention] build with ninja -j3";
    const std::vector<FactCase> cases{
        {R"({"query":"ninja"})", three},
        {R"({"query":"ninja","topK":3.5})", three},
        {R"({"query":"ninja","topK":2})", "[decision] ninja, never make\n[pitfall] ninja needs \"cmake\" first"},
        {R"({"query":"ninja","topK":0})", "[decision] ninja, never make"},
        {R"({"query":"ninja","topK":18446744073709551615})", three},
        {R"({"query":"","topK":2})", "[note] SQLite in WAL mode\n[decision] ninja, never make"},
        {R"({"topK":1})", "[note] SQLite in WAL mode"},
        {R"({"query":"kubernetes"})", "Aucun fait validé dans la base de ce projet."},
    };
    std::string input;
    std::string expected;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_project_memory","arguments":{}}}}})" "\n",
                             index, cases[index].arguments);
        const Json text = cases[index].text; // as JSON writes it: line feeds and quotes escaped
        expected += fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":{},"type":"text"}}]}}}})" "\n", index,
                                text.dump());
    }
    const auto run = run_lorecask(folder.path(), {"project-mcp", "--db", store}, input);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, expected);
}
