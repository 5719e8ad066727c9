// Terminal sessions on real pseudo terminals, with small sh scripts as shells and agents and a
// recording host in place of the application.
#include "terminals/sessions.hpp"

#include "core/files.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"
#include "terminals/prompt_delivery.hpp"
#include "terminals/utf8_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::terminals;
using namespace std::chrono_literals;

namespace {

/// Generous bound for what a real program does in well under a second.
constexpr auto session_patience = 20s;

struct SessionEvent {
    std::string name;
    Json payload;
};

/// Records every event and call; waits for conditions on them.
class RecordingHost final : public Host {
public:
    explicit RecordingHost(std::filesystem::path root) : m_root(std::move(root)) {}

    void emit(std::string_view name, Json payload) override
    {
        if (before_emit) before_emit(name, payload);
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(name), std::move(payload)});
        m_changed.notify_all();
    }
    std::filesystem::path data_root() const override { return m_root; }
    bool kill_switch() const override { return true; }
    bool auto_distill_on_close() const override { return distill_setting; }
    void start_memory_capture(const MemoryCapture& capture) override
    {
        std::lock_guard lock(m_mutex);
        captures.push_back(capture);
    }

    /// Waits until `condition` holds for the events so far; false after the bound.
    bool wait_for(const std::function<bool(const std::vector<SessionEvent>&)>& condition)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, session_patience, [&] { return condition(m_events); });
    }
    std::vector<SessionEvent> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    /// The "pty:data" text of one session, joined.
    std::string text_of(const std::string& id)
    {
        std::string text;
        for (const auto& event : events())
            if (event.name == "pty:data" && event.payload["id"] == id) text += event.payload["data"].get<std::string>();
        return text;
    }
    bool wait_for_text(const std::string& id, const std::string& part)
    {
        return wait_for([&](const std::vector<SessionEvent>& events) {
            std::string text;
            for (const auto& event : events)
                if (event.name == "pty:data" && event.payload["id"] == id) text += event.payload["data"].get<std::string>();
            return text.find(part) != std::string::npos;
        });
    }
    bool wait_for_exit(const std::string& id)
    {
        return wait_for([&](const std::vector<SessionEvent>& events) {
            return std::any_of(events.begin(), events.end(),
                               [&](const SessionEvent& event) { return event.name == "pty:exit" && event.payload == id; });
        });
    }

    std::vector<MemoryCapture> captures_so_far()
    {
        std::lock_guard lock(m_mutex);
        return captures;
    }

    std::atomic<bool> distill_setting = false;
    /// Called before an event is recorded, outside the lock; set before any session starts.
    std::function<void(std::string_view name, const Json& payload)> before_emit;

private:
    std::filesystem::path m_root;
    std::vector<MemoryCapture> captures;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SessionEvent> m_events;
};

/// Holds the first reader of `host` to send output inside that "pty:data" event until released,
/// so that a test acts while the reader is stopped. Releases in its destructor: a failed
/// assertion must not leave the reader held.
class HeldReader {
public:
    explicit HeldReader(RecordingHost& host) : m_gate(std::make_shared<Gate>())
    {
        m_held = m_gate->held.get_future();
        // Shared with the host, which outlives this object.
        host.before_emit = [gate = m_gate](std::string_view name, const Json&) {
            if (name == "pty:data" && gate->first.exchange(false)) {
                gate->held.set_value();
                gate->opened.wait();
            }
        };
    }
    ~HeldReader() { release(); }
    HeldReader(const HeldReader&) = delete;
    HeldReader& operator=(const HeldReader&) = delete;

    /// Waits until a reader is held; false after the bound.
    bool wait_until_held() { return m_held.wait_for(session_patience) == std::future_status::ready; }
    void release()
    {
        if (!m_open) m_gate->opening.set_value();
        m_open = true;
    }

private:
    struct Gate {
        std::promise<void> held;
        std::promise<void> opening;
        std::shared_future<void> opened = opening.get_future().share();
        std::atomic<bool> first = true;
    };
    std::shared_ptr<Gate> m_gate;
    std::future<void> m_held;
    bool m_open = false;
};

platform::PtyCommand script(const std::string& text)
{
    return platform::PtyCommand{{"/bin/sh", "-c", text}, std::nullopt, {}};
}

/// True when the process is gone or a zombie waiting for someone else (reparented helpers).
bool process_ended(int process_id)
{
    std::ifstream stat("/proc/" + std::to_string(process_id) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state_at = content.rfind(')') + 2;
    return state_at < content.size() && (content[state_at] == 'Z' || content[state_at] == 'X');
}

bool wait_until(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + session_patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// A queued prompt of `agent` whose action and signature are the given ones.
tbk::queue::QueueItem queued_item(std::string agent, std::string project, std::string provider, std::string action,
                                  std::string signature)
{
    mission::Confirmation confirmation{.action_summary = std::move(action), .signature_id = std::move(signature)};
    auto key = mission::prompt_key(confirmation);
    return tbk::queue::new_item(std::move(agent), std::move(project), std::move(provider), std::move(confirmation), false,
                                std::move(key));
}

class SessionsTest : public ::testing::Test {
protected:
    tbk::testing::TempFolder root;
    RecordingHost host{root.path()};
    std::shared_ptr<screen::Store> screens = std::make_shared<screen::Store>();
    std::shared_ptr<mission::Registry> registry = std::make_shared<mission::Registry>();
    std::shared_ptr<tbk::queue::DecisionQueue> queue = std::make_shared<tbk::queue::DecisionQueue>();
    Terminals terminals{host, screens, registry, queue};

    AgentSessionSpec agent(const std::string& id, const std::string& text)
    {
        return AgentSessionSpec{id, "claude", "/projects/demo", std::nullopt, true, script(text), {24, 80}};
    }
};

} // namespace

TEST_F(SessionsTest, ShellStartsInTheProjectFolderAndRunsWhatIsTyped)
{
    const auto command = shell_command(LocalTarget{}, root.path().string(), "/bin/sh", std::getenv("PATH"));
    ASSERT_EQ(terminals.start_shell("sh1", command, {24, 80}).value(), StartOutcome::Started);
    ASSERT_TRUE(terminals.write_session("sh1", "echo \"marker-$((6*7))\"; pwd; echo $TERM\n").has_value());
    EXPECT_TRUE(host.wait_for_text("sh1", "marker-42")) << host.text_of("sh1");
    EXPECT_TRUE(host.wait_for_text("sh1", root.path().string() + "\r\nxterm-256color")) << host.text_of("sh1");
}

TEST_F(SessionsTest, ShellCommandsForEachTarget)
{
    const auto local = shell_command(LocalTarget{}, "/home/u/project", "/bin/zsh", "/opt/bin:/usr/bin");
    EXPECT_EQ(local.argv, (std::vector<std::string>{"/bin/zsh", "-l", "-i"}));
    EXPECT_EQ(local.working_folder, std::filesystem::path("/home/u/project"));
    EXPECT_EQ(local.environment, (std::map<std::string, std::string>{
                                     {"COLORTERM", "truecolor"}, {"PATH", "/opt/bin:/usr/bin"}, {"TERM", "xterm-256color"}}));

    // Without a refreshed PATH the shell inherits this program's PATH.
    const auto inherited = shell_command(LocalTarget{}, "/home/u/project", "/bin/zsh", std::nullopt);
    EXPECT_EQ(inherited.environment, (std::map<std::string, std::string>{{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}));

    const auto wsl = shell_command(WslTarget{"Ubuntu 24"}, "/home/u/project", "/bin/zsh", "/opt/bin");
    EXPECT_EQ(wsl.argv, (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu 24", "--cd", "/home/u/project", "--", "bash", "-li"}));
    EXPECT_FALSE(wsl.working_folder.has_value());
    EXPECT_EQ(wsl.environment, (std::map<std::string, std::string>{{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}));
}

TEST_F(SessionsTest, StartErrorsNameTheProgramOrFolderAndInsertNothing)
{
    auto missing_program = script("true");
    missing_program.argv = {"/nonexistent/agent"};
    const auto first = terminals.start_shell("a", missing_program, {24, 80});
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().text.find("/nonexistent/agent"), std::string::npos) << first.error().text;

    auto missing_folder = script("true");
    missing_folder.working_folder = root / "gone";
    const auto second = terminals.start_agent({"b", "codex", "/p", std::nullopt, true, missing_folder, {24, 80}});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text.find("(os error 2)"), std::string::npos) << second.error().text;
    EXPECT_FALSE(terminals.has_session("a"));
    EXPECT_FALSE(terminals.has_session("b"));
    EXPECT_TRUE(screens->session_ids().empty());
}

TEST_F(SessionsTest, ResizeReachesTheProgramAndTheScreenModel)
{
    ASSERT_TRUE(terminals.start_agent(agent("ag", "while read line; do stty size; printf 0123456789; done")).has_value());
    ASSERT_TRUE(terminals.write_session("ag", "\n").has_value());
    ASSERT_TRUE(host.wait_for_text("ag", "24 80"));

    ASSERT_TRUE(terminals.resize("ag", {3, 4}).has_value());
    ASSERT_TRUE(terminals.write_session("ag", "\n").has_value());
    ASSERT_TRUE(host.wait_for_text("ag", "3 4"));
    // Three rows of four cells hold only the last, soft-wrapped, output.
    EXPECT_TRUE(wait_until([&] { return screens->lines("ag") == std::vector<std::string>{"0123456789"}; }))
        << ::testing::PrintToString(screens->lines("ag"));

    // Zero rows reach the terminal as they are; the screen model keeps one row.
    ASSERT_TRUE(terminals.resize("ag", {0, 7}).has_value());
    ASSERT_TRUE(terminals.write_session("ag", "\n").has_value());
    ASSERT_TRUE(host.wait_for_text("ag", "0 7"));
    EXPECT_TRUE(wait_until([&] { return screens->lines("ag") == std::vector<std::string>{"789"}; }))
        << ::testing::PrintToString(screens->lines("ag"));

    const auto unknown = terminals.resize("nobody", {10, 10});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text, "session PTY inconnue");
}

TEST_F(SessionsTest, KillEndsTheProcessGroupAndLeavesNoZombie)
{
    const auto pid_file = root / "helper.pid";
    ASSERT_TRUE(terminals
                    .start_shell("k", script("sleep 300 & echo $! > '" + pid_file.string() + "'; echo \"leader $$\"; wait"),
                                 {24, 80})
                    .has_value());
    ASSERT_TRUE(host.wait_for_text("k", "\n"));
    const auto text = host.text_of("k");
    const int leader = std::stoi(text.substr(text.find("leader ") + 7));
    const int helper = std::stoi(read_file_text(pid_file).value());

    terminals.kill_session("k");
    // The leader is reaped in the background: not even a zombie is left.
    EXPECT_TRUE(wait_until([&] { return ::kill(leader, 0) == -1 && errno == ESRCH; }));
    EXPECT_TRUE(wait_until([&] { return process_ended(helper); }));
    EXPECT_TRUE(host.wait_for_exit("k"));
    EXPECT_FALSE(terminals.has_session("k"));
    // Killing an id that is not there is no error.
    terminals.kill_session("k");
}

TEST_F(SessionsTest, KillAllEndsEverySessionAndCountsThem)
{
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(terminals.start_shell(id, script("exec cat"), {24, 80}).has_value());
    terminals.queue_prompt("a", "hello", false);
    EXPECT_EQ(terminals.kill_all(), 3u);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(host.wait_for_exit(id));
    EXPECT_FALSE(terminals.pending_prompt("a").has_value());
    EXPECT_EQ(terminals.kill_all(), 0u);
}

TEST_F(SessionsTest, DuplicateStartStartsNothingEvenAfterTheOutputEnded)
{
    ASSERT_EQ(terminals.start_shell("d", script("echo first; exit 0"), {24, 80}).value(), StartOutcome::Started);
    ASSERT_TRUE(host.wait_for_exit("d"));
    const auto events_before = host.events().size();
    EXPECT_EQ(terminals.start_shell("d", script("echo second"), {24, 80}).value(), StartOutcome::AlreadyInUse);
    EXPECT_EQ(terminals.start_agent(agent("d", "echo third")).value(), StartOutcome::AlreadyInUse);
    EXPECT_TRUE(screens->session_ids().empty());

    // The session whose output ended is still in the store: writes find it.
    EXPECT_TRUE(terminals.has_session("d"));
    const auto written = terminals.write_session("d", "x");
    if (!written) {
        EXPECT_NE(written.error().text, "session PTY inconnue");
    }
    EXPECT_EQ(terminals.write_session("nobody", "x").error().text, "session PTY inconnue");
    EXPECT_EQ(terminals.write_session("nobody", "").error().text, "session PTY inconnue");
    EXPECT_TRUE(terminals.write_session("d", "").has_value());

    terminals.kill_session("d");
    EXPECT_EQ(host.events().size(), events_before);
    EXPECT_EQ(terminals.start_shell("d", script("echo again"), {24, 80}).value(), StartOutcome::Started);
    EXPECT_TRUE(host.wait_for_text("d", "again"));
}

TEST_F(SessionsTest, AgentEndAuditsQueuedDecisionsThenReportsInOrder)
{
    registry->open("ag");
    (void)registry->update_snapshot({"ag", "/projects/demo", "claude", detect::AgentState::RateLimited, {}, {}, {}}, 1);
    queue->push(queued_item("ag", "/projects/demo", "claude", "Bash(rm -rf build)", "sig-1"));
    queue->push(queued_item("other", "/projects/else", "codex", "Edit(a.txt)", "sig-2"));
    queue->push(queued_item("ag", "/projects/demo", "claude", "Write(b.txt)", "sig-3"));
    ASSERT_TRUE(terminals.start_agent(agent("ag", "read line; echo bye")).has_value());
    terminals.queue_prompt("ag", "later", true);
    ASSERT_TRUE(terminals.write_session("ag", "go\n").has_value());
    ASSERT_TRUE(host.wait_for_exit("ag"));

    std::vector<std::string> names;
    for (const auto& event : host.events())
        if (event.name != "pty:data" || names.size() > 0) names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mc:audit", "mc:audit", "mc:queue", "agent:gone", "pty:exit"}));
    EXPECT_NE(host.text_of("ag").find("bye"), std::string::npos);

    const auto events = host.events();
    const auto& last_queue = std::find_if(events.begin(), events.end(), [](const SessionEvent& e) { return e.name == "mc:queue"; })->payload;
    EXPECT_EQ(last_queue["kill_switch"], true);
    ASSERT_EQ(last_queue["items"].size(), 1u);
    EXPECT_EQ(last_queue["items"][0]["agent_id"], "other");
    EXPECT_EQ(std::find_if(events.begin(), events.end(), [](const SessionEvent& e) { return e.name == "agent:gone"; })->payload, "ag");

    const auto audit = read_file_text(mc::audit_log_path(root.path())).value();
    const auto lines = screen::split_lines(audit);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"Bash(rm -rf build)", "sig-1"}, {"Write(b.txt)", "sig-3"}};
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto line = parse_json_strict(lines[index]).value();
        EXPECT_EQ(line["agent_id"], "ag");
        EXPECT_EQ(line["project"], "/projects/demo");
        EXPECT_EQ(line["provider"], "claude");
        EXPECT_EQ(line["action_summary"], expected[index].first);
        EXPECT_EQ(line["signature_id"], expected[index].second);
        EXPECT_EQ(line["decision"], "deny");
        EXPECT_EQ(line["source"], "session-closed");
        EXPECT_TRUE(line["keystroke_sent"].is_null());
        EXPECT_GT(line["ts"].get<std::int64_t>(), 0);
    }
    // The agent's supervision state is gone; the store entry stays until it is killed.
    EXPECT_FALSE(registry->contains("ag"));
    EXPECT_TRUE(screens->session_ids().empty());
    EXPECT_FALSE(terminals.pending_prompt("ag").has_value());
    EXPECT_TRUE(terminals.has_session("ag"));
}

TEST_F(SessionsTest, AgentWithoutDecisionsAndShellReportOnlyTheirEnd)
{
    ASSERT_TRUE(terminals.start_agent(agent("ag", "echo agent")).has_value());
    ASSERT_TRUE(terminals.start_shell("sh", script("echo shell"), {24, 80}).has_value());
    ASSERT_TRUE(host.wait_for_exit("ag"));
    ASSERT_TRUE(host.wait_for_exit("sh"));
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& event : host.events()) {
        if (event.name == "pty:data") continue;
        names[event.payload.get<std::string>()].push_back(event.name);
    }
    EXPECT_EQ(names["ag"], (std::vector<std::string>{"agent:gone", "pty:exit"}));
    EXPECT_EQ(names["sh"], (std::vector<std::string>{"pty:exit"}));
    EXPECT_FALSE(std::filesystem::exists(mc::audit_log_path(root.path())));
}

TEST_F(SessionsTest, KilledAgentDropsItsDecisionsWithoutAudit)
{
    queue->push(queued_item("ag", "/p", "claude", "Bash(ls)", "s1"));
    queue->push(queued_item("ag", "/p", "claude", "Bash(pwd)", "s2"));
    ASSERT_TRUE(terminals.start_agent(agent("ag", "echo up; exec cat")).has_value());
    ASSERT_TRUE(host.wait_for_text("ag", "up"));
    terminals.kill_session("ag");
    ASSERT_TRUE(host.wait_for_exit("ag"));
    EXPECT_TRUE(queue->snapshot().empty());
    std::vector<std::string> names;
    for (const auto& event : host.events())
        if (event.name != "pty:data") names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"agent:gone", "pty:exit"}));
    EXPECT_FALSE(std::filesystem::exists(mc::audit_log_path(root.path())));
}

TEST_F(SessionsTest, MemoryCaptureStartsOnlyForALocalClaudeConversationWithTheSettingOn)
{
    struct CaptureCase {
        const char* name;
        bool local;
        const char* provider;
        const char* id;
        std::optional<std::string> uuid;
        bool setting;
        bool captured;
    };
    const std::vector<CaptureCase> cases = {
        {"AllConditions", true, "claude", "tab-1", "uuid-1", true, true},
        {"SettingOff", true, "claude", "tab-1", "uuid-1", false, false},
        {"Wsl", false, "claude", "tab-1", "uuid-1", true, false},
        {"OtherProvider", true, "codex", "tab-1", "uuid-1", true, false},
        {"NoUuid", true, "claude", "tab-1", std::nullopt, true, false},
        {"DistillRun", true, "claude", "distill-42", "uuid-1", true, false},
        {"DistillInsideId", true, "claude", "tab-distill-42", "uuid-1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_capture_memory(c.local, c.provider, c.id, c.uuid, c.setting), c.captured);
    }

    // End to end: the reader asks the host after the end events, with the launch's values.
    host.distill_setting = true;
    auto spec = agent("tab-9", "echo done");
    spec.session_uuid = "0f4c-uuid";
    ASSERT_TRUE(terminals.start_agent(spec).has_value());
    ASSERT_TRUE(host.wait_for_exit("tab-9"));
    ASSERT_TRUE(wait_until([&] { return !host.captures_so_far().empty(); }));
    const auto captures = host.captures_so_far();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].session_uuid, "0f4c-uuid");
    EXPECT_EQ(captures[0].project, "/projects/demo");
    EXPECT_EQ(captures[0].provider, "claude");
}

TEST_F(SessionsTest, WritesNeverWaitForAProgramThatStopsReading)
{
    // "stuck" never reads its input; "live" answers every line.
    ASSERT_TRUE(terminals.start_agent(agent("stuck", "stty -icanon -echo; echo ready; exec sleep 300")).has_value());
    ASSERT_TRUE(terminals.start_shell("live", script("stty -echo; while read line; do echo \"got $line\"; done"), {24, 80}).has_value());
    ASSERT_TRUE(host.wait_for_text("stuck", "ready"));

    // Far more than the terminal takes: queued whole, and the caller goes on at once.
    ASSERT_TRUE(terminals.write_session("stuck", std::string(4 << 20, 'x')).has_value());
    const auto full = terminals.write_session("stuck", "more");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text, input_full_text());
    EXPECT_EQ(full.error().text, "Resource temporarily unavailable (os error 11)");

    // The engine's prompt typing does not wait either: the prompt stays for a later tick.
    terminals.queue_prompt("stuck", "hello", true);
    terminals.type_pending_prompt("stuck");
    EXPECT_EQ(terminals.pending_prompt("stuck"), (PendingPrompt{"hello", true}));

    // Another session's bytes go through, in the order they were written.
    std::string expected;
    for (int line = 0; line < 200; ++line) {
        ASSERT_TRUE(terminals.write_session("live", "ping" + std::to_string(line) + "\n").has_value());
        expected += "got ping" + std::to_string(line) + "\r\n";
    }
    EXPECT_TRUE(host.wait_for_text("live", expected)) << host.text_of("live");

    // Ending the stuck session drops what it never read.
    terminals.kill_session("stuck");
    EXPECT_EQ(terminals.write_session("stuck", "x").error().text, "session PTY inconnue");
    EXPECT_TRUE(host.wait_for_exit("stuck"));
}

TEST_F(SessionsTest, ACharacterSplitAcrossReadsArrivesWhole)
{
    // The euro sign's first byte ends one read; the rest comes after the next line of input.
    ASSERT_TRUE(terminals.start_agent(agent("u", "stty -echo; printf 'a\\342'; read x; printf '\\202\\254b\\n'")).has_value());
    ASSERT_TRUE(host.wait_for_text("u", "a"));
    ASSERT_TRUE(terminals.write_session("u", "\n").has_value());
    ASSERT_TRUE(host.wait_for_exit("u"));
    std::vector<std::string> chunks;
    for (const auto& event : host.events())
        if (event.name == "pty:data") chunks.push_back(event.payload["data"].get<std::string>());
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks.front(), "a");
    EXPECT_EQ(host.text_of("u"), "a€b\r\n");
}

TEST_F(SessionsTest, FastOutputIsGatheredIntoFewEvents)
{
    // The reader is held up at its first event, as a busy page would hold it, while the program
    // goes on: what piles up in the terminal meanwhile comes in pieces of one read each (a few
    // kilobytes), and must leave in events larger than any single read.
    auto held = std::make_shared<std::atomic<bool>>(false);
    host.before_emit = [held](std::string_view name, const Json&) {
        if (name == "pty:data" && !held->exchange(true)) std::this_thread::sleep_for(100ms);
    };
    // 4000 lines, each its own write to the terminal, as fast as the shell goes.
    constexpr int lines = 4000;
    ASSERT_TRUE(terminals
                    .start_shell("fast", script("stty -echo; i=0; while [ $i -lt 4000 ]; do "
                                                "echo 0123456789abcdefghijklmnopqrstuvwxyz; i=$((i+1)); done"),
                                 {24, 80})
                    .has_value());
    ASSERT_TRUE(host.wait_for_exit("fast"));
    std::size_t events = 0;
    std::size_t largest = 0;
    for (const auto& event : host.events()) {
        if (event.name != "pty:data" || event.payload["id"] != "fast") continue;
        ++events;
        largest = std::max(largest, event.payload["data"].get<std::string>().size());
    }
    std::string expected;
    for (int line = 0; line < lines; ++line) expected += "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    EXPECT_EQ(host.text_of("fast"), expected);
    EXPECT_LT(events * 4, static_cast<std::size_t>(lines)) << events << " events";
    EXPECT_GT(largest, 8192u) << events << " events";
}

TEST_F(SessionsTest, OutputIsSentWhileTheProgramWaits)
{
    // Each output is followed by a wait for input: it must arrive without more output behind it,
    // whether it is an echo's size or larger than what makes the reader wait for more.
    struct Case {
        const char* name;
        std::string output_size;
    };
    for (const Case& each : {Case{"small", "3"}, Case{"over a kilobyte", "3000"}}) {
        SCOPED_TRACE(each.name);
        const std::string id = std::string("wait-") + each.output_size;
        const auto text = "stty -echo; printf '%" + each.output_size + "s' go; read x; printf '%" + each.output_size +
                          "s' again; read y";
        ASSERT_TRUE(terminals.start_shell(id, script(text), {24, 80}).has_value());
        EXPECT_TRUE(host.wait_for_text(id, "go"));
        const auto typed = std::chrono::steady_clock::now();
        ASSERT_TRUE(terminals.write_session(id, "\n").has_value());
        EXPECT_TRUE(host.wait_for_text(id, "again"));
        // A bound no loaded machine reaches, far above the few milliseconds of gathering.
        EXPECT_LT(std::chrono::steady_clock::now() - typed, 5s);
        ASSERT_TRUE(terminals.write_session(id, "\n").has_value());
        EXPECT_TRUE(host.wait_for_exit(id));
    }
}

TEST_F(SessionsTest, PendingPromptIsTypedThenSubmitted)
{
    ASSERT_TRUE(terminals.start_agent(agent("p", "stty -echo; printf 'ready> '; while IFS= read -r line; do printf 'got[%s]\\n' \"$line\"; done")).has_value());
    ASSERT_TRUE(wait_until([&] { return !screens->tail_lines("p", 2).empty(); }));

    terminals.queue_prompt("p", "   ", true);
    EXPECT_FALSE(terminals.pending_prompt("p").has_value());
    terminals.queue_prompt("p", "first", false);
    terminals.queue_prompt("p", " fix the bug ", true);
    EXPECT_EQ(terminals.pending_prompt("p"), (PendingPrompt{" fix the bug ", true}));

    // The text first, the carriage return on the next call; the entry stays until the screen
    // shows the prompt gone from the input line.
    terminals.type_pending_prompt("p");
    EXPECT_EQ(terminals.pending_prompt("p"), (PendingPrompt{" fix the bug ", true, true}));
    EXPECT_FALSE(host.text_of("p").find("got[") != std::string::npos);
    terminals.type_pending_prompt("p");
    EXPECT_TRUE(host.wait_for_text("p", "got[ fix the bug ]"));
    ASSERT_TRUE(wait_until([&] { return screens->tail_lines("p", 1) == std::vector<std::string>{"ready> got[ fix the bug ]"}; }))
        << ::testing::PrintToString(screens->lines("p"));
    terminals.type_pending_prompt("p");
    EXPECT_FALSE(terminals.pending_prompt("p").has_value());

    // Not submitted: typed once, then gone, no carriage return.
    terminals.queue_prompt("p", "draft", false);
    terminals.type_pending_prompt("p");
    EXPECT_FALSE(terminals.pending_prompt("p").has_value());

    // A prompt whose session has no terminal cannot be typed: it stays for a later try.
    terminals.queue_prompt("ghost", "hello", false);
    terminals.type_pending_prompt("ghost");
    EXPECT_EQ(terminals.pending_prompt("ghost"), (PendingPrompt{"hello", false}));
}

namespace {

/// A stand-in for Codex as it starts: its input line shows what is typed from the first key, but
/// a carriage return is dropped until the file `ready` exists; once ready, a carriage return
/// sends the input line into the history above it, empties it and logs "sent <text>". Every
/// carriage return is logged as "enter" in `log`. Its status line, under the input line, counts
/// the keys read, each logged and drawn before the count shows it.
std::string slow_starting_agent(const std::filesystem::path& ready, const std::filesystem::path& log)
{
    return "ready='" + ready.string() + "'; log='" + log.string() + "'\n" + R"(stty raw -echo
input=; history=; status=starting; keys=0
draw() {
  # The cursor goes back after the typed text, as Codex keeps it.
  printf '\033[H\033[2J%s\342\200\272 %s\0337\r\n  %s, keys %d\0338' "$history" "$input" "$status" "$keys"
}
draw
while :; do
  if [ "$status" = starting ] && [ -e "$ready" ]; then status=ready; draw; fi
  # bash's read turns a carriage return into a line feed: both are the Enter key.
  IFS= read -r -s -n 1 -d '' -t 0.05 key || continue
  keys=$((keys + ${#key}))
  case "$key" in
  $'\r' | $'\n')
    echo enter >> "$log"
    if [ "$status" = ready ] && [ -n "$input" ]; then
      history="$history"$'\342\200\272 '"$input"$'\r\n\r\n\342\200\242 Done.\r\n\r\n'
      echo "sent $input" >> "$log"
      input=
    fi ;;
  *) input="$input$key" ;;
  esac
  draw
done
)";
}

std::vector<std::string> log_lines(const std::filesystem::path& log)
{
    std::vector<std::string> lines;
    std::ifstream input(log);
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    return lines;
}

class PromptDeliveryTest : public SessionsTest {
protected:
    std::filesystem::path ready = root / "ready";
    std::filesystem::path log = root / "keys.log";
    static constexpr std::string_view prompt = "summarise the notes file";

    void start_slow_agent()
    {
        m_keys = 0;
        const AgentSessionSpec spec{"cx", "codex", "/projects/demo", std::nullopt, true,
                                    platform::PtyCommand{{"/bin/bash", "-c", slow_starting_agent(ready, log)}, std::nullopt, {}},
                                    {24, 80}};
        ASSERT_TRUE(terminals.start_agent(spec).has_value());
        ASSERT_TRUE(wait_until([&] { return status().has_value(); }));
    }

    /// The status line: "starting, keys 3" or "ready, keys 3"; nothing before it is drawn.
    std::optional<std::string> status() const
    {
        for (const auto& line : screens->lines("cx"))
            if (line.starts_with("  starting, ") || line.starts_with("  ready, ")) return line.substr(2);
        return std::nullopt;
    }

    bool ready_shown() const { return status().value_or("").starts_with("ready, "); }

    bool screen_shows(const std::string& line) const
    {
        const auto lines = screens->lines("cx");
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    /// The keys the agent has read and drawn, as its status line counts them.
    std::size_t keys_drawn() const
    {
        const auto line = status().value_or("");
        const auto count = line.rfind(", keys ");
        return count == std::string::npos ? 0 : std::stoul(line.substr(count + 7));
    }

    /// Waits until the agent has read and drawn every key typed into it so far.
    void wait_for_keys_drawn()
    {
        ASSERT_TRUE(wait_until([&] { return keys_drawn() >= m_keys; }))
            << ::testing::PrintToString(screens->lines("cx")) << " for " << m_keys << " keys";
    }

    /// Types `keys` as the user does.
    void type_by_hand(std::string_view keys)
    {
        ASSERT_TRUE(terminals.write_session("cx", keys).has_value());
        m_keys += keys.size();
        wait_for_keys_drawn();
    }

    /// One look of the engine at the idle agent: the queued prompt goes one step further, and
    /// what that step typed is waited for until the agent has drawn it, so that the next look
    /// sees what the agent made of it.
    void look()
    {
        const auto before = terminals.pending_prompt("cx");
        terminals.type_pending_prompt("cx");
        const auto after = terminals.pending_prompt("cx");
        if (before && !before->typed && (!after || after->typed)) m_keys += before->text.size();
        if (before && after && after->watch.enters > before->watch.enters) ++m_keys;
        wait_for_keys_drawn();
    }

    /// Looks until the prompt has gone (at most `limit` looks).
    void look_until_gone(int limit = 100)
    {
        for (int count = 0; count < limit && terminals.pending_prompt("cx"); ++count) look();
        EXPECT_FALSE(terminals.pending_prompt("cx").has_value());
    }

    /// Queues the prompt to be submitted and lets the first look type it.
    void type_prompt()
    {
        terminals.queue_prompt("cx", std::string(prompt), true);
        look();
        ASSERT_TRUE(screen_shows("\xe2\x80\xba " + std::string(prompt)));
    }

    std::vector<Json> unsent_reports()
    {
        std::vector<Json> reports;
        for (const auto& event : host.events())
            if (event.name == "agent:prompt-unsent") reports.push_back(event.payload);
        return reports;
    }

    std::vector<std::string> sent_once() const { return {"enter", "sent " + std::string(prompt)}; }

private:
    std::size_t m_keys = 0;
};

} // namespace

// The agent drops the first carriage return, as Codex does while it starts, and keeps the text
// in its input line: once ready, the carriage return sent again submits it.
TEST_F(PromptDeliveryTest, ACarriageReturnDroppedWhileStartingIsSentAgain)
{
    start_slow_agent();
    type_prompt();
    look();
    ASSERT_TRUE(wait_until([&] { return log_lines(log) == std::vector<std::string>{"enter"}; }));
    std::ofstream(ready.string()).put('\n');
    ASSERT_TRUE(wait_until([&] { return ready_shown(); }));
    look_until_gone();
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{"enter", "enter", "sent " + std::string(prompt)}));
    EXPECT_TRUE(unsent_reports().empty());
}

// Never ready: the carriage return goes a few times, then the prompt is reported once and no
// more carriage returns follow.
TEST_F(PromptDeliveryTest, APromptThatNeverGoesIsReportedOnceAfterTheLastCarriageReturn)
{
    start_slow_agent();
    type_prompt();
    look_until_gone();
    for (int count = 0; count < looks_between_enters + 1; ++count) look();
    // A last key, drawn after everything typed before it.
    type_by_hand("#");
    EXPECT_EQ(log_lines(log), std::vector<std::string>(max_prompt_enters, "enter"));
    EXPECT_EQ(unsent_reports(), (std::vector<Json>{Json{{"id", "cx"}, {"text", prompt}}}));
}

// A ready agent takes the first carriage return, and the prompt it echoes in its history is not
// taken for one still waiting; a prompt the user already sent gets no carriage return at all.
TEST_F(PromptDeliveryTest, APromptThatGoesGetsNoFurtherCarriageReturn)
{
    for (const bool sent_by_hand : {false, true}) {
        SCOPED_TRACE(sent_by_hand ? "sent by hand" : "sent by the engine");
        std::ofstream(ready.string()).put('\n');
        start_slow_agent();
        ASSERT_TRUE(wait_until([&] { return ready_shown(); }));
        type_prompt();
        if (sent_by_hand) type_by_hand("\r");
        look_until_gone();
        for (int count = 0; count < looks_between_enters + 1; ++count) look();
        type_by_hand("#");
        EXPECT_EQ(log_lines(log), sent_once());
        EXPECT_TRUE(unsent_reports().empty());
        terminals.kill_session("cx");
        ASSERT_TRUE(wait_until([&] { return !screens->session_labels("cx").has_value(); }));
        std::filesystem::remove(log);
    }
}

TEST(Utf8Stream, HoldsBackOnlyAnIncompleteTail)
{
    struct StreamCase {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> texts; ///< One per read, then the end of output.
    };
    const std::vector<StreamCase> cases = {
        {"SplitAfterFirstByte", {"a\xE2", "\x82\xAC" "b"}, {"a", "\xE2\x82\xAC" "b", ""}},
        {"SplitAfterSecondByte", {"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC", ""}},
        {"FourBytesInThreeReads", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!", ""}},
        {"BrokenByNextRead", {"\xE2\x82", "x"}, {"", "\xEF\xBF\xBDx", ""}},
        {"IllFormedNotHeld", {"a\xFF", "\x80"}, {"a\xEF\xBF\xBD", "\xEF\xBF\xBD", ""}},
        {"SurrogateLeadNotHeld", {"\xED\xA0"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
        {"CutAtTheEnd", {"ok\xE2\x82"}, {"ok", "\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utf8Stream stream;
        std::vector<std::string> texts;
        for (const auto& read : c.reads) texts.push_back(stream.decode(read));
        texts.push_back(stream.finish());
        EXPECT_EQ(texts, c.texts);
    }
}

TEST_F(SessionsTest, LaunchPreparesTheCommandAfterTheScreenIsRegistered)
{
    bool screen_seen = false;
    const auto started = terminals.launch_agent(agent("ag", "unused"), [&](AgentSessionSpec&) -> Result<platform::PtyCommand> {
        screen_seen = screens->session_labels("ag").has_value();
        return script("echo prepared-$((2*21))");
    });
    ASSERT_EQ(started.value(), StartOutcome::Started);
    EXPECT_TRUE(screen_seen);
    EXPECT_TRUE(host.wait_for_text("ag", "prepared-42")) << host.text_of("ag");

    // An id in use starts nothing and prepares nothing.
    bool prepared_again = false;
    const auto again = terminals.launch_agent(agent("ag", "unused"), [&](AgentSessionSpec&) -> Result<platform::PtyCommand> {
        prepared_again = true;
        return script("true");
    });
    EXPECT_EQ(again.value(), StartOutcome::AlreadyInUse);
    EXPECT_FALSE(prepared_again);
}

TEST_F(SessionsTest, FailedLaunchRemovesItsScreen)
{
    // Each launch notes a file of its own before it fails: the file goes with the launch.
    const auto launch_file = [this](AgentSessionSpec& spec) {
        const auto file = root.path() / ("launch-" + spec.id + ".json");
        std::ofstream(file) << "{}";
        spec.launch_files.push_back(file);
    };
    const std::vector<std::pair<std::string, Terminals::PrepareAgent>> failures = {
        {"PrepareFails", [&](AgentSessionSpec& spec) -> Result<platform::PtyCommand> {
             launch_file(spec);
             return fail("provider inconnu : x");
         }},
        {"ProgramMissing", [&](AgentSessionSpec& spec) -> Result<platform::PtyCommand> {
             launch_file(spec);
             return platform::PtyCommand{{"/nonexistent/agent"}, std::nullopt, {}};
         }},
    };
    for (const auto& [name, prepare] : failures) {
        SCOPED_TRACE(name);
        const auto started = terminals.launch_agent(agent(name, "unused"), prepare);
        ASSERT_FALSE(started.has_value());
        EXPECT_FALSE(terminals.has_session(name));
        EXPECT_FALSE(screens->session_labels(name).has_value());
        EXPECT_FALSE(std::filesystem::exists(root.path() / ("launch-" + name + ".json")));
    }
    EXPECT_TRUE(screens->session_ids().empty());
}

TEST_F(SessionsTest, LaunchFilesGoWhenTheSessionEndsAndNotBefore)
{
    const auto file = root.path() / "launch-files-ag.json";
    std::ofstream(file) << "{}";
    auto spec = agent("lf", "unused");
    const auto started = terminals.launch_agent(spec, [&](AgentSessionSpec& prepared) -> Result<platform::PtyCommand> {
        prepared.launch_files.push_back(file);
        return script("echo up; read line; echo bye");
    });
    ASSERT_EQ(started.value(), StartOutcome::Started);
    ASSERT_TRUE(host.wait_for_text("lf", "up"));
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(terminals.write_session("lf", "go\n").has_value());
    ASSERT_TRUE(host.wait_for_exit("lf"));
    EXPECT_TRUE(tbk::testing::eventually([&] { return !std::filesystem::exists(file); }));
}

TEST_F(SessionsTest, KillReturnsAtOnceAndTheGroupIsKilledAfterTheGrace)
{
    // A grace far longer than the test: whatever ends the leader here, it is not the kill call.
    TerminalsOptions options;
    options.hangup_grace = std::chrono::minutes(10);
    Terminals patient{host, screens, registry, queue, options};
    ASSERT_TRUE(patient.start_shell("k", script("trap '' HUP; echo \"leader $$\"; exec sleep 300"), {24, 80}).has_value());
    ASSERT_TRUE(host.wait_for_text("k", "\n"));
    const auto text = host.text_of("k");
    const int leader = std::stoi(text.substr(text.find("leader ") + 7));

    patient.kill_session("k");
    // The caller did not wait for the hang-up grace: the leader, which ignores SIGHUP, is still there.
    EXPECT_FALSE(process_ended(leader));
    EXPECT_FALSE(patient.has_session("k"));
    // The terminal is gone, so the reader ends now, long before the grace.
    EXPECT_TRUE(host.wait_for_exit("k"));

    // Once the leader ends, it is reaped in the background: no zombie is left.
    ::kill(leader, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return ::kill(leader, 0) == -1 && errno == ESRCH; }));
}

TEST_F(SessionsTest, KillEndsTheGroupEvenAfterTheReaderReapedItsLeader)
{
    // The leader leaves a helper in its process group, off the terminal and deaf to SIGHUP.
    const auto pid_file = root / "helper.pid";
    ASSERT_TRUE(terminals
                    .start_shell("h", script("trap '' HUP; sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '"
                                             + pid_file.string() + "'; echo leader-done"),
                                 {24, 80})
                    .has_value());
    ASSERT_TRUE(host.wait_for_exit("h"));
    const int helper = std::stoi(read_file_text(pid_file).value());
    ASSERT_FALSE(process_ended(helper));

    terminals.kill_session("h");
    EXPECT_TRUE(wait_until([&] { return process_ended(helper); }));
}

TEST_F(SessionsTest, AnAgentEndsWithItsProgramWhileAJobItLeftHoldsTheTerminal)
{
    // The agent leaves a job on its terminal, as an agent leaves a dev server running, and
    // writes its last words and exits while the reader is held: the reader then finds both the
    // words and the end waiting. The job has a process group of its own (job control, as in an
    // interactive shell), so the hang-up of the terminal's foreground at the agent's exit
    // leaves it running.
    HeldReader reader(host);
    host.distill_setting = true;
    queue->push(queued_item("ag", "/projects/demo", "claude", "Bash(npm run dev)", "sig-1"));
    const auto leader_file = root / "leader.pid";
    const auto child_file = root / "child.pid";
    const auto go_file = root / "go";
    auto spec = agent("ag", "set -m; echo $$ > '" + leader_file.string() + "'; sleep 300 & echo $! > '"
                                + child_file.string() + "'; echo up; until [ -e '" + go_file.string()
                                + "' ]; do sleep 0.01; done; echo bye; exit 0");
    spec.session_uuid = "conversation";
    ASSERT_TRUE(terminals.start_agent(spec).has_value());
    ASSERT_TRUE(reader.wait_until_held());
    const auto child = tbk::testing::pid_in(child_file);
    ASSERT_GT(child, 0);
    struct EndAtExit {
        pid_t pid;
        ~EndAtExit() { ::kill(pid, SIGKILL); }
    } end_child{child};
    std::ofstream(go_file).close();
    const auto leader = tbk::testing::pid_in(leader_file);
    ASSERT_TRUE(wait_until([&] { return process_ended(leader); }));
    reader.release();

    // The end comes with the program, after all it wrote, though its job holds the terminal.
    ASSERT_TRUE(host.wait_for_exit("ag"));
    EXPECT_EQ(host.text_of("ag"), "up\r\nbye\r\n");
    std::vector<std::string> ends;
    for (const auto& event : host.events())
        if (event.name != "pty:data") ends.push_back(event.name);
    EXPECT_EQ(ends, (std::vector<std::string>{"mc:audit", "mc:queue", "agent:gone", "pty:exit"}));
    EXPECT_FALSE(registry->contains("ag"));
    EXPECT_TRUE(wait_until([&] { return !host.captures_so_far().empty(); }));

    // The job is the program's, not the session's: it still runs.
    EXPECT_FALSE(process_ended(child));
}

TEST_F(SessionsTest, TheEndOfAKilledSessionLeavesALaterSessionOfItsIdAlone)
{
    // The first reader is held inside its first event until the id has been started again.
    HeldReader reader(host);

    host.distill_setting = true;
    auto old_spec = agent("a", "echo old; exec cat");
    old_spec.session_uuid = "old-conversation";
    ASSERT_TRUE(terminals.start_agent(old_spec).has_value());
    ASSERT_TRUE(reader.wait_until_held());
    terminals.kill_session("a");

    ASSERT_EQ(terminals.start_agent(agent("a", "echo new; exec cat")).value(), StartOutcome::Started);
    registry->open("a");
    (void)registry->update_snapshot({"a", "/projects/demo", "claude", detect::AgentState::RateLimited, {}, {}, {}}, 1);
    queue->push(queued_item("a", "/projects/demo", "claude", "Bash(ls)", "sig-new"));
    terminals.queue_prompt("a", "for the new session", false);

    reader.release();
    // The old reader's last step is its own conversation's capture.
    ASSERT_TRUE(wait_until([&] { return !host.captures_so_far().empty(); }));
    EXPECT_EQ(host.captures_so_far().front().session_uuid, "old-conversation");

    // The new session kept its screen, supervision state and prompt, and heard of no end.
    EXPECT_TRUE(screens->session_labels("a").has_value());
    EXPECT_TRUE(registry->contains("a"));
    EXPECT_EQ(queue->snapshot().size(), 1u);
    EXPECT_EQ(terminals.pending_prompt("a"), (PendingPrompt{"for the new session", false}));
    for (const auto& event : host.events()) EXPECT_NE(event.name, "pty:exit") << event.payload;
    EXPECT_TRUE(host.wait_for_text("a", "new"));

    // Its own end is reported once, as usual.
    terminals.kill_session("a");
    ASSERT_TRUE(host.wait_for_exit("a"));
    std::vector<std::string> ends;
    for (const auto& event : host.events())
        if (event.name == "pty:exit" || event.name == "agent:gone") ends.push_back(event.name);
    EXPECT_EQ(ends, (std::vector<std::string>{"agent:gone", "pty:exit"}));
}

TEST_F(SessionsTest, SizesAreBoundedForTheTerminalAndTheScreenModel)
{
    auto spec = agent("big", "stty -echo; echo ready; while read line; do stty size; done");
    spec.size = {65535, 65535};
    ASSERT_TRUE(terminals.start_agent(spec).has_value());
    ASSERT_TRUE(host.wait_for_text("big", "ready"));
    ASSERT_TRUE(terminals.write_session("big", "\n").has_value());
    EXPECT_TRUE(host.wait_for_text("big", "1000 1000"));

    ASSERT_TRUE(terminals.resize("big", {65535, 120}).has_value());
    ASSERT_TRUE(terminals.write_session("big", "\n").has_value());
    EXPECT_TRUE(host.wait_for_text("big", "1000 120"));
    // The screen model has the terminal's size: the program's cursor moves stay on the grid.
    EXPECT_TRUE(wait_until([&] { return screens->tail_lines("big", 1) == std::vector<std::string>{"1000 120"}; }));

    const auto clamped = terminal_size({65535, 0});
    EXPECT_EQ(clamped.rows, terminals::Emulator::max_rows);
    EXPECT_EQ(clamped.columns, 0);
}
