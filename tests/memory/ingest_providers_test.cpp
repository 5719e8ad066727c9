// The four agents' transcripts into the knowledge base: the Codex, Vibe and Antigravity segmenters
// on hand-made lines, path matching, discovery on a home folder that holds all four agents'
// files (tests/data/transcripts/home, copied with chosen times), and whole ingests on a real
// memory.db with sqlite-vec and a stand-in encoder (nothing is downloaded).
#include "memory/ingest_providers.hpp"

#include "memory/memories.hpp"
#include "memory/sqlite_test_support.hpp"
#include "memory/store.hpp"
#include "memory/transcripts.hpp"
#include "support/scoped_variable.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tbk;
using namespace tbk::memory;
using namespace tbk::memory::ingest_providers;
using tbk::testing::ScopedVariable;

namespace {

std::vector<std::string> ingest_shown(const std::vector<TranscriptSegment>& segments)
{
    std::vector<std::string> out;
    for (const auto& segment : segments)
        out.push_back(std::string(segment_kind_name(segment.kind)) + "@" + std::to_string(segment.source_start) + " "
                      + segment.content);
    return out;
}

struct SegmenterCase {
    std::string_view name;
    std::vector<TranscriptSegment> (*segmenter)(std::string_view);
    std::string text;
    std::vector<std::string> segments;
};

class ProviderSegmenter : public ::testing::TestWithParam<SegmenterCase> {};

TEST_P(ProviderSegmenter, CutsRecordsIntoSegments)
{
    const auto& c = GetParam();
    EXPECT_EQ(ingest_shown(c.segmenter(c.text)), c.segments);
}

std::string codex_call(std::string_view name, std::string_view arguments_json_string)
{
    return R"({"type":"response_item","payload":{"type":"function_call","name":")" + std::string(name)
           + R"(","arguments":)" + std::string(arguments_json_string) + "}}";
}

std::string codex_output(std::string_view output_json)
{
    return R"({"type":"response_item","payload":{"type":"function_call_output","output":)" + std::string(output_json) + "}}";
}

const std::string codex_long_message(2500, 'm');

INSTANTIATE_TEST_SUITE_P(
    Codex, ProviderSegmenter,
    ::testing::ValuesIn(std::vector<SegmenterCase>{
        {"UserMessage", codex_segments,
         R"({"type":"event_msg","payload":{"type":"user_message","message":"  fix it  "}})" "\r\n"
         R"({"type":"event_msg","payload":{"type":"user_message","message":"   "}})" "\n"
         R"({"type":"event_msg","payload":{"type":"user_message","message":")" + codex_long_message + "\"}}",
         {"userMsg@0 fix it", "userMsg@150 " + std::string(2000, 'm') + "…"}},
        {"ShellArrayCommand", codex_segments, codex_call("shell", R"("{\"command\":[\"bash\",\"-lc\",\"ls\",7]}")"),
         {"command@0 $ bash -lc ls"}},
        {"ShellStringCommand", codex_segments, codex_call("shell_command", R"("{\"command\":\"cargo test\"}")"),
         {"command@0 $ cargo test"}},
        {"ShellOtherCommandValue", codex_segments, codex_call("shell", R"("{\"command\":{\"b\":1}}")"),
         {R"(command@0 $ {"b":1})"}},
        {"ShellArgumentsNotJson", codex_segments, codex_call("shell", R"("ls -la")"), {"command@0 $ ls -la"}},
        {"ShellWithoutArguments", codex_segments, R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})",
         {"command@0 $ "}},
        {"ApplyPatchIsAnEdit", codex_segments, codex_call("shell", R"("{\"command\":[\"apply_patch\",\"*** Begin Patch\"]}")"),
         {"fileEdit@0 $ apply_patch *** Begin Patch"}},
        {"OtherCall", codex_segments, codex_call("update_plan", R"("{\"plan\":[]}")"), {R"(command@0 update_plan {"plan":[]})"}},
        {"CallWithoutName", codex_segments, R"({"type":"response_item","payload":{"type":"function_call"}})", {"command@0 tool "}},
        // Outputs: the first line's exit code, or an error word anywhere.
        {"ExitCodeTwo", codex_segments, codex_output(R"("Exit code: 2\nOutput:\nnothing")"), {"error@0 Exit code: 2\nOutput:\nnothing"}},
        {"ExitCodeZero", codex_segments, codex_output(R"("Exit code: 0\nOutput:\ndone")"), {"command@0 Exit code: 0\nOutput:\ndone"}},
        {"ExitCodeZeroWithErrorWord", codex_segments, codex_output(R"("Exit code: 0\n0 errors")"), {"error@0 Exit code: 0\n0 errors"}},
        {"ExitCodeLaterLine", codex_segments, codex_output(R"("done\nExit code: 3")"), {"command@0 done\nExit code: 3"}},
        {"ExitCodeOtherCase", codex_segments, codex_output(R"("exit code: 3")"), {"command@0 exit code: 3"}},
        {"StructuredOutput", codex_segments, codex_output(R"({"output":"ok","metadata":{"exit_code":0}})"),
         {R"(command@0 {"output":"ok","metadata":{"exit_code":0}})"}},
        {"BlankOrMissingOutput", codex_segments,
         codex_output(R"("  ")") + "\n" + R"({"type":"response_item","payload":{"type":"function_call_output"}})", {}},
        // Recent versions run shell commands through "exec_command", the command in "cmd".
        {"ExecCommand", codex_segments, codex_call("exec_command", R"("{\"cmd\":\"npm test\",\"yield_time_ms\":1000}")"),
         {"command@0 $ npm test"}},
        {"ExecCommandPatchIsAnEdit", codex_segments, codex_call("exec_command", R"("{\"cmd\":\"apply_patch <<'EOF'\"}")"),
         {"fileEdit@0 $ apply_patch <<'EOF'"}},
        // Their outputs start with a header; its exit line tells a failure, the command's own text cannot.
        {"HeaderExitNonZero", codex_segments,
         codex_output(R"("Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 2\nOutput:\nno such file")"),
         {"error@0 Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 2\nOutput:\nno such file"}},
        {"HeaderExitZero", codex_segments, codex_output(R"("Process exited with code 0\nOutput:\nfine")"),
         {"command@0 Process exited with code 0\nOutput:\nfine"}},
        {"ExitLineInTheCommandsOwnOutput", codex_segments,
         codex_output(R"("Wall time: 0 seconds\nOutput:\nProcess exited with code 3")"),
         {"command@0 Wall time: 0 seconds\nOutput:\nProcess exited with code 3"}},
        {"UserMessageItem", codex_segments,
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[)"
         R"({"type":"text","text":" fix it"},{"type":"image","url":"x"},{"type":"text","text":7},{"type":"text","text":"now "}]}}})",
         {"userMsg@0 fix it\nnow"}},
        {"OtherItems", codex_segments,
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":" "}]}}})" "\n"
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":"typed"}}})" "\n"
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"text","text":"a"}]}}})" "\n"
         R"({"type":"event_msg","payload":{"type":"item_completed","item":"UserMessage"}})",
         {}},
        {"OtherRecords", codex_segments,
         R"({"type":"session_meta","payload":{"id":"x"}})" "\n"
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})" "\n"
         R"({"type":"event_msg","payload":{"type":"token_count"}})" "\n"
         R"({"type":"event_msg","payload":"user_message"})" "\n{broken",
         {}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Vibe, ProviderSegmenter,
    ::testing::ValuesIn(std::vector<SegmenterCase>{
        {"UserAndTool", vibe_segments,
         R"({"role":"user","content":" why? "})" "\n" R"({"role":"tool","content":"4 files"})",
         {"userMsg@0 why?", "command@35 4 files"}},
        {"InjectedSkipped", vibe_segments,
         R"({"role":"user","content":"context","injected":true})" "\n" R"({"role":"user","content":"asked","injected":"yes"})",
         {"userMsg@52 asked"}},
        {"TracebackAnyCase", vibe_segments, R"({"role":"tool","content":"TraceBack: boom"})", {"error@0 TraceBack: boom"}},
        {"OtherRolesAndShapes", vibe_segments,
         R"({"role":"assistant","content":"Answer"})" "\n" R"({"role":"system","content":"x"})" "\n"
         R"({"role":"user","content":["x"]})" "\n" R"({"role":"tool"})",
         {}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

std::string step(std::string_view type, std::string_view status, std::string_view content_json)
{
    return R"({"type":")" + std::string(type) + R"(","status":")" + std::string(status) + R"(","content":)"
           + std::string(content_json) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Antigravity, ProviderSegmenter,
    ::testing::ValuesIn(std::vector<SegmenterCase>{
        {"RequestBetweenMarkers", antigravity_segments,
         step("USER_INPUT", "DONE", R"("<USER_REQUEST> add docs </USER_REQUEST><ADDITIONAL_METADATA>t</ADDITIONAL_METADATA>")"),
         {"userMsg@0 add docs"}},
        {"RequestBeforeMetadata", antigravity_segments,
         step("USER_INPUT", "DONE", R"("Also Node 20\n<ADDITIONAL_METADATA>x<USER_SETTINGS_CHANGE>y")"), {"userMsg@0 Also Node 20"}},
        {"RequestBeforeSettingsChange", antigravity_segments,
         step("USER_INPUT", "DONE", R"("Go<USER_SETTINGS_CHANGE>mode")"), {"userMsg@0 Go"}},
        {"MarkersInWrongOrder", antigravity_segments,
         step("USER_INPUT", "DONE", R"("</USER_REQUEST>x<USER_REQUEST>")"), {"userMsg@0 </USER_REQUEST>x<USER_REQUEST>"}},
        {"FailedRunCommand", antigravity_segments, step("CORTEX_STEP_TYPE_RUN_COMMAND", "Failed", R"("npm run docs")"),
         {"error@0 run_command npm run docs"}},
        {"ErrorStatus", antigravity_segments, step("VIEW_FILE", "error", R"("a.md")"), {"error@0 view_file a.md"}},
        {"ErrorWordInText", antigravity_segments, step("CORTEX_STEP_TYPE_CORTEX_STEP_TYPE_GREP", "DONE", R"("exception in x")"),
         {"error@0 grep exception in x"}},
        {"EmptyContentShowsType", antigravity_segments, step("CORTEX_STEP_TYPE_CODE_ACTION", "DONE", R"("  ")"),
         {"command@0 code_action CORTEX_STEP_TYPE_CODE_ACTION"}},
        {"SkippedSteps", antigravity_segments,
         step("PLANNER_RESPONSE", "DONE", R"("plan")") + "\n" + step("CHECKPOINT", "DONE", R"("c")") + "\n"
             + step("CONVERSATION_HISTORY", "DONE", R"("h")") + "\n" + step("CORTEX_STEP_TYPE_USER_INPUT", "DONE", R"("u")")
             + "\n" + step("CORTEX_STEP_TYPE_", "DONE", R"("e")") + "\n" + step("view-file", "DONE", R"("v")") + "\n"
             + step("VIEW_FILÉ", "DONE", R"("v")") + "\n" + R"({"status":"DONE","content":"no type"})",
         {}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscriptPaths, MatchFoldsCaseSlashesAndTrailingSeparators)
{
    struct MatchCase {
        const char* left;
        const char* right;
        bool same;
    };
    for (const auto& c : std::vector<MatchCase>{
             {"C:\\Work\\App", "c:/work/app/", true},
             {"/home/Me/Projet-Élan", "/home/me/projet-élan//", true},
             {"/work/app", "/work/app2", false},
             {"\\\\wsl$\\Ubuntu\\home\\me\\app", "/home/me/app", false},
             {"/work/./app", "/work/app", false},
             {"", "/", true},
         }) {
        SCOPED_TRACE(std::string(c.left) + " / " + c.right);
        EXPECT_EQ(paths_match(c.left, c.right), c.same);
    }
}

TEST(TranscriptPaths, WorkspaceUrisBecomeFolders)
{
    struct UriCase {
        const char* uri;
        const char* path;
    };
    for (const auto& c : std::vector<UriCase>{
             {"file:///c%3A/Work/My%20App", "c:/Work/My App"},
             {"file:///C:/Work/app", "C:/Work/app"},
             {"file:///home/me/demo%2dapp", "/home/me/demo-app"},
             {"file://server/share/app", "server/share/app"},
             {"/plain/path%zz%4", "/plain/path%zz%4"},
             {"file:///home/caf%C3%A9/%FF", "/home/café/\xEF\xBF\xBD"},
         }) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(workspace_uri_path(c.uri), c.path);
    }
}

/// A copy of the fixture home in a temporary folder, HOME pointing at it, with the times that
/// decide the discovery order set from the table below.
class AgentHome : public ::testing::Test {
protected:
    AgentHome()
    {
        std::filesystem::copy(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts" / "home", home.path(),
                              std::filesystem::copy_options::recursive);
        age(codex_dir / "rollout-2026-03-14T09-00-00-0199a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b.jsonl", 100);
        age(vibe_session, 50);
    }

    void age(const std::filesystem::path& path, int seconds)
    {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
    }

    std::vector<std::string> discovered(std::string_view project)
    {
        std::vector<std::string> out;
        for (const auto& reference : discover_transcripts(project))
            out.push_back(reference.provider + " " + reference.session_id + " "
                          + std::filesystem::relative(reference.path, home.path()).string());
        return out;
    }

    /// Writes Antigravity's summaries database with (conversation id, app folder, workspace URIs).
    void write_summaries(const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>& rows)
    {
        auto db = sqlite::open_database((antigravity_base / "conversation_summaries.db").string(), {}).value();
        ASSERT_TRUE(sqlite::exec(db.get(), "CREATE TABLE conversation_summaries(conversation_id TEXT, app_data_dir TEXT, "
                                           "workspace_uris TEXT)")
                        .has_value());
        for (const auto& [id, app, uris] : rows) {
            auto insert = sqlite::Statement::prepare(db.get(), "INSERT INTO conversation_summaries VALUES (?1, ?2, ?3)").value();
            insert.bind(1, id).bind(2, app);
            if (uris) insert.bind(3, *uris);
            else insert.bind_null(3);
            ASSERT_TRUE(insert.run().has_value());
        }
    }

    /// Adds an Antigravity conversation's transcript.
    std::filesystem::path add_conversation(std::string_view id, std::string_view text, int age_seconds)
    {
        const auto file = antigravity_base / "brain" / std::string(id) / ".system_generated" / "logs" / "transcript.jsonl";
        tbk::testing::write_text(file, text);
        age(file, age_seconds);
        return file;
    }

    tbk::testing::TempFolder home;
    ScopedVariable home_variable{"HOME", home.path().string()};
    const std::filesystem::path codex_dir = home / ".codex" / "sessions" / "2026" / "03" / "14";
    const std::filesystem::path vibe_session = home / ".vibe" / "logs" / "session" / "session_20260314_101500_a1b2c3d4";
    const std::filesystem::path antigravity_base = home / ".gemini" / "antigravity-cli";
    static constexpr std::string_view project = "/work/demo-app";
    static constexpr std::string_view fixture_conversation = "9d0c6a4e-5b1f-4c7e-8a43-1f2e3d4c5b6a";
};

TEST_F(AgentHome, DiscoversEachAgentsTranscriptsInOrder)
{
    // A second Codex session of the project, newer, six levels below the sessions folder (the
    // deepest searched), and one seven levels below (not searched).
    const auto codex_meta = R"({"type":"session_meta","payload":{"cwd":"/WORK/demo-app/"}})" "\n";
    tbk::testing::write_text(home / ".codex/sessions/1/2/3/4/5/newer.jsonl", codex_meta);
    tbk::testing::write_text(home / ".codex/sessions/1/2/3/4/5/6/too-deep.jsonl", codex_meta);
    tbk::testing::write_text(home / ".codex/sessions/UPPER.JSONL", codex_meta);
    // A conversation of the summaries, and the fixture's one named by both sources once.
    write_summaries({{"from-db", "antigravity-cli", R"(["file:///elsewhere","file:///work/demo%2Dapp"])"},
                     {std::string(fixture_conversation), "antigravity-cli", R"(["file:///work/demo-app"])"},
                     {"other-app", "antigravity", R"(["file:///work/demo-app"])"},
                     {"blank", "antigravity-cli", "  "},
                     {"null-uris", "antigravity-cli", std::nullopt},
                     {"bad-json", "antigravity-cli", "[not json"},
                     // An id is a folder name, never a way out of the conversations folder.
                     {"../../escaped", "antigravity-cli", R"(["file:///work/demo-app"])"},
                     {"no-transcript", "antigravity-cli", R"(["file:///work/demo-app"])"}});
    add_conversation("from-db", R"({"type":"USER_INPUT","content":"hi"})" "\n", 500);
    tbk::testing::write_text(home / ".gemini/escaped/.system_generated/logs/transcript.jsonl", "{}\n");

    EXPECT_EQ(discovered(project),
              (std::vector<std::string>{
                  "claude 6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b "
                  ".claude/projects/-work-demo-app/6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b.jsonl",
                  "codex codex:newer .codex/sessions/1/2/3/4/5/newer.jsonl",
                  "codex codex:0199a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b "
                  ".codex/sessions/2026/03/14/rollout-2026-03-14T09-00-00-0199a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b.jsonl",
                  "vibe vibe:a1b2c3d4-1111-4222-8333-944455556666 .vibe/logs/session/session_20260314_101500_a1b2c3d4",
                  "antigravity antigravity:9d0c6a4e-5b1f-4c7e-8a43-1f2e3d4c5b6a "
                  ".gemini/antigravity-cli/brain/9d0c6a4e-5b1f-4c7e-8a43-1f2e3d4c5b6a/.system_generated/logs/transcript.jsonl",
                  "antigravity antigravity:from-db .gemini/antigravity-cli/brain/from-db/.system_generated/logs/transcript.jsonl",
              }));
    EXPECT_TRUE(discovered("/work/nothing-here").empty());
}

/// The sessions that Claude Code 2.1.351 and Codex 0.177.3 wrote in a pseudo terminal against a
/// fake model API, in the project /tmp/rec/proj (tests/mission/data/record/record_agents.py).
constexpr std::string_view recorded_project = "/tmp/rec/proj";
constexpr std::string_view recorded_claude_file =
    ".claude/projects/-tmp-rec-proj/664285d8-ef57-4007-b46c-41efd389c3d6.jsonl";
constexpr std::string_view recorded_codex_file =
    ".codex/sessions/2026/12/17/rollout-2026-12-17T17-33-27-01a28510-e93f-70c3-818a-ff4701fb114e.jsonl";

std::string recorded_text(std::string_view relative)
{
    return tbk::testing::read_text(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "transcripts" / "home" / relative);
}

/// The byte position of the first line of `text` that holds every marker, or npos.
std::size_t recorded_marker_line(std::string_view text, const std::vector<std::string_view>& markers)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        const auto line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        bool all = true;
        for (const auto marker : markers) all = all && line.find(marker) != std::string_view::npos;
        if (all) return start;
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return std::string_view::npos;
}

/// What the recorded "cat notes.txt && seq 1 150" printed.
std::string recorded_codex_listing()
{
    std::string text = "alpha\nbeta";
    for (int number = 1; number <= 150; ++number) text += "\n" + std::to_string(number);
    return text;
}

/// A segment expected of a recorded file: the markers of its line and "kind content".
struct RecordedSegment {
    std::vector<std::string_view> markers;
    std::string shown;
};

std::vector<RecordedSegment> recorded_codex_segments()
{
    return {
        {{R"("type":"UserMessage")", "run the listing please"}, "userMsg run the listing please"},
        {{R"("name":"exec_command")", "seq 1 150"}, "command $ cat notes.txt && seq 1 150"},
        {{R"("type":"function_call_output")", "Process exited with code 0"},
         "command " + std::string("Chunk ID: 8ccbe9\nWall time: 0.0000 seconds\nProcess exited with code 0\n"
                                  "Original token count: 126\nOutput:\n" + recorded_codex_listing()).substr(0, 400) + "…"},
        {{R"("type":"UserMessage")", "change alpha to omega"}, "userMsg change alpha to omega in the notes"},
        {{R"("name":"exec_command")", "apply_patch"},
         "fileEdit $ apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: notes.txt\n@@\n-alpha\n+omega\n beta\n*** End Patch\nEOF"},
        {{R"("type":"function_call_output")", "Success. Updated"},
         "command Wall time: 0.0000 seconds\nOutput:\nExit code: 0\nWall time: 0 seconds\nOutput:\n"
         "Success. Updated the following files:\nM notes.txt"},
        {{R"("type":"UserMessage")", "break something"}, "userMsg break something: read the missing file"},
        {{R"("name":"exec_command")", "cat missing.txt"}, "command $ cat missing.txt"},
        // No error word in it: only the exit line of the header tells the failure.
        {{R"("type":"function_call_output")", "Process exited with code 1"},
         "error Chunk ID: a7e11e\nWall time: 0.0001 seconds\nProcess exited with code 1\nOriginal token count: 11\n"
         "Output:\ncat: missing.txt: No such file or directory"},
        {{R"("type":"UserMessage")", "explain the notes"}, "userMsg explain the notes file at length"},
    };
}

/// The expected segments as "kind@offset content", each offset that of its marked line.
std::vector<std::string> recorded_shown(std::string_view text, const std::vector<RecordedSegment>& segments)
{
    std::vector<std::string> out;
    for (const auto& segment : segments) {
        const auto start = recorded_marker_line(text, segment.markers);
        EXPECT_NE(start, std::string_view::npos) << segment.shown;
        const auto space = std::min(segment.shown.find(' '), segment.shown.size());
        out.push_back(segment.shown.substr(0, space) + "@" + std::to_string(start) + segment.shown.substr(space));
    }
    return out;
}

TEST(RecordedCodexSession, EachRecordedLineGivesItsSegments)
{
    const auto text = recorded_text(recorded_codex_file);
    ASSERT_FALSE(text.empty());
    auto cases = recorded_codex_segments();
    // Lines that give nothing: the prompt as the model is sent it, the context the program adds,
    // the finished command, token counts, the session's metadata and the answer.
    for (const auto* marker : {R"("type":"input_text","text":"run the listing please")", "<environment_context>",
                               R"("type":"CommandExecution")", R"("type":"token_count")", R"("type":"session_meta")",
                               R"("type":"token_usage_record")", R"("text":"Point 1:)", R"("type":"FileChange")"})
        cases.push_back({{marker}, ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markers.front());
        const auto start = recorded_marker_line(text, c.markers);
        ASSERT_NE(start, std::string_view::npos);
        const auto feed = text.find('\n', start);
        const auto line = std::string_view(text).substr(start, feed - start);
        std::vector<std::string> expected;
        if (!c.shown.empty()) {
            const auto space = c.shown.find(' ');
            // A CRLF blank line first: the line's offset counts its carriage return.
            expected.push_back(c.shown.substr(0, space) + "@2" + c.shown.substr(space));
        }
        EXPECT_EQ(ingest_shown(codex_segments("\r\n" + std::string(line) + "\r\n")), expected);
    }
}

TEST(RecordedCodexSession, TheWholeSessionGivesItsSegmentsAtTheirLines)
{
    const auto text = recorded_text(recorded_codex_file);
    EXPECT_EQ(ingest_shown(codex_segments(text)), recorded_shown(text, recorded_codex_segments()));
}

TEST_F(AgentHome, FindsTheRecordedSessionsOfTheirProject)
{
    EXPECT_EQ(discovered(recorded_project),
              (std::vector<std::string>{
                  "claude 664285d8-ef57-4007-b46c-41efd389c3d6 " + std::string(recorded_claude_file),
                  "codex codex:01a28510-e93f-70c3-818a-ff4701fb114e " + std::string(recorded_codex_file),
              }));
}

TEST_F(AgentHome, AnUnreadableSummariesDatabaseLeavesTheCacheFile)
{
    for (const auto& bytes : {test_support::garbage_bytes(), std::string()}) {
        tbk::testing::write_text(antigravity_base / "conversation_summaries.db", bytes);
        const auto found = discover_transcripts(project);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back().session_id, "antigravity:" + std::string(fixture_conversation));
    }
}

TEST_F(AgentHome, WithoutAHomeNothingIsFound)
{
    ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_TRUE(discover_transcripts(project).empty());
    MemoryDb store;
    store.replace(memory::open_in_memory().value());
    EXPECT_EQ(encode(ingest_project(store, project).value()),
              Json::parse(R"({"byProvider":{},"chunks":0,"sessionsIngested":0,"transcriptsFound":0})"));
}

TEST(TranscriptSegmenting, UnknownProviderIsAnError)
{
    const auto result = segment_transcript({"x", "/nowhere", "copilot"}, 100);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "provider inconnu: copilot");
}

/// Maps every text to a unit vector of its own length, so that each chunk gets a vector.
class LengthEncoder final : public TextEncoder {
public:
    Result<std::vector<Embedding>> encode(std::span<const std::string> texts) override
    {
        std::vector<Embedding> out;
        for (const auto& text : texts) {
            Embedding vector(embedding_dimensions, 0.0f);
            vector[text.size() % embedding_dimensions] = 1.0f;
            out.push_back(std::move(vector));
        }
        return out;
    }
};

class AgentHomeIngest : public AgentHome {
protected:
    AgentHomeIngest()
    {
        store.replace(memory::open(database.path() / "memory.db").value());
    }

    std::int64_t ingest_count(std::string_view sql)
    {
        return store.with([&](sqlite::Database& db) { return test_support::query_int(db.get(), sql).value(); });
    }

    tbk::testing::TempFolder database;
    MemoryDb store;
    EmbedderSlot embedder{[] { return Result<std::unique_ptr<TextEncoder>>(std::make_unique<LengthEncoder>()); }};
};

TEST_F(AgentHomeIngest, StoresEveryAgentsSessionsAndAgainWithoutLeftovers)
{
    // Each fixture session's segments, counted by hand from its file.
    const auto expected = Json::parse(R"({
        "byProvider": {"antigravity": {"chunks": 5, "sessions": 1}, "claude": {"chunks": 15, "sessions": 1},
                       "codex": {"chunks": 9, "sessions": 1}, "vibe": {"chunks": 3, "sessions": 1}},
        "chunks": 32, "sessionsIngested": 4, "transcriptsFound": 4})");
    const auto first = ingest_project(store, project);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(encode(*first), expected);
    EXPECT_EQ(to_compact_json(encode(*first)).substr(0, 15), R"({"byProvider":{)");
    // The chunks carry the project as the caller gave it, whatever the transcript recorded.
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks WHERE project = '/work/demo-app'"), 32);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks WHERE session_id = 'vibe:a1b2c3d4-1111-4222-8333-944455556666' "
                           "AND source LIKE '%/messages.jsonl'"),
              3);

    ASSERT_TRUE(vector_index_available());
    const auto filled = store.with([&](sqlite::Database& db) { return kb::backfill_embeddings(db.get(), 1000, embedder); });
    ASSERT_TRUE(filled.has_value()) << filled.error().text;
    EXPECT_EQ(filled->remaining, 0);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM vec_kb"), 32);

    // Again: the same report, the same chunks under new ids, and no vector of a chunk that is gone.
    const auto second = ingest_project(store, project);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(encode(*second), expected);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks"), 32);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM vec_kb WHERE rowid NOT IN (SELECT id FROM kb_chunks)"), 0);
}

TEST_F(AgentHomeIngest, StoresTheRecordedSessionsSegmentBySegment)
{
    const auto expected_report = Json::parse(R"({
        "byProvider": {"claude": {"chunks": 10, "sessions": 1}, "codex": {"chunks": 10, "sessions": 1}},
        "chunks": 20, "sessionsIngested": 2, "transcriptsFound": 2})");
    // The Claude session's segments, each on the line that gave it.
    const auto claude_text = recorded_text(recorded_claude_file);
    const std::vector<RecordedSegment> claude_segments = {
        {{R"("content":"run the listing please")"}, "userMsg"},
        {{R"("role":"assistant")", R"("name":"Bash")"}, "command"},
        {{R"("type":"tool_result","content":"alpha\nbeta)"}, "command"},
        {{R"("content":"change alpha to omega in the notes")"}, "userMsg"},
        {{R"("role":"assistant")", R"("name":"Edit")"}, "fileEdit"},
        {{"has been updated successfully"}, "command"},
        {{R"("content":"break something: read the missing file")"}, "userMsg"},
        {{R"("role":"assistant")", R"("command":"cat missing.txt")"}, "command"},
        {{R"("is_error":true)"}, "error"},
        {{R"("content":"explain the notes file at length")"}, "userMsg"},
    };
    std::vector<std::string> expected_rows;
    for (auto shown : recorded_shown(claude_text, claude_segments))
        expected_rows.push_back("664285d8-ef57-4007-b46c-41efd389c3d6 " + shown.substr(0, shown.find(' ')));
    const auto codex_text = recorded_text(recorded_codex_file);
    for (const auto& shown : recorded_shown(codex_text, recorded_codex_segments()))
        expected_rows.push_back("codex:01a28510-e93f-70c3-818a-ff4701fb114e " + shown.substr(0, shown.find(' ')));

    const auto stored_rows = [&] {
        return store.with([](sqlite::Database& db) {
            std::vector<std::string> rows;
            auto query = sqlite::Statement::prepare(db.get(), "SELECT session_id, segment_kind, source_start, source_end "
                                                              "FROM kb_chunks ORDER BY id")
                             .value();
            while (query.step().value()) {
                EXPECT_EQ(query.column_int(2), query.column_int(3));
                rows.push_back(query.column_text(0).value_or("") + " " + query.column_text(1).value_or("") + "@"
                               + std::to_string(query.column_int(2)));
            }
            return rows;
        });
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto report = ingest_project(store, recorded_project);
        ASSERT_TRUE(report.has_value()) << report.error().text;
        EXPECT_EQ(encode(*report), expected_report);
        EXPECT_EQ(stored_rows(), expected_rows);
    }
}

TEST_F(AgentHomeIngest, ATranscriptThatCannotBeReadKeepsItsStoredChunks)
{
    ASSERT_TRUE(ingest_project(store, project).has_value());
    // This time the Claude transcript is a pipe (never read, never waited on) and Vibe's messages
    // are a folder: both sessions keep what was stored; an emptied Codex file empties its session.
    const auto claude_file = home / ".claude/projects/-work-demo-app/6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b.jsonl";
    std::filesystem::remove(claude_file);
    ASSERT_EQ(::mkfifo(claude_file.c_str(), 0600), 0);
    std::filesystem::remove(vibe_session / "messages.jsonl");
    std::filesystem::create_directories(vibe_session / "messages.jsonl");
    const auto codex_file = codex_dir / "rollout-2026-03-14T09-00-00-0199a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b.jsonl";
    const auto meta_line = tbk::testing::read_text(codex_file).substr(0, tbk::testing::read_text(codex_file).find('\n') + 1);
    tbk::testing::write_text(codex_file, meta_line);

    const auto report = ingest_project(store, project).value();
    EXPECT_EQ(encode(report), Json::parse(R"({"byProvider":{"antigravity":{"chunks":5,"sessions":1}},"chunks":5,
                                              "sessionsIngested":1,"transcriptsFound":4})"));
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks WHERE session_id = '6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b'"), 15);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks WHERE session_id LIKE 'vibe:%'"), 3);
    EXPECT_EQ(ingest_count("SELECT COUNT(*) FROM kb_chunks WHERE session_id LIKE 'codex:%'"), 0);
}

TEST_F(AgentHomeIngest, KeepsTheNewestExcerptsOfALargeTranscriptWithinTheBudget)
{
    // About 3 MB of Codex outputs: every record is read, the session stores the newest 256 KiB.
    std::string text = R"({"type":"session_meta","payload":{"id":"big","cwd":"/work/demo-app"}})" "\n";
    for (int index = 0; index < 8000; ++index)
        text += codex_output("\"" + std::string(390, static_cast<char>('a' + index % 26)) + " " + std::to_string(index) + "\"") + "\n";
    tbk::testing::write_text(codex_dir / "big.jsonl", text);
    ASSERT_TRUE(ingest_project(store, project).has_value());
    const auto bytes = ingest_count("SELECT SUM(LENGTH(CAST(content AS BLOB))) FROM kb_chunks WHERE session_id = 'codex:big'");
    EXPECT_LE(bytes, static_cast<std::int64_t>(session_budget_bytes));
    EXPECT_GT(bytes, static_cast<std::int64_t>(session_budget_bytes) - 400);
    const auto newest = store.with([](sqlite::Database& db) {
        return test_support::query_text(db.get(), "SELECT content FROM kb_chunks WHERE session_id = 'codex:big' ORDER BY id DESC LIMIT 1")
            .value();
    });
    ASSERT_TRUE(newest.has_value());
    EXPECT_TRUE(newest->ends_with(" 7999"));
}

TEST_F(AgentHomeIngest, APoisonedGuardFailsTheIngest)
{
    EXPECT_THROW(store.with([](sqlite::Database&) { throw std::runtime_error("half done"); }), std::runtime_error);
    const auto report = ingest_project(store, project);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text, "verrou mémoire empoisonné");
}

} // namespace
