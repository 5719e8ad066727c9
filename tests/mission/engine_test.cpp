// The engine tick over a fake host: the state of each session (prompt, usage limit, working,
// idle), the routing notes, the published snapshots, the queued prompts typed into idle agents
// only, stale queue items dropped, the title clean-up, and screens or hosts that misbehave.
#include "mission/engine.hpp"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

using namespace tbk;
using namespace tbk::mission;
using namespace std::chrono_literals;
using detect::AgentState;

namespace {

const std::vector<std::string> prompt_screen = {"Bash command", "Do you want to proceed?", "  rm -rf build", "",
                                                "❯ 1. Yes", "  2. No"};

struct Event {
    std::string name;
    Json payload;
};

/// A host whose screens, stores and page are plain members.
class FakeEngineHost final : public EngineHost {
public:
    EngineSettings settings() override { return configured; }
    std::vector<std::string> session_ids() override
    {
        std::vector<std::string> ids;
        for (const auto& [id, screen] : screens) ids.push_back(id);
        ids.insert(ids.end(), vanished.begin(), vanished.end());
        return ids;
    }
    std::optional<ScreenView> read_screen(const std::string& id) override
    {
        const auto found = screens.find(id);
        if (found == screens.end()) return std::nullopt;
        return found->second;
    }
    void touch_provider_usage(const std::string& project, const std::string& provider, std::int64_t now_ms) override
    {
        touches.push_back(project + "|" + provider + "|" + std::to_string(now_ms));
    }
    void note_limit_hit(const std::string& provider) override { limit_hits.push_back(provider); }
    void type_queued_prompt(const std::string& id) override { typed.push_back(id); }
    bool kill_switch() override { return true; }
    void emit(std::string_view name, Json payload) override
    {
        if (failing_emit) throw std::runtime_error("page gone");
        events.push_back({std::string(name), std::move(payload)});
    }

    std::vector<Event> named(const std::string& name) const
    {
        std::vector<Event> out;
        for (const auto& event : events)
            if (event.name == name) out.push_back(event);
        return out;
    }

    EngineSettings configured;
    std::map<std::string, ScreenView> screens;
    std::vector<std::string> vanished; ///< Listed, but gone when read.
    std::vector<std::string> touches;
    std::vector<std::string> limit_hits;
    std::vector<std::string> typed;
    std::vector<Event> events;
    bool failing_emit = false;
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest() : engine(host, registry, queue, clock) {}

    void show(const std::string& id, std::vector<std::string> lines, std::chrono::milliseconds idle,
              std::string provider = "claude", std::optional<std::string> title = std::nullopt)
    {
        // A session shown for the first time has just started.
        if (!host.screens.contains(id)) registry.open(id);
        host.screens[id] = ScreenView{std::move(provider), "/work/app", std::move(lines), std::move(title), idle};
    }

    std::optional<AgentState> published(const std::string& id) const
    {
        for (const auto& snapshot : registry.snapshots())
            if (snapshot.id == id) return snapshot.state;
        return std::nullopt;
    }

    FakeEngineHost host;
    Registry registry;
    queue::DecisionQueue queue;
    ManualClock clock{1'773'136'800'000}; // 10:00 UTC
    Engine engine;
};

} // namespace

TEST_F(EngineTest, TellsTheStatesApart)
{
    show("prompt", prompt_screen, 5000ms);
    show("limited", {"Usage limit reached, resets at 14:30"}, 5000ms);
    show("busy", {"Building..."}, 100ms);
    show("quiet", {"Done."}, 800ms);
    engine.tick();
    clock.advance(200);
    engine.tick();
    EXPECT_EQ(published("prompt"), AgentState::WaitingConfirmation);
    EXPECT_EQ(published("limited"), AgentState::RateLimited);
    EXPECT_EQ(published("busy"), AgentState::Working);
    EXPECT_EQ(published("quiet"), AgentState::Idle);

    // Routing hears of the working agent on every tick and of the limit on every tick.
    EXPECT_EQ(host.touches, (std::vector<std::string>{"/work/app|claude|1773136800000", "/work/app|claude|1773136800200"}));
    EXPECT_EQ(host.limit_hits, (std::vector<std::string>{"claude", "claude"}));

    // One "agent:state" per change, with the snapshot.
    const auto states = host.named("agent:state");
    ASSERT_EQ(states.size(), 4u);
    for (const auto& event : states) {
        if (event.payload["id"] != "prompt") continue;
        EXPECT_EQ(event.payload["state"], "waiting_confirmation");
        EXPECT_EQ(event.payload["confirmation"]["action_summary"], "rm -rf build");
        EXPECT_EQ(event.payload["tail"].size(), 5u);
    }
}

TEST_F(EngineTest, OtherProvidersNeverWaitForAConfirmation)
{
    show("c", prompt_screen, 5000ms, "codex");
    engine.tick();
    engine.tick();
    EXPECT_EQ(published("c"), AgentState::Idle);
    show("c", prompt_screen, 10ms, "codex");
    engine.tick();
    engine.tick();
    EXPECT_EQ(published("c"), AgentState::Working);
}

TEST_F(EngineTest, PromptGoesToTheHandlerAndIsForgottenWhenItLeaves)
{
    std::vector<std::string> handled;
    engine.set_prompt_handler([&](const std::string& id, const std::string& project, const std::string& provider,
                                  detect::PromptDetector detector, const ScreenNow& screen,
                                  const detect::Confirmation& confirmation) {
        EXPECT_EQ(detector, &detect::detect_numbered_prompt);
        EXPECT_EQ(screen.lines, prompt_screen);
        handled.push_back(id + "|" + project + "|" + provider + "|" + mission::prompt_key(confirmation));
        registry.note_queued(id, detect::prompt_identity(screen.lines, confirmation));
    });
    show("s", prompt_screen, 2000ms);
    engine.tick();
    EXPECT_EQ(handled, (std::vector<std::string>{"s|/work/app|claude|rm -rf build|Do you want to proceed?"}));
    const auto identity = detect::prompt_identity(prompt_screen, *detect::detect_numbered_prompt(prompt_screen).confirmation);
    EXPECT_EQ(registry.prompt_news("s", identity, mark_screen({prompt_screen, 0})), PromptNews::Handled);
    EXPECT_TRUE(host.typed.empty()) << "nothing is typed into a prompt";

    show("s", {"Removed."}, 10ms);
    engine.tick();
    EXPECT_EQ(registry.prompt_news("s", identity, mark_screen({prompt_screen, 0})), PromptNews::New);
    engine.tick();
    EXPECT_EQ(published("s"), AgentState::Working);
}

TEST_F(EngineTest, QueuedPromptsAreTypedOnlyIntoIdleAgents)
{
    show("s", {"Thinking..."}, 100ms);
    engine.tick();
    engine.tick();
    EXPECT_TRUE(host.typed.empty());
    show("s", {"Done."}, 900ms);
    engine.tick();
    // Typed on every idle tick (the terminals keep the entry and its carriage return for later).
    EXPECT_EQ(host.typed, (std::vector<std::string>{"s"}));
    engine.tick();
    EXPECT_EQ(host.typed, (std::vector<std::string>{"s", "s"}));
    show("s", {"Usage limit reached"}, 5000ms);
    engine.tick();
    EXPECT_EQ(host.typed.size(), 2u) << "a rate-limited agent gets nothing";
}

TEST_F(EngineTest, StaleQueueItemsGoWhenTheirPromptLeaves)
{
    queue.push(queue::new_item("s", "/work/app", "claude", {}, false, "a|q"));
    queue.push(queue::new_item("other", "/work/app", "claude", {}, false, "b|q"));
    show("s", prompt_screen, 2000ms);
    engine.tick();
    EXPECT_EQ(queue.snapshot().size(), 2u);
    EXPECT_TRUE(host.named("mc:queue").empty());

    show("s", {"Removed."}, 10ms);
    engine.tick();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    const auto updates = host.named("mc:queue");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].payload["items"].size(), 1u);
    EXPECT_EQ(updates[0].payload["kill_switch"], true);
    // Nothing left to remove: no further event.
    engine.tick();
    EXPECT_EQ(host.named("mc:queue").size(), 1u);
}

TEST_F(EngineTest, MisbehavingScreensAndHostsNeverStopTheTick)
{
    std::vector<std::string> wide(10000, std::string(500, 'x'));
    wide.push_back("1. first item");
    wide.push_back("2. second item");
    show("huge", std::move(wide), 5000ms);
    show("empty", {}, 5000ms);
    show("narrow", {"D", "o", "?", "1", ".", "2."}, 5000ms);
    // Ill-formed bytes reach the engine replaced (the screen model does it), except in titles.
    show("replaced", {"\uFFFD\uFFFD", "Do you want \uFFFD to proceed?", "\xe2\x9d\xaf 1. Yes\uFFFD", "2. \uFFFDNo"}, 5000ms,
         "claude", std::string("\xe2\x9c\xb3 \xff bad title"));
    host.vanished = {"gone"};
    engine.tick();
    engine.tick();
    EXPECT_EQ(published("huge"), AgentState::Idle);
    EXPECT_EQ(published("empty"), AgentState::Idle);
    EXPECT_EQ(published("narrow"), AgentState::Idle);
    EXPECT_EQ(published("replaced"), AgentState::WaitingConfirmation);
    EXPECT_FALSE(published("gone").has_value());
    for (const auto& event : host.named("agent:state")) EXPECT_NO_THROW((void)event.payload.dump()) << event.payload["id"];

    // A page that refuses every event: the tick goes on and keeps the registry up to date.
    host.failing_emit = true;
    show("late", {"ready"}, 5000ms);
    engine.tick();
    engine.tick();
    EXPECT_EQ(published("late"), AgentState::Idle);
}

TEST(CleanTitle, DropsMarksAndNamesThatSayNothing)
{
    struct Case {
        std::string name;
        std::optional<std::string> title;
        std::string provider;
        std::string project;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"None", std::nullopt, "claude", "/work/app", std::nullopt},
        {"SpinnerAndName", "✳ Claude Code", "claude", "/work/app", "Claude Code"},
        {"ProviderId", "✳ Claude", "claude", "/work/app", std::nullopt},
        {"ProviderIdOtherCase", "CODEX", "codex", "/work/app", std::nullopt},
        {"FolderNameOtherCase", "● APP", "codex", "/work/app", std::nullopt},
        {"FolderNameWindowsPath", "App", "codex", "C:\\Work\\App", std::nullopt},
        {"WholeProjectPath", "C:\\Work\\App", "codex", "C:\\Work\\App", std::nullopt},
        {"OnlySymbols", "✳ ◐ ·", "claude", "/work/app", std::nullopt},
        {"LeadingSymbolKeptText", "⠋ Fixing the tests ", "claude", "/work/app", "Fixing the tests"},
        {"DigitsAndOtherScripts", "→ 2 tâches à faire", "claude", "/work/app", "2 tâches à faire"},
        {"InnerSymbolsStay", "✳ Claude Code ✳", "claude", "/work/app", "Claude Code ✳"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_title(c.title, c.provider, c.project), c.expected);
    }
}

TEST(NonblankTail, LastSixNonBlankLinesInOrder)
{
    const std::vector<std::string> lines = {"1", "", "2", "3", "  ", "4", "5", "6", "7", ""};
    EXPECT_EQ(nonblank_tail(lines, 6), (std::vector<std::string>{"2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(nonblank_tail({"", " "}, 6), std::vector<std::string>{});
}

namespace {
constexpr std::int64_t timer_start_ms = 1'773'136'800'000;
} // namespace

TEST(SchedulerTimer, RunsAtOnceThenEveryIntervalOfAtLeast200Ms)
{
    struct IntervalCase {
        std::uint64_t engine_tick_ms;
        std::int64_t interval_ms;
    };
    for (const auto& c : {IntervalCase{0, 200}, IntervalCase{100, 200}, IntervalCase{200, 200},
                          IntervalCase{1000, 1000}, IntervalCase{1500, 1500}}) {
        SCOPED_TRACE(c.engine_tick_ms);
        SchedulerTimer timer;
        // The first tick after start-up runs the pass.
        ASSERT_TRUE(timer.take_due(timer_start_ms, c.engine_tick_ms));
        // Ticks come every 200 ms; the pass runs on the first one at least an interval later.
        std::vector<std::int64_t> runs;
        for (std::int64_t tick = 1; tick <= 15; ++tick) {
            const auto now = timer_start_ms + tick * 200;
            if (timer.take_due(now, c.engine_tick_ms)) runs.push_back(now - timer_start_ms);
        }
        std::vector<std::int64_t> expected;
        const auto step = (c.interval_ms + 199) / 200 * 200;
        for (std::int64_t at = step; at <= 15 * 200; at += step) expected.push_back(at);
        EXPECT_EQ(runs, expected);
    }
}

TEST(SchedulerTimer, AnIntervalIsMeasuredFromThePassStartNotFromTheTick)
{
    SchedulerTimer timer;
    ASSERT_TRUE(timer.take_due(timer_start_ms, 1000));
    // A late tick (the previous pass took long) runs the pass, and the next interval counts
    // from that late start.
    EXPECT_TRUE(timer.take_due(timer_start_ms + 1700, 1000));
    EXPECT_EQ(timer.last_run(), timer_start_ms + 1700);
    EXPECT_FALSE(timer.take_due(timer_start_ms + 2600, 1000));
    EXPECT_TRUE(timer.take_due(timer_start_ms + 2700, 1000));
}
