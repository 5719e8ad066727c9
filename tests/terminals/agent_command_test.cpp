// Agent command lines: conversation arguments, option arguments and environment pairs, the
// pruning after a dangerous mode, the initial-prompt words and the finished local or WSL command.
#include "terminals/agent_command.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using Words = std::vector<std::string>;
using Pairs = std::vector<provider_spec::EnvPair>;

namespace {

struct ConversationCase {
    std::string provider;
    Words new_with_id;
    Words new_without_id;
    Words resume_with_id;
    Words resume_without_id;
};

} // namespace

TEST(AgentLaunchArgv, ConversationArgumentsPerProvider)
{
    const std::vector<ConversationCase> cases = {
        {"claude", {"claude", "--session-id", "U"}, {"claude"}, {"claude", "--resume", "U"}, {"claude"}},
        {"codex", {"codex"}, {"codex"}, {"codex", "resume", "U"}, {"codex", "resume", "--last"}},
        {"opencode", {"opencode"}, {"opencode"}, {"opencode", "--continue"}, {"opencode", "--continue"}},
        {"kimi", {"kimi"}, {"kimi"}, {"kimi", "--continue"}, {"kimi", "--continue"}},
        {"antigravity", {"agy"}, {"agy"}, {"agy", "--conversation", "U"}, {"agy", "--continue"}},
        {"vibe", {"vibe"}, {"vibe"}, {"vibe"}, {"vibe"}},
        {"cursor", {"agent"}, {"agent"}, {"agent"}, {"agent"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.provider);
        EXPECT_EQ(scheduler::agent_launch_argv(item.provider, "U", false).value(), item.new_with_id);
        EXPECT_EQ(scheduler::agent_launch_argv(item.provider, std::nullopt, false).value(), item.new_without_id);
        EXPECT_EQ(scheduler::agent_launch_argv(item.provider, "U", true).value(), item.resume_with_id);
        EXPECT_EQ(scheduler::agent_launch_argv(item.provider, std::nullopt, true).value(), item.resume_without_id);
    }
}

TEST(AgentLaunchArgv, UnknownProvidersFailWithTheirId)
{
    for (const std::string id : {"Kimi", "", "gemini", "claude "}) {
        const auto program = scheduler::agent_program(id);
        ASSERT_FALSE(program.has_value()) << id;
        EXPECT_EQ(program.error().text, "provider inconnu : " + id);
        const auto argv = scheduler::agent_launch_argv(id, "U", true);
        ASSERT_FALSE(argv.has_value()) << id;
        EXPECT_EQ(argv.error().text, "provider inconnu : " + id);
    }
}

namespace {

struct CommandOptionCase {
    std::string name;
    std::string provider;
    std::string values; // JSON text
    Words arguments;    // after the program
    Pairs environment;
};

void PrintTo(const CommandOptionCase& item, std::ostream* out) { *out << item.name; }

class BuildOptionArgs : public ::testing::TestWithParam<CommandOptionCase> {};

} // namespace

TEST_P(BuildOptionArgs, AppendsWhatTheValuesAskFor)
{
    const auto& item = GetParam();
    Words arguments{"prog"};
    Pairs environment;
    provider_spec::build_option_args(item.provider, Json::parse(item.values), arguments, environment);
    Words expected{"prog"};
    expected.insert(expected.end(), item.arguments.begin(), item.arguments.end());
    EXPECT_EQ(arguments, expected);
    EXPECT_EQ(environment, item.environment);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildOptionArgs,
    ::testing::Values(
        CommandOptionCase{"EmptyValues", "claude", R"({})", {}, {}},
        CommandOptionCase{"NotAnObject", "claude", R"(["--model"])", {}, {}},
        CommandOptionCase{"TextTrimmedOfUnicodeSpace", "claude", "{\"model\":\"\\u00a0\\u3000 opus\\u2028\\t\"}",
                   {"--model", "opus"}, {}},
        CommandOptionCase{"BlankTextAddsNothing", "claude", "{\"model\":\" \\u00a0\\n\"}", {}, {}},
        CommandOptionCase{"TextOfWrongTypeAddsNothing", "claude", R"({"model":42,"appendSystemPrompt":["a"]})", {}, {}},
        CommandOptionCase{"EnumOutsideItsChoicesPassesOn", "claude", R"({"effort":"ultra"})", {"--effort", "ultra"}, {}},
        CommandOptionCase{"CodexEffortIsAConfigOverride", "codex", R"({"effort":" high "})",
                   {"--config", "model_reasoning_effort=high"}, {}},
        CommandOptionCase{"CommaListFromLines", "claude", R"({"allowedTools":"Edit\r\n\n  Read  \n"})",
                   {"--allowedTools", "Edit,Read"}, {}},
        CommandOptionCase{"RepeatListFromLines", "claude", R"({"addDir":" /a \n\n/b c\n"})",
                   {"--add-dir", "/a", "--add-dir", "/b c"}, {}},
        CommandOptionCase{"ListFromArraySkipsOtherElements", "codex", R"({"config":[" x=1 ", 3, "", null, "y=2"]})",
                   {"--config", "x=1", "--config", "y=2"}, {}},
        CommandOptionCase{"ListOfWrongTypeAddsNothing", "claude", R"({"addDir":{"a":"b"},"allowedTools":true})", {}, {}},
        CommandOptionCase{"ArgsKeepLinesWholeAndDropRefusedFirstWords", "claude",
                   R"({"extraArgs":"--print\n-p word\n--prompt=hello\n--model sonnet\nexec\nexecute now\n--output-format json\n--print-timeout=3\n--json-schema x\n  --debug  \n"})",
                   {"--model sonnet", "execute now", "--debug"}, {}},
        CommandOptionCase{"ArgsFromArray", "codex", R"({"extraArgs":["-p", " --foo bar ", 1, "exec=1"]})", {"--foo bar"}, {}},
        CommandOptionCase{"ToggleOnlyForJsonTrue", "claude", R"({"verbose":"true","ide":1,"dangerous":false})", {}, {}},
        CommandOptionCase{"TogglesInFieldOrder", "claude", R"({"verbose":true,"ide":true})", {"--ide", "--verbose"}, {}},
        CommandOptionCase{"ToggleEnvironmentPair", "opencode", R"({"dangerous":true})", {},
                   {{"OPENCODE_PERMISSION", R"({"*":"allow"})"}}},
        CommandOptionCase{"KeyvalLines", "kimi",
                   "{\"env\":\"  NAME  =  two words  \\r\\n=skip\\nnoequals\\n\\nEMPTY=\\nURL=a=b=c\"}", {},
                   {{"NAME", "two words"}, {"EMPTY", ""}, {"URL", "a=b=c"}}},
        CommandOptionCase{"KeyvalObjectInByteOrderTextsOnly", "codex", R"({"env":{"b":"2","B":"1","a":" x ","n":3}})", {},
                   {{"B", "1"}, {"a", " x "}, {"b", "2"}}},
        CommandOptionCase{"EnvironmentAfterToggle", "opencode", R"({"env":"A=1","dangerous":true,"model":"m"})",
                   {"--model", "m"}, {{"OPENCODE_PERMISSION", R"({"*":"allow"})"}, {"A", "1"}}},
        CommandOptionCase{"KeysOutsideTheSpecIgnored", "vibe", R"({"effort":"high","sandbox":true,"agent":"plan"})",
                   {"--agent", "plan"}, {}},
        CommandOptionCase{"CursorHasOnlyTheCommonFields", "cursor", R"({"model":"x","effort":"high","extraArgs":"--x"})",
                   {"--x"}, {}},
        CommandOptionCase{"UnknownProviderAddsNothing", "gemini", R"({"model":"x","extraArgs":"--x","env":"A=1"})", {}, {}},
        CommandOptionCase{"FieldsFollowSpecOrderNotValueOrder", "antigravity",
                   R"({"logFile":"l","model":"m","addDir":"d","effort":"low"})",
                   {"--model", "m", "--effort", "low", "--add-dir", "d", "--log-file", "l"}, {}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    DangerousModes, BuildOptionArgs,
    ::testing::Values(
        CommandOptionCase{"KimiYoloKeepsOnlyYolo", "kimi", R"({"plan":true,"auto":true,"yolo":true})", {"--yolo"}, {}},
        CommandOptionCase{"KimiAutoDropsPlan", "kimi", R"({"plan":true,"auto":true})", {"--auto"}, {}},
        CommandOptionCase{"KimiPlanAlone", "kimi", R"({"plan":true})", {"--plan"}, {}},
        CommandOptionCase{"ClaudeDropsPermissionModeWithValue", "claude",
                   R"({"permissionMode":"plan","dangerous":true,"verbose":true})",
                   {"--dangerously-skip-permissions", "--verbose"}, {}},
        CommandOptionCase{"ClaudeKeepsPermissionModeWithoutDangerous", "claude", R"({"permissionMode":"plan"})",
                   {"--permission-mode", "plan"}, {}},
        CommandOptionCase{"CodexDropsApprovalSandboxAndFullAuto", "codex",
                   R"({"dangerous":true,"sandbox":"read-only","askForApproval":"never","fullAuto":true,"search":true})",
                   {"--dangerously-bypass-approvals-and-sandbox", "--search"}, {}},
        CommandOptionCase{"AntigravityDropsModeWithValue", "antigravity", R"({"mode":"plan","dangerous":true})",
                   {"--dangerously-skip-permissions"}, {}},
        CommandOptionCase{"OnlyTheFirstOccurrenceGoes", "claude",
                   R"({"permissionMode":"plan","dangerous":true,"extraArgs":"--permission-mode\nauto"})",
                   {"--dangerously-skip-permissions", "--permission-mode", "auto"}, {}},
        CommandOptionCase{"JoinedFlagIsNotRemoved", "antigravity", R"({"dangerous":true,"extraArgs":"--mode=plan"})",
                   {"--dangerously-skip-permissions", "--mode=plan"}, {}},
        CommandOptionCase{"ExtraArgsCanTurnOnTheDangerousMode", "claude",
                   R"({"permissionMode":"plan","extraArgs":"--dangerously-skip-permissions"})",
                   {"--dangerously-skip-permissions"}, {}},
        CommandOptionCase{"FlagAtTheEndLosesOnlyItself", "codex",
                   R"({"dangerous":true,"extraArgs":"--ask-for-approval"})",
                   {"--dangerously-bypass-approvals-and-sandbox"}, {}},
        CommandOptionCase{"EnvironmentIsNeverPruned", "opencode", R"({"dangerous":true,"env":"OPENCODE_PERMISSION=x"})", {},
                   {{"OPENCODE_PERMISSION", R"({"*":"allow"})"}, {"OPENCODE_PERMISSION", "x"}}}),
    [](const auto& info) { return info.param.name; });

TEST(BuildOptionArgs, RoutingOverridesOnlyReachFieldsTheProviderHas)
{
    const Json overrides = {{"model", "m"}, {"effort", "high"}};
    const std::vector<std::pair<std::string, Words>> cases = {
        {"claude", {"--model", "m", "--effort", "high"}},
        {"codex", {"--model", "m", "--config", "model_reasoning_effort=high"}},
        {"antigravity", {"--model", "m", "--effort", "high"}},
        {"opencode", {"--model", "m"}},
        {"vibe", {"--model", "m"}},
        {"kimi", {"--model", "m"}},
        {"cursor", {}},
    };
    for (const auto& [provider, expected] : cases) {
        Words arguments;
        Pairs environment;
        provider_spec::build_option_args(provider, overrides, arguments, environment);
        EXPECT_EQ(arguments, expected) << provider;
    }
}

TEST(InitialPromptWords, NeverReadAsAnOption)
{
    const std::vector<std::tuple<std::string, std::string, Words>> cases = {
        {"claude", "  fix the bug \n", {"--", "fix the bug"}},
        {"claude", "-v please", {"--", "-v please"}},
        {"antigravity", " go ", {"--prompt-interactive", "go"}},
        {"antigravity", "--help me", {"--prompt-interactive", " --help me"}},
        {"codex", "\u00a0write tests\u3000", {"write tests"}},
        {"codex", "-p now", {" -p now"}},
        {"opencode", "--version", {" --version"}},
        {"kimi", "a - b", {"a - b"}},
        {"vibe", "-", {" -"}},
        {"cursor", "-x", {" -x"}},
        {"claude", " \t\n", {}},
        {"codex", "", {}},
    };
    for (const auto& [provider, prompt, words] : cases)
        EXPECT_EQ(pty::initial_prompt_words(provider, prompt), words) << provider << " [" << prompt << "]";
}

TEST(ShellQuote, SingleQuotesEverything)
{
    EXPECT_EQ(pty::shell_quote(""), "''");
    EXPECT_EQ(pty::shell_quote("a b"), "'a b'");
    EXPECT_EQ(pty::shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(pty::shell_quote("$HOME `x` \"q\" \\ ;|&"), "'$HOME `x` \"q\" \\ ;|&'");
}

TEST(AgentCommand, WslRunsOneQuotedLineInALoginBash)
{
    const std::vector<std::tuple<std::string, Pairs, std::string>> cases = {
        {"NoPairsNoEnvWord", {}, "'claude' '--' 'say '\\''hi'\\'''"},
        {"PairsAfterEnv", {{"A", "it's"}, {"B", "x y"}}, "'env' 'A=it'\\''s' 'B=x y' 'claude' '--' 'say '\\''hi'\\'''"},
    };
    for (const auto& [name, pairs, line] : cases) {
        SCOPED_TRACE(name);
        pty::AgentCommandInput input;
        input.words = {"claude", "--", "say 'hi'"};
        input.option_environment = pairs;
        input.project = "/home/me/my project";
        input.target = WslTarget{"Ubuntu 24"};
        input.path_value = "/not/used";
        const auto command = pty::agent_command(input);
        EXPECT_EQ(command.argv,
                  (Words{"wsl.exe", "-d", "Ubuntu 24", "--cd", "/home/me/my project", "--", "bash", "-lic", line}));
        EXPECT_FALSE(command.working_folder.has_value());
        EXPECT_EQ(command.environment,
                  (std::map<std::string, std::string>{{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}));
    }
}

TEST(AgentCommand, LocalRunsTheProgramWithExplicitEnvironment)
{
    pty::AgentCommandInput input;
    input.words = {"codex", "resume", "--last", "a \"quoted\" & piped | word"};
    input.option_environment = {{"A", "1"}, {"TERM", "dumb"}, {"A", "2"}};
    input.project = "/work/project";
    input.target = LocalTarget{};
    input.path_value = "/opt/bin:/usr/bin";
    const auto command = pty::agent_command(input);
    EXPECT_EQ(command.argv, (Words{"codex", "resume", "--last", "a \"quoted\" & piped | word"}));
    EXPECT_EQ(command.working_folder, std::filesystem::path("/work/project"));
    // The option pairs come last, so a later pair of a name wins, even over TERM.
    EXPECT_EQ(command.environment, (std::map<std::string, std::string>{
                                       {"A", "2"}, {"COLORTERM", "truecolor"}, {"PATH", "/opt/bin:/usr/bin"}, {"TERM", "dumb"}}));

    input.path_value.reset();
    EXPECT_FALSE(pty::agent_command(input).environment.contains("PATH"));
}
