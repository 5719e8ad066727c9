// Agent launches with fake agent programs on a test PATH: each records its arguments, working
// folder and environment into the project folder, then prints a line.
#include "core/clock.hpp"
#include "extensions/mcp_wiring.hpp"
#include "extensions/vault_link.hpp"
#include "memory/inject.hpp"
#include "memory/mcp_entries.hpp"
#include "memory/memories.hpp"
#include "memory/project_block.hpp"
#include "memory/project_memory.hpp"
#include "memory/project_store.hpp"
#include "memory/store.hpp"
#include "platform/folders.hpp"
#include "platform/winpath.hpp"
#include "routing/quota.hpp"
#include "shell/agent_launch.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/event_stream.hpp"
#include "support/fake_program.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "ui_host/loopback.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <stdexcept>
#include <thread>

using namespace tbk;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using tbk::testing::ScopedVariable;

namespace {

constexpr auto launch_patience = 20s;

/// What a fake agent saw.
struct Record {
    std::string program;
    Words arguments;
    std::string folder;
    std::map<std::string, std::string> environment;
};

constexpr const char* fake_agent = R"SH(#!/bin/sh
name=$(basename "$0")
{
  printf 'program=%s\n' "$name"
  for word in "$@"; do printf 'arg=%s\n' "$word"; done
  printf 'pwd=%s\n' "$(pwd)"
  env | sed 's/^/env:/'
} > ".record-$name.tmp"
mv ".record-$name.tmp" "record-$name"
echo "fake $name is up"
exec cat
)SH";

class AgentLaunchTest : public ::testing::Test {
protected:
    AgentLaunchTest()
    {
        std::filesystem::create_directories(bin.path());
        for (const char* program : {"claude", "codex", "opencode", "vibe", "kimi", "agent", "agy"}) {
            const auto file = bin.path() / program;
            std::ofstream(file) << fake_agent;
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        state.data_root = data.path();
        // The memory servers' wiring has its own test; the others check the agents' words alone.
        state.settings.with([](settings::AppSettings& settings) {
            settings.routing.enabled = false;
            settings.memory.wireMcpEnabled = false;
        });
    }

    /// A fresh project folder.
    std::string project(const std::string& name)
    {
        const auto folder = projects.path() / name;
        std::filesystem::create_directories(folder);
        return folder.string();
    }

    pty::AgentLaunch launch(const std::string& id, const std::string& provider, const std::string& folder)
    {
        pty::AgentLaunch request;
        request.id = id;
        request.provider = provider;
        request.project = folder;
        return request;
    }

    static std::optional<Record> wait_for_record(const std::string& folder, const std::string& program)
    {
        const auto file = std::filesystem::path(folder) / ("record-" + program);
        const auto deadline = std::chrono::steady_clock::now() + launch_patience;
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        Record record;
        std::ifstream input(file);
        std::string line;
        while (std::getline(input, line)) {
            if (line.starts_with("program=")) record.program = line.substr(8);
            else if (line.starts_with("arg=")) record.arguments.push_back(line.substr(4));
            else if (line.starts_with("pwd=")) record.folder = line.substr(4);
            else if (line.starts_with("env:")) {
                const auto equals = line.find('=');
                if (equals != std::string::npos) record.environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
            }
        }
        return record;
    }

    std::uint32_t launches_counted(const std::string& provider)
    {
        return state.quota.with([&](const routing::QuotaStore& store) {
            const auto found = store.providers.find(provider);
            return found == store.providers.end() ? 0u : found->second.launches;
        });
    }

    tbk::testing::TempFolder data;
    tbk::testing::TempFolder projects;
    tbk::testing::TempFolder bin;
    // No login shell: agents get exactly the test PATH, and no test waits for a user's profile.
    ScopedVariable no_login_shell{"SHELL", ""};
    ScopedVariable path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
    AppState state;
};

struct ProviderCase {
    std::string name;
    std::string provider;
    std::optional<std::string> uuid;
    bool resume;
    std::optional<std::string> prompt;
    std::string program;
    Words arguments;
};

void PrintTo(const ProviderCase& item, std::ostream* out) { *out << item.name; }

class AgentLaunchProviders : public AgentLaunchTest, public ::testing::WithParamInterface<ProviderCase> {};

} // namespace

TEST_P(AgentLaunchProviders, StartsTheAgentWithItsWordsFolderAndTerminal)
{
    const auto& item = GetParam();
    const auto folder = project("p");
    auto request = launch("a1", item.provider, folder);
    request.session_uuid = item.uuid;
    request.resume = item.resume;
    request.initial_prompt = item.prompt;
    const auto started = pty::spawn_agent_session(state, request);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_TRUE(state.terminals.has_session("a1"));
    EXPECT_EQ(state.terminals.screens().session_labels("a1"), (screen::SessionLabels{item.provider, folder}));

    auto record = wait_for_record(folder, item.program);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, item.arguments);
    EXPECT_EQ(std::filesystem::canonical(record->folder), std::filesystem::canonical(folder));
    EXPECT_EQ(record->environment["TERM"], "xterm-256color");
    EXPECT_EQ(record->environment["COLORTERM"], "truecolor");
    EXPECT_EQ(record->environment["PATH"], bin.path().string() + ":/usr/bin:/bin");
    state.terminals.kill_all();
}

INSTANTIATE_TEST_SUITE_P(
    Providers, AgentLaunchProviders,
    ::testing::Values(
        ProviderCase{"ClaudeNew", "claude", "U-1", false, std::nullopt, "claude", {"--session-id", "U-1"}},
        ProviderCase{"ClaudeResumePrompt", "claude", "U-1", true, "  -fix it  ", "claude", {"--resume", "U-1", "--", "-fix it"}},
        ProviderCase{"ClaudeBlankPrompt", "claude", std::nullopt, false, " \n ", "claude", {}},
        ProviderCase{"CodexResumeLast", "codex", std::nullopt, true, "go on", "codex", {"resume", "--last", "go on"}},
        ProviderCase{"CodexNewWithId", "codex", "U-2", false, "-v", "codex", {" -v"}},
        ProviderCase{"OpenCodeContinue", "opencode", "U-3", true, std::nullopt, "opencode", {"--continue"}},
        ProviderCase{"KimiNew", "kimi", std::nullopt, false, "a \"quoted\" $HOME & text", "kimi", {"a \"quoted\" $HOME & text"}},
        ProviderCase{"VibeResume", "vibe", "U-4", true, std::nullopt, "vibe", {}},
        ProviderCase{"CursorPrompt", "cursor", std::nullopt, false, "--help", "agent", {" --help"}},
        ProviderCase{"AntigravityResume", "antigravity", "U-5", true, "hi", "agy", {"--conversation", "U-5", "--prompt-interactive", "hi"}},
        ProviderCase{"AntigravityContinue", "antigravity", std::nullopt, true, std::nullopt, "agy", {"--continue"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AgentLaunchTest, RoutingOffStillCountsTheQuotaAndSavesIt)
{
    ::testing::internal::CaptureStderr();
    for (const char* id : {"q1", "q2"}) ASSERT_TRUE(pty::spawn_agent_session(state, launch(id, "codex", project(id))).has_value());
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("routing["), std::string::npos) << errors;
    EXPECT_EQ(launches_counted("codex"), 2u);
    EXPECT_EQ(routing::load_quota_store(data.path()).providers.at("codex").launches, 2u);
    EXPECT_TRUE(state.routing_decisions.copy().empty());
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, OverridesWinOverTheRoutedModelWhichWinsOverStoredValues)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.enabled = true;
        settings.routing.defaultTier = routing::Tier::Deep;
        settings.providers["claude"] = Json{{"model", "stored"}, {"effort", "low"}, {"verbose", true}};
    });
    const auto folder = project("r");
    auto request = launch("r1", "claude", folder);
    request.overrides = Json{{"model", "per-launch"}};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, request).has_value());
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("routing[r1] claude → tier deep (default)\n"), std::string::npos) << errors;

    auto record = wait_for_record(folder, "claude");
    ASSERT_TRUE(record.has_value());
    // The default map gives deep claude "opus"/"high": the effort is routed, the model is the launch's.
    EXPECT_EQ(record->arguments, (Words{"--model", "per-launch", "--effort", "high", "--verbose"}));
    const auto decisions = state.routing_decisions.copy();
    ASSERT_TRUE(decisions.contains("r1"));
    EXPECT_EQ(decisions.at("r1")["overrides"], (Json{{"model", "opus"}, {"effort", "high"}}));
    EXPECT_EQ(launches_counted("claude"), 1u);
    // The stored settings never change.
    EXPECT_EQ(state.settings.copy().providers.at("claude")["model"], "stored");
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, ADeepBriefGetsTheMappedModelAndEffort)
{
    state.settings.with([](settings::AppSettings& settings) { settings.routing.enabled = true; });
    const auto folder = project("deep");
    auto request = launch("d1", "claude", folder);
    request.initial_prompt = "  analyse le module  ";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, request).has_value());
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("routing[d1] claude → tier deep (heuristic)\n"), std::string::npos) << errors;

    auto record = wait_for_record(folder, "claude");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, (Words{"--model", "opus", "--effort", "high", "--", "analyse le module"}));
    const auto decision = state.routing_decisions.copy().at("d1");
    EXPECT_EQ(decision["tier"], "deep");
    EXPECT_EQ(decision["quotaStatus"], "ok");
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, AHotQuotaIsReroutedInTheDecisionButStartsTheRequestedProvider)
{
    const auto now = static_cast<std::uint64_t>(now_seconds());
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.enabled = true;
        settings.routing.quota.alternates = {"claude", "kimi", "codex"};
        settings.providers["claude"] = Json{{"verbose", true}};
    });
    state.quota.with([&](routing::QuotaStore& store) {
        // Default budget and reserve: 136 launches are hot.
        store.providers["claude"] = routing::ProviderQuota{now - 10, 136, false};
        store.providers["kimi"] = routing::ProviderQuota{now - 10, 136, false};
    });
    const auto folder = project("hot");
    auto request = launch("h1", "claude", folder);
    request.initial_prompt = "#deep";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, request).has_value());
    ::testing::internal::GetCapturedStderr();

    // The decision moves the work to the first fit alternate, with that alternate's options.
    const auto decision = state.routing_decisions.copy().at("h1");
    EXPECT_EQ(decision["provider"], "codex");
    EXPECT_EQ(decision["requestedProvider"], "claude");
    EXPECT_EQ(decision["overrides"], (Json{{"model", "gpt-5.6-sol"}, {"effort", "high"}}));
    EXPECT_EQ(decision["quotaStatus"], "hot");
    EXPECT_EQ(decision["reason"], "tier deep (tag) · quota claude hot → bascule sur codex");
    // The launch starts the provider it was asked for, without the other provider's model.
    auto record = wait_for_record(folder, "claude");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, (Words{"--verbose", "--", "#deep"}));
    EXPECT_EQ(launches_counted("claude"), 137u);
    EXPECT_EQ(launches_counted("codex"), 0u);
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, APinnedModelIsNeverRerouted)
{
    const auto now = static_cast<std::uint64_t>(now_seconds());
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.enabled = true;
        settings.routing.quota.alternates = {"codex"};
        settings.providers["claude"] = Json{{"modelPinned", true}, {"model", "sonnet"}};
    });
    state.quota.with([&](routing::QuotaStore& store) { store.providers["claude"] = routing::ProviderQuota{now - 10, 0, true}; });
    const auto folder = project("pinned");
    auto request = launch("p1", "claude", folder);
    request.initial_prompt = "#deep";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, request).has_value());
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("routing[p1] claude → modèle épinglé\n"), std::string::npos) << errors;

    const auto decision = state.routing_decisions.copy().at("p1");
    EXPECT_EQ(decision["provider"], "claude");
    EXPECT_EQ(decision["source"], "pinned");
    EXPECT_EQ(decision["overrides"], Json::object());
    EXPECT_FALSE(decision.contains("quotaStatus"));
    auto record = wait_for_record(folder, "claude");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, (Words{"--model", "sonnet", "--", "#deep"}));
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, OptionEnvironmentPairsApplyInOrder)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.providers["opencode"] = Json{{"dangerous", true}, {"env", "A=1\nB = two words \nA=3\nTERM=dumb"}};
    });
    const auto folder = project("e");
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("e1", "opencode", folder)).has_value());
    auto record = wait_for_record(folder, "opencode");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, Words{});
    EXPECT_EQ(record->environment["OPENCODE_PERMISSION"], R"({"*":"allow"})");
    EXPECT_EQ(record->environment["A"], "3");
    EXPECT_EQ(record->environment["B"], "two words");
    EXPECT_EQ(record->environment["TERM"], "dumb");
    EXPECT_EQ(record->environment["COLORTERM"], "truecolor");
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, DuplicateIdStartsNothing)
{
    const auto first = project("d1");
    const auto second = project("d2");
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("dup", "claude", first)).has_value());
    ASSERT_TRUE(wait_for_record(first, "claude").has_value());
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("dup", "codex", second)).has_value());
    EXPECT_EQ(launches_counted("claude"), 1u);
    EXPECT_EQ(launches_counted("codex"), 0u);
    EXPECT_EQ(state.terminals.screens().session_labels("dup"), (screen::SessionLabels{"claude", first}));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(second) / "record-codex"));
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, UnknownProviderChangesNothing)
{
    state.settings.with([](settings::AppSettings& settings) {
        settings.routing.enabled = true;
        settings.routing.defaultTier = routing::Tier::Std;
    });
    const auto folder = project("u");
    for (const std::string provider : {"gemini", "Claude", ""}) {
        const auto result = pty::spawn_agent_session(state, launch("u1", provider, folder));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "provider inconnu : " + provider);
    }
    EXPECT_FALSE(state.terminals.has_session("u1"));
    EXPECT_TRUE(state.terminals.screens().session_ids().empty());
    EXPECT_TRUE(state.routing_decisions.copy().empty());
    EXPECT_TRUE(state.quota.copy().providers.empty());
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(AgentLaunchTest, MissingProgramKeepsTheBookkeepingAndDropsTheScreen)
{
    ScopedVariable empty_path{"PATH", (projects.path() / "nothing-here").string()};
    const auto result = pty::spawn_agent_session(state, launch("m1", "kimi", project("m")));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("kimi"), std::string::npos) << result.error().text;
    EXPECT_FALSE(state.terminals.has_session("m1"));
    EXPECT_FALSE(state.terminals.screens().session_labels("m1").has_value());
    EXPECT_EQ(launches_counted("kimi"), 1u);
}

TEST_F(AgentLaunchTest, AgyInstalledInTheUserDataFolderIsLaunchedWhereTheProbeFindsIt)
{
    // agy is on no PATH folder, only in its own install folder under the user's data folder.
    tbk::testing::TempFolder data_home;
    ScopedVariable xdg{"XDG_DATA_HOME", data_home.path().string()};
    std::filesystem::remove(bin.path() / "agy");
    const auto installed = data_home.path() / "agy" / "bin" / "agy";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(bin.path() / "codex", installed);
    ASSERT_TRUE(winpath::executable_on_path("agy"));

    const auto folder = project("g");
    const auto started = pty::spawn_agent_session(state, launch("g1", "antigravity", folder));
    ASSERT_TRUE(started.has_value()) << started.error().text;
    const auto record = wait_for_record(folder, "agy");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, Words{});
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, MemoryBlockFollowsTheInjectionSetting)
{
    state.memory_db.replace(memory::open_in_memory().value());
    const auto folder = project("mem");
    state.memory_db.with([&](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO memories(project, kind, content, created_at, updated_at) "
                                           "VALUES (NULL, 'feedback', 'run the tests\nfirst', 1, 1)")
                        .has_value());
    });
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("b1", "claude", folder)).has_value());
    const auto file = std::filesystem::path(folder) / "CLAUDE.md";
    const auto text = [&] {
        std::ifstream input(file);
        return std::string(std::istreambuf_iterator<char>(input), {});
    };
    EXPECT_EQ(text(), "<!-- LORECASK:BEGIN (généré — ne pas éditer à la main) -->\n"
                      "## Mémoire persistante (rappel automatique)\n"
                      "- [feedback] run the tests first\n"
                      "<!-- LORECASK:END -->\n");
    state.terminals.kill_all();

    state.settings.with([](settings::AppSettings& settings) { settings.memory.injectFileEnabled = false; });
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("b2", "claude", folder)).has_value());
    EXPECT_EQ(text(), "\n");
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, APoisonedMemoryStoreLeavesTheInstructionFileAndStillLaunches)
{
    state.memory_db.replace(memory::open_in_memory().value());
    const auto folder = project("poisoned");
    const auto file = std::filesystem::path(folder) / "CLAUDE.md";
    {
        std::ofstream(file) << "user text\n";
    }
    // A memory that a healthy store would write into the block.
    EXPECT_THROW(state.memory_db.with([](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO memories(project, kind, content, created_at, updated_at) "
                                           "VALUES (NULL, 'user', 'a global memory', 1, 1)").has_value());
        throw std::runtime_error("boom");
    }), std::runtime_error);
    ASSERT_TRUE(state.memory_db.poisoned());
    ASSERT_FALSE(memory::lock_store(state.memory_db).has_value());
    ::testing::internal::CaptureStderr();
    const auto started = pty::spawn_agent_session(state, launch("p1", "claude", folder));
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_NE(errors.find("lorecask Voie B: verrou mémoire indisponible\n"), std::string::npos) << errors;
    std::ifstream input(file);
    const std::string text(std::istreambuf_iterator<char>(input), {});
    // Only the project block may have been added; the memory block never was.
    EXPECT_TRUE(text.starts_with("user text\n")) << text;
    EXPECT_EQ(text.find("LORECASK:BEGIN"), std::string::npos) << text;
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, AnInstructionFileThatIsNotUtf8IsLeftAsItIsAndTheAgentStarts)
{
    state.memory_db.replace(memory::open_in_memory().value());
    state.project_registry.replace(project_memory::open_registry_in_memory().value());
    const auto folder = project("latin1");
    const ProjectRef project_ref{folder, LocalTarget{}};
    // An approved global memory and an approved fact: a readable file would get both blocks.
    state.memory_db.with([&](sqlite::Database& db) {
        ASSERT_TRUE(memory::store::insert_with_status(db.get(), {std::nullopt, memory::MemoryKind::Feedback, "run the tests first", nullptr},
                                                      "approved")
                        .has_value());
    });
    {
        auto opened = project_memory::open_store_for_project(state.data_root, state.project_registry, project_ref).value();
        ASSERT_TRUE(sqlite::exec(opened.db.get(), "INSERT INTO facts(kind, content, status, created_at, updated_at) "
                                                  "VALUES ('decision', 'sqlite for every store', 'approved', 1, 2)")
                        .has_value());
    }
    const auto file = std::filesystem::path(folder) / "CLAUDE.md";
    const std::string latin1 = "caf\xe9\n";
    {
        std::ofstream(file, std::ios::binary) << latin1;
    }

    ::testing::internal::CaptureStderr();
    const auto started = pty::spawn_agent_session(state, launch("u1", "claude", folder));
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    const auto reason = file.string() + " n'est pas du texte UTF-8)\n";
    EXPECT_NE(errors.find("lorecask Voie B: injection ignorée (" + reason), std::string::npos) << errors;
    EXPECT_NE(errors.find("project-memory: injection ignorée (" + reason), std::string::npos) << errors;
    EXPECT_TRUE(wait_for_record(folder, "claude").has_value());
    EXPECT_EQ(tbk::testing::read_text(file), latin1);
    state.terminals.kill_all();
}

TEST_F(AgentLaunchTest, APoisonedRegistryLockIsLoggedAndTheAgentStillStarts)
{
    state.memory_db.replace(memory::open_in_memory().value());
    state.project_registry.replace(project_memory::open_registry_in_memory().value());
    EXPECT_THROW(state.project_registry.with([](sqlite::Database&) { throw std::runtime_error("holder died"); }),
                 std::runtime_error);
    const auto folder = project("registry-poisoned");

    ::testing::internal::CaptureStderr();
    const auto started = pty::spawn_agent_session(state, launch("r1", "claude", folder));
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_NE(errors.find("mcp: lecture du registre impossible (verrou projects.db indisponible)\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("project-memory: injection ignorée (verrou projects.db indisponible)\n"), std::string::npos)
        << errors;
    EXPECT_TRUE(wait_for_record(folder, "claude").has_value());
    // No project was registered behind the poisoned lock.
    state.project_registry.with([](sqlite::Database& db) {
        auto count = sqlite::Statement::prepare(db.get(), "SELECT COUNT(*) FROM projects").value();
        ASSERT_TRUE(count.step().value());
        EXPECT_EQ(count.column_int(0), 0);
    });
    state.terminals.kill_all();
}

// The page's road: pty_start through the loopback transport, "pty:data" from the event poll,
// and the screen model holding what the agent printed.
TEST_F(AgentLaunchTest, LoopbackStartsAFakeClaudeThatStreamsToThePageAndItsScreen)
{
    ThreadPool pool("test-pool", 2);
    commands::Dispatcher dispatcher(state, pool, pool);
    commands::register_commands(dispatcher);
    SerialLoop loop;
    std::thread loop_thread([&] { loop.run(); });
    auto server = ui_host::LoopbackServer::start(dispatcher, state.events, loop).value();
    httplib::Client client("127.0.0.1", server->port());
    const httplib::Headers headers{{"X-Tbk-Token", server->token()}};

    const auto folder = project("loop");
    const Json call = {{"cmd", "pty_start"},
                       {"args",
                        {{"id", "web-1"}, {"cwd", folder}, {"provider", "claude"}, {"sessionUuid", nullptr}, {"resume", false},
                         {"cols", 100}, {"rows", 30}, {"settingsOverride", {{"model", "sonnet"}}}}}};
    const auto answer = client.Post("/invoke", headers, call.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(answer->body), (Json{{"ok", true}, {"value", nullptr}}));

    std::string streamed;
    std::uint64_t after = 0;
    const auto deadline = std::chrono::steady_clock::now() + launch_patience;
    while (streamed.find("fake claude is up") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const auto body = tbk::testing::read_events(server->port(), server->token(), after, std::chrono::milliseconds(500));
        for (const auto& event : body["events"])
            if (event["name"] == "pty:data" && event["payload"]["id"] == "web-1") streamed += event["payload"]["data"].get<std::string>();
        after = body["next"].get<std::uint64_t>();
    }
    EXPECT_NE(streamed.find("fake claude is up"), std::string::npos) << streamed;
    const auto lines = state.terminals.screens().lines("web-1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "fake claude is up"), lines.end());
    auto record = wait_for_record(folder, "claude");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, (Words{"--model", "sonnet"}));

    const Json unknown = {{"cmd", "pty_start"},
                          {"args", {{"id", "web-2"}, {"cwd", folder}, {"provider", "nope"}, {"resume", false}, {"cols", 80}, {"rows", 24}}}};
    const auto refused = client.Post("/invoke", headers, unknown.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(Json::parse(refused->body), (Json{{"ok", false}, {"error", "provider inconnu : nope"}}));

    state.terminals.kill_all();
    server->stop();
    loop.stop();
    loop_thread.join();
}

// The launch's memory: with approved memories and facts, a Claude launch through the page's
// road writes both generated blocks and both memory-server files and hands the files to the
// agent; once they are rejected, the next launch empties the blocks.
TEST_F(AgentLaunchTest, LoopbackLaunchWritesTheMemoryBlocksAndServerFilesAndEmptiesThemAfterRejection)
{
    const auto program_folder = platform::program_folder();
    ASSERT_TRUE(program_folder.has_value());
    ASSERT_TRUE(memory::mcp::is_executable_file(*program_folder / std::string(memory::mcp::server_program_name)))
        << "build lorecask_mcp beside the test program";
    state.settings.with([](settings::AppSettings& settings) { settings.memory.wireMcpEnabled = true; });
    state.memory_db.replace(memory::open_in_memory().value());
    state.project_registry.replace(project_memory::open_registry_in_memory().value());
    const auto folder = project("remembered");
    const ProjectRef project_ref{folder, LocalTarget{}};

    std::int64_t memory_id = 0;
    state.memory_db.with([&](sqlite::Database& db) {
        memory_id = memory::store::insert(db.get(), {folder, memory::MemoryKind::Feedback, "run the tests first", nullptr}).value();
    });
    {
        auto opened = project_memory::open_store_for_project(state.data_root, state.project_registry, project_ref).value();
        ASSERT_TRUE(sqlite::exec(opened.db.get(), "INSERT INTO facts(kind, content, status, created_at, updated_at) "
                                                  "VALUES ('decision', 'sqlite for every store', 'approved', 1, 2)")
                        .has_value());
    }
    {
        std::ofstream(std::filesystem::path(folder) / "CLAUDE.md") << "# Mine\r\n";
    }

    ThreadPool pool("test-pool", 2);
    commands::Dispatcher dispatcher(state, pool, pool);
    commands::register_commands(dispatcher);
    SerialLoop loop;
    std::thread loop_thread([&] { loop.run(); });
    auto server = ui_host::LoopbackServer::start(dispatcher, state.events, loop).value();
    httplib::Client client("127.0.0.1", server->port());
    const httplib::Headers headers{{"X-Tbk-Token", server->token()}};

    // Starts `id` through the loopback transport and waits for its fake agent's record.
    const auto start_through_loopback = [&](const std::string& id) -> std::optional<Record> {
        std::filesystem::remove(std::filesystem::path(folder) / "record-claude");
        const Json call = {{"cmd", "pty_start"},
                           {"args", {{"id", id}, {"cwd", folder}, {"provider", "claude"}, {"resume", false}, {"cols", 80}, {"rows", 24}}}};
        const auto answer = client.Post("/invoke", headers, call.dump(), "application/json");
        if (!answer || Json::parse(answer->body) != Json{{"ok", true}, {"value", nullptr}}) return std::nullopt;
        return wait_for_record(folder, "claude");
    };
    const auto record = start_through_loopback("mem-1");
    ASSERT_TRUE(record.has_value());
    const auto global_file = data.path() / "lorecask-mcp.json";
    const auto project_file = data.path() / ("project-memory-" + project_memory::store_key(project_ref) + ".json");
    EXPECT_EQ(record->arguments, (Words{"--mcp-config", global_file.string(), "--mcp-config", project_file.string()}));
    const auto executable = (*program_folder / std::string(memory::mcp::server_program_name)).string();
    EXPECT_EQ(tbk::testing::read_text(global_file),
              memory::mcp::server_config_text("lorecask", "mcp", data.path() / "memory.db", executable));
    EXPECT_EQ(tbk::testing::read_text(project_file),
              memory::mcp::server_config_text("tbk_project_memory", "project-mcp",
                                              project_memory::store_path_for_project(data.path(), project_ref), executable));
    const std::string memory_head = std::string(memory::inject::begin_marker) + "\n## Mémoire persistante (rappel automatique)\n";
    const auto claude_md = std::filesystem::path(folder) / "CLAUDE.md";
    EXPECT_EQ(tbk::testing::read_text(claude_md), "# Mine\r\n\n" + memory_head + "- [feedback] run the tests first\n" +
                                               std::string(memory::inject::end_marker) + "\n\n" +
                                               project_memory::render_block({{"decision", "sqlite for every store"}}, false) + "\n");
    state.terminals.kill_all();

    state.memory_db.with([&](sqlite::Database& db) { ASSERT_TRUE(memory::store::set_status(db.get(), memory_id, "rejected").value()); });
    {
        auto opened = project_memory::open_store_for_project(state.data_root, state.project_registry, project_ref).value();
        ASSERT_TRUE(sqlite::exec(opened.db.get(), "UPDATE facts SET status='rejected'").has_value());
    }
    ASSERT_TRUE(start_through_loopback("mem-2").has_value());
    EXPECT_EQ(tbk::testing::read_text(claude_md), "# Mine\r\n\n" + memory_head + "_(aucun fait pertinent pour ce contexte)_\n" +
                                               std::string(memory::inject::end_marker) + "\n\n\n");

    state.terminals.kill_all();
    server->stop();
    loop.stop();
    loop_thread.join();
}

TEST_F(AgentLaunchTest, AWslProjectIsRegisteredAndItsUnreachableFileOnlyLogged)
{
    state.project_registry.replace(project_memory::open_registry_in_memory().value());
    const auto folder = project("wsl-side");
    auto request = launch("w1", "codex", folder);
    request.target = Target{WslTarget{"Ubuntu"}};
    ::testing::internal::CaptureStderr();
    const auto started = pty::spawn_agent_session(state, request);
    const auto errors = ::testing::internal::GetCapturedStderr();
    // Whether wsl.exe starts or not, the project block's step has run before it.
    (void)started;
    EXPECT_NE(errors.find("project-memory: injection ignorée ("), std::string::npos) << errors;
    const auto projects = project_memory::list_projects(state.project_registry).value();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects.front().canonicalKey, "wsl://Ubuntu" + folder);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / "AGENTS.md"));
    state.terminals.kill_all();
}

namespace {

/// The data root's per-launch MCP files of `launch_id`.
std::vector<std::filesystem::path> launch_mcp_files(const std::filesystem::path& data_root, const std::string& launch_id)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(data_root)) {
        const auto name = entry.path().filename().string();
        for (const char* stem : {"custom-mcp-", "obsidian-mcp-"})
            if (name.starts_with(stem + launch_id + "-")) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

class AgentLaunchWiringTest : public AgentLaunchTest {
protected:
    AgentLaunchWiringTest()
    {
        state.secrets = platform::user_secret_store(keys / "user.key");
        state.project_registry.replace(project_memory::open_registry_in_memory().value());
        const auto sealed = state.secrets->protect("registry-secret").value();
        state.project_registry.with([&](sqlite::Database& db) {
            auto insert = sqlite::Statement::prepare(
                db.get(), "INSERT INTO mcp_servers(project_id, name, transport, url, token, created_at, updated_at) "
                          "VALUES (NULL, 'api', 'http', 'https://api.example/mcp', ?1, 0, 0)");
            ASSERT_TRUE(insert.has_value());
            insert->bind(1, sealed);
            ASSERT_TRUE(insert->run().has_value());
        });
    }

    /// Turns the vault link of the project in `folder` on, with the key "vault-secret".
    void link_vault_of(const std::string& folder)
    {
        const ProjectRef ref{folder, LocalTarget{}};
        ASSERT_TRUE(project_memory::open_store_for_project(state.data_root, state.project_registry, ref).has_value());
        const auto id = project_memory::project_id(ref);
        mcp_wiring::ObsidianSettingsInput input;
        input.enabled = true;
        input.token = "vault-secret";
        const auto current = mcp_wiring::load_obsidian_settings(state.project_registry, *state.secrets, id);
        ASSERT_TRUE(current.has_value()) << current.error().text;
        const auto saved = mcp_wiring::save_obsidian_settings(state.project_registry, *state.secrets, id, *current, input, 1);
        ASSERT_TRUE(saved.has_value()) << saved.error().text;
    }

    static bool gone_in_time(const std::vector<std::filesystem::path>& files)
    {
        const auto deadline = std::chrono::steady_clock::now() + launch_patience;
        while (std::ranges::any_of(files, [](const auto& file) { return std::filesystem::exists(file); })) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    tbk::testing::TempFolder keys;
};

} // namespace

// Claude gets its per-launch files on the command line; they are its owner's only and go when
// the session ends.
TEST_F(AgentLaunchWiringTest, ClaudeReadsPrivateLaunchFilesThatGoWithTheSession)
{
    const auto folder = project("wired");
    link_vault_of(folder);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("w1", "claude", folder)).has_value());
    const auto record = wait_for_record(folder, "claude");
    const auto diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(record.has_value());
    const auto files = launch_mcp_files(data.path(), "w1");
    ASSERT_EQ(files.size(), 2u);
    // custom-mcp first, then the bridge: the order of the data root's listing is not theirs.
    const auto& custom = files[0];
    const auto& bridge = files[1];
    EXPECT_EQ(record->arguments, (Words{"--mcp-config", custom.string(), "--mcp-config", bridge.string()}));
    EXPECT_NE(tbk::testing::read_text(custom).find("Bearer registry-secret"), std::string::npos);
    EXPECT_NE(tbk::testing::read_text(bridge).find("Bearer vault-secret"), std::string::npos);
    for (const auto& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(diagnostics.find("secret"), std::string::npos) << diagnostics;
    // The agent's project block mentions the vault it was handed.
    EXPECT_NE(tbk::testing::read_text(std::filesystem::path(folder) / "CLAUDE.md").find("Un vault Obsidian est connecté"), std::string::npos);

    state.terminals.kill_session("w1");
    EXPECT_TRUE(gone_in_time(files));
}

TEST_F(AgentLaunchWiringTest, CodexGetsOverridesAndTokensInItsEnvironment)
{
    const auto folder = project("codexed");
    link_vault_of(folder);
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("w2", "codex", folder)).has_value());
    const auto record = wait_for_record(folder, "codex");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments,
              (Words{"--config", R"(mcp_servers.api.url="https://api.example/mcp")",
                     "--config", "mcp_servers.api.startup_timeout_sec=20", "--config",
                     R"(mcp_servers.api.bearer_token_env_var="TBK_MCP_TOKEN_API")", "--config",
                     R"(mcp_servers.obsidian.url="http://127.0.0.1:27123/mcp/")", "--config",
                     R"(mcp_servers.obsidian.bearer_token_env_var="TBK_OBSIDIAN_TOKEN")", "--config",
                     "mcp_servers.obsidian.startup_timeout_sec=20"}));
    EXPECT_EQ(record->environment.at("TBK_MCP_TOKEN_API"), "registry-secret");
    EXPECT_EQ(record->environment.at("TBK_OBSIDIAN_TOKEN"), "vault-secret");
    EXPECT_TRUE(launch_mcp_files(data.path(), "w2").empty());
    state.terminals.kill_all();
}

TEST_F(AgentLaunchWiringTest, AntigravityGetsThePluginFolder)
{
    const auto folder = project("agy");
    link_vault_of(folder);
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("w3", "antigravity", folder)).has_value());
    ASSERT_TRUE(wait_for_record(folder, "agy").has_value());
    const auto config = std::filesystem::path(folder) / ".agents" / "plugins" / "tbk" / "mcp_config.json";
    EXPECT_NE(tbk::testing::read_text(config).find("mcp-remote@0.15.1"), std::string::npos);
    state.terminals.kill_all();
}

// Wiring never stops a launch: an unreadable registry is said, and the agent starts; a launch
// that does not start leaves no file of its own behind.
TEST_F(AgentLaunchWiringTest, TheAgentStartsWhateverWiringMeetsAndFailedStartsLeaveNoFiles)
{
    state.project_registry.with([](sqlite::Database& db) { ASSERT_TRUE(sqlite::exec(db.get(), "DROP TABLE mcp_servers").has_value()); });
    const auto folder = project("unwired");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pty::spawn_agent_session(state, launch("w4", "claude", folder)).has_value());
    ASSERT_TRUE(wait_for_record(folder, "claude").has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("mcp: lecture du registre impossible ("), std::string::npos);
    state.terminals.kill_all();

    state.project_registry.replace(project_memory::open_registry_in_memory().value());
    state.project_registry.with([](sqlite::Database& db) {
        ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO mcp_servers(project_id, name, transport, command, created_at, updated_at) "
                                           "VALUES (NULL, 'fs', 'stdio', 'npx', 0, 0)")
                        .has_value());
    });
    ScopedVariable empty_path{"PATH", (projects.path() / "nothing-here").string()};
    EXPECT_FALSE(pty::spawn_agent_session(state, launch("w5", "claude", project("failed"))).has_value());
    EXPECT_TRUE(launch_mcp_files(data.path(), "w5").empty());
}
