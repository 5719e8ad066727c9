// Prompt handling in the engine's tick and a human's resolution of a queued prompt, over one fake
// application: screens, terminals that record or refuse keystrokes, the audit, the page's events,
// campaigns, telemetry and notifications are plain members; the policy list and its file are real.
#include "mission/engine.hpp"
#include "mission/prompts.hpp"
#include "support/temp_folder.hpp"

#include <deque>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace tbk;
using namespace tbk::mission;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> bash_prompt_screen(const std::string& command)
{
    return {"Bash command", "Do you want to proceed?", "  " + command, "", "❯ 1. Yes", "  2. No"};
}

/// Claude's edit prompt, drawn `width` columns wide: the file's name is the whole action, the
/// diff only in the box.
std::vector<std::string> edit_prompt_screen(const std::string& added_line, std::size_t width = 18)
{
    std::string solid;
    std::string dashed;
    for (std::size_t column = 0; column < width; ++column) {
        solid += "─";
        dashed += "╌";
    }
    return {solid, " Edit file", " notes.txt", dashed, " 1 -old line", " 1 +" + added_line,
            dashed, "", " Do you want to make this edit to notes.txt?", " ❯ 1. Yes", "   2. No"};
}

/// `screen` with `line` of the conversation above it: the agent went on after the last prompt.
std::vector<std::string> below(const std::string& line, std::vector<std::string> screen)
{
    screen.insert(screen.begin(), line);
    return screen;
}

struct SentEvent {
    std::string name;
    Json payload;
};

/// The whole application as the engine, the prompt handling and the resolution see it.
class FakeMissionWorld final : public EngineHost, public MissionHost {
public:
    FakeMissionWorld() { settings_copy.notify_os = true; }

    // EngineHost
    EngineSettings settings() override { return {}; }
    std::vector<std::string> session_ids() override
    {
        std::vector<std::string> ids;
        for (const auto& [id, lines] : screens) ids.push_back(id);
        return ids;
    }
    std::optional<ScreenView> read_screen(const std::string& id) override
    {
        const auto found = screens.find(id);
        if (found == screens.end()) return std::nullopt;
        if (on_read) on_read(id);
        return ScreenView{providers.contains(id) ? providers[id] : "claude", "/work/app", found->second, std::nullopt, 5000ms,
                          resizes[id]};
    }
    void touch_provider_usage(const std::string&, const std::string&, std::int64_t) override {}
    void note_limit_hit(const std::string&) override {}
    void type_queued_prompt(const std::string&) override {}

    // Both
    bool kill_switch() override { return settings_copy.kill_switch; }
    void emit(std::string_view name, Json payload) override { events.push_back({std::string(name), std::move(payload)}); }

    // MissionHost
    PromptSettings prompt_settings() override { return settings_copy; }
    policy::RuleSet policies() override { return policy_store.copy(); }
    policy::LearnOutcome learn(const queue::QueueItem& item, policy::PolicyEffect effect,
                               const policy::RememberOpts& opts) override
    {
        return policy::learn_from_resolution(policy_store, saves, data.path(), item, effect, opts, clock);
    }
    std::optional<ScreenNow> screen_now(const std::string& id) override
    {
        if (on_second_read) on_second_read(id);
        if (auto& pending = next_reads[id]; !pending.empty()) {
            auto lines = std::move(pending.front());
            pending.pop_front();
            return ScreenNow{std::move(lines), resizes[id]};
        }
        const auto found = screens.find(id);
        if (found == screens.end()) return std::nullopt;
        return ScreenNow{found->second, resizes[id]};
    }
    Result<void> write_keys(const std::string& id, std::string_view keys) override
    {
        if (refusing.contains(id)) return fail("input full");
        if (!screens.contains(id)) return fail("session PTY inconnue");
        written.push_back(id + ":" + std::string(keys));
        return {};
    }
    bool session_exists(const std::string& id) override { return screens.contains(id); }
    void record_audit(const mc::AuditEntry& entry) override
    {
        audits.push_back(entry);
        emit("mc:audit", mc::encode(entry));
    }
    std::optional<std::string> campaign_of(const std::string& session_id) override
    {
        const auto found = campaigns.find(session_id);
        return found == campaigns.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> schedule_of(const std::string& session_id) override
    {
        const auto found = schedules.find(session_id);
        return found == schedules.end() ? std::nullopt : std::optional(found->second);
    }
    void enqueue_telemetry(std::string_view type, const Json& payload) override
    {
        telemetry.push_back(std::string(type) + " " + payload.dump());
    }
    void notify(std::string_view title, std::string_view text) override
    {
        notifications.push_back(std::string(title) + ": " + std::string(text));
    }

    std::size_t count(const std::string& name) const
    {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const SentEvent& event) { return event.name == name; }));
    }

    tbk::testing::TempFolder data;
    ManualClock clock{1'773'136'800'000};
    PromptSettings settings_copy;
    Guarded<policy::RuleSet> policy_store;
    FileSaver saves;
    std::map<std::string, std::vector<std::string>> screens;
    std::map<std::string, std::uint64_t> resizes; ///< Size changes of each screen so far.
    /// Runs as the engine reads a screen, and as the prompt handling or a resolution reads it
    /// again: a race held open there.
    std::function<void(const std::string&)> on_read;
    std::function<void(const std::string&)> on_second_read;
    std::map<std::string, std::string> providers;
    std::map<std::string, std::deque<std::vector<std::string>>> next_reads;
    std::set<std::string> refusing;
    std::map<std::string, std::string> campaigns;
    std::map<std::string, std::string> schedules;
    std::vector<std::string> written;
    std::vector<mc::AuditEntry> audits;
    std::vector<SentEvent> events;
    std::vector<std::string> telemetry;
    std::vector<std::string> notifications;
};

class PromptTick : public ::testing::Test {
protected:
    PromptTick() { world.settings_copy.auto_level = "allowlist"; }

    /// One engine tick with a fresh prompt handling, as the application runs it. A screen seen
    /// for the first time is a session that started: it is opened in the registry.
    void tick()
    {
        for (const auto& [id, lines] : world.screens)
            if (started.insert(id).second) registry.open(id);
        PromptHandling prompts(world, registry, queue, world.clock);
        Engine engine(world, registry, queue, world.clock);
        engine.set_prompt_handler([&](const std::string& id, const std::string& project, const std::string& provider,
                                      detect::PromptDetector detector, const ScreenNow& screen,
                                      const detect::Confirmation& confirmation) {
            prompts.handle(id, project, provider, detector, screen, confirmation);
        });
        engine.tick();
        world.clock.advance(200);
    }

    void allow_rule(const std::string& id, policy::Matcher matcher)
    {
        world.policy_store.with([&](policy::RuleSet& list) {
            list.append(policy::Policy{.id = id, .scope = policy::GlobalScope{}, .matcher = std::move(matcher)});
        });
    }

    /// Whether the prompt on `id`'s screen is new for the registry now.
    PromptNews news(const std::string& id)
    {
        const auto& lines = world.screens[id];
        const auto confirmation = *detect::detect_numbered_prompt(lines).confirmation;
        return registry.prompt_news(id, detect::prompt_identity(lines, confirmation), mark_screen({lines, world.resizes[id]}));
    }

    FakeMissionWorld world;
    Registry registry;
    queue::DecisionQueue queue;
    std::set<std::string> started;
};

} // namespace

TEST_F(PromptTick, AnAllowedPromptIsAnsweredOnceWhileItStaysAndAgainWhenItComesBack)
{
    allow_rule("p1", policy::ActionPrefix{"npm "});
    world.screens["s"] = bash_prompt_screen("npm test");
    tick();
    tick();
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_EQ(world.audits[0], (mc::AuditEntry{.ts = 1'773'136'800'000, .agent_id = "s", .project = "/work/app",
                                               .provider = "claude", .action_summary = "npm test", .decision = "allow",
                                               .source = "rule:p1", .keystroke_sent = "1",
                                               .signature_id = "claude/numbered-prompt@v3"}));
    EXPECT_EQ(world.count("mc:audit"), 1u);
    EXPECT_TRUE(queue.snapshot().empty());

    // Gone for one tick, then back: a new prompt.
    world.screens["s"] = {"Running tests..."};
    tick();
    world.screens["s"] = bash_prompt_screen("npm test");
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1", "s:1"}));
}

TEST_F(PromptTick, ADeniedPromptGetsTheRejectKey)
{
    world.policy_store.with([](policy::RuleSet& list) {
        list.append(policy::Policy{.id = "no-curl", .scope = policy::GlobalScope{},
                                      .matcher = policy::ActionPrefix{"curl "}, .effect = policy::PolicyEffect::Deny});
    });
    world.screens["s"] = bash_prompt_screen("curl example.com");
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:2"}));
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_EQ(world.audits[0].decision, "deny");
    EXPECT_EQ(world.audits[0].source, "rule:no-curl");
}

TEST_F(PromptTick, ASecondReadThatDiffersSkipsTheTick)
{
    allow_rule("p1", policy::ActionPrefix{"npm "});
    world.screens["s"] = bash_prompt_screen("npm test");
    world.next_reads["s"].push_back(bash_prompt_screen("npm publish"));
    tick();
    EXPECT_TRUE(world.written.empty());
    EXPECT_TRUE(world.audits.empty());
    EXPECT_EQ(news("s"), PromptNews::New);
    // The next tick reads the same prompt twice and answers it.
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
}

TEST_F(PromptTick, AFailedWriteIsRetriedOnALaterTick)
{
    allow_rule("p1", policy::ActionPrefix{"npm "});
    world.screens["s"] = bash_prompt_screen("npm test");
    world.refusing.insert("s");
    tick();
    EXPECT_TRUE(world.audits.empty());
    EXPECT_EQ(news("s"), PromptNews::New);
    world.refusing.clear();
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    EXPECT_EQ(world.audits.size(), 1u);
}

TEST_F(PromptTick, AnUnansweredPromptIsQueuedOnceWithItsFlagAndNotification)
{
    world.screens["s"] = bash_prompt_screen("git push --force origin main");
    tick();
    tick();
    const auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].deny_flagged);
    EXPECT_EQ(items[0].priority, queue::flagged_priority);
    EXPECT_EQ(items[0].confirmation.action_summary, "git push --force origin main");
    EXPECT_FALSE(items[0].from_schedule.has_value());
    EXPECT_TRUE(world.written.empty());
    EXPECT_TRUE(world.audits.empty());
    EXPECT_EQ(world.count("mc:queue"), 1u);
    EXPECT_TRUE(world.telemetry.empty());
    EXPECT_EQ(world.notifications, (std::vector<std::string>{"Mission Control: claude attend une confirmation"}));
}

TEST_F(PromptTick, NotificationsGoToTheFirstWaitingPromptAndToEveryRecurringTurn)
{
    world.screens["a"] = bash_prompt_screen("make a");
    tick();
    world.screens["b"] = bash_prompt_screen("make b");
    tick();
    EXPECT_EQ(world.notifications.size(), 1u) << "the second interactive prompt waits behind the first";

    world.screens["turn"] = bash_prompt_screen("make turn");
    world.schedules["turn"] = "hb7";
    tick();
    ASSERT_EQ(world.notifications.size(), 2u);
    EXPECT_EQ(world.notifications[1], "Mission Control: claude — travail récurrent en attente de confirmation");
    EXPECT_EQ(world.telemetry, (std::vector<std::string>{R"(heartbeat_blocked {"provider":"claude","reason":"asked_confirmation"})"}));
    const auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].from_schedule, "hb7");
}

TEST_F(PromptTick, NoNotificationWhenTheSettingIsOff)
{
    world.settings_copy.notify_os = false;
    world.screens["turn"] = bash_prompt_screen("make turn");
    world.schedules["turn"] = "hb7";
    tick();
    EXPECT_EQ(queue.snapshot().size(), 1u);
    EXPECT_TRUE(world.notifications.empty());
}

TEST_F(PromptTick, ADuplicatePushSendsNothingButTheSecondTickLeavesThePromptAlone)
{
    world.screens["s"] = bash_prompt_screen("make all");
    const auto detection = detect::detect_numbered_prompt(world.screens["s"]);
    queue.push(queue::new_item("s", "/work/app", "claude", *detection.confirmation, false,
                               detect::prompt_identity(world.screens["s"], *detection.confirmation)));
    tick();
    EXPECT_EQ(queue.snapshot().size(), 1u);
    EXPECT_EQ(world.count("mc:queue"), 0u);
    EXPECT_TRUE(world.notifications.empty());
    EXPECT_EQ(news("s"), PromptNews::Handled);
}

TEST_F(PromptTick, StaleItemsLeaveWithTheirPrompt)
{
    world.screens["s"] = bash_prompt_screen("make all");
    tick();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    world.screens["s"] = {"Built."};
    tick();
    EXPECT_TRUE(queue.snapshot().empty());
    EXPECT_EQ(world.count("mc:queue"), 2u);
    EXPECT_TRUE(world.audits.empty()) << "a dropped item leaves no audit line";
}

TEST_F(PromptTick, AnAnsweredPromptWaitsForTheAgentToRedrawAndTheSameCommandAgainIsAnsweredAgain)
{
    allow_rule("p1", policy::ActionPrefix{"npm "});
    world.screens["s"] = bash_prompt_screen("npm test");
    // The agent takes its time to redraw: the answered prompt is still there for a few ticks.
    tick();
    tick();
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    // It runs the command and asks for the same one again, with no screen free of prompts between.
    world.screens["s"] = below("  ⎿  12 tests passed", bash_prompt_screen("npm test"));
    tick();
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1", "s:1"}));
    EXPECT_EQ(world.audits.size(), 2u);
    EXPECT_TRUE(queue.snapshot().empty());
}

TEST_F(PromptTick, TheAnsweredPromptRedrawnAtAnotherSizeGoesToAHuman)
{
    allow_rule("p1", policy::ActionPrefix{"Edit("});
    world.screens["s"] = edit_prompt_screen("change");
    tick();
    ASSERT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    // Resized before the agent took the answer: it may still show the same prompt, or the next
    // one that reads the same. Another key could answer what nobody decided on.
    world.screens["s"] = edit_prompt_screen("change", 40);
    world.resizes["s"] = 1;
    tick();
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    EXPECT_EQ(queue.snapshot().size(), 1u);
}

TEST_F(PromptTick, ASessionThatEndsWhileItsPromptIsDecidedLeavesNothingQueued)
{
    world.screens["s"] = bash_prompt_screen("make all");
    // The terminal's reader ends the session between the second read and the push.
    world.on_second_read = [&](const std::string& id) {
        registry.remove(id);
        (void)queue.remove_agent_items(id);
    };
    tick();
    EXPECT_TRUE(queue.snapshot().empty());
    EXPECT_EQ(world.count("mc:queue"), 0u);
    EXPECT_TRUE(world.notifications.empty());
}

TEST_F(PromptTick, ASessionThatEndsWhileTheEngineReadsItIsNeitherKeptNorPublished)
{
    world.screens["s"] = {"Working..."};
    world.on_read = [&](const std::string& id) { registry.remove(id); };
    tick();
    tick();
    EXPECT_FALSE(registry.contains("s"));
    EXPECT_TRUE(registry.snapshots().empty());
    EXPECT_EQ(world.count("agent:state"), 0u);
}

TEST_F(PromptTick, APromptThatTookThePlaceOfAQueuedOneDropsIt)
{
    world.screens["s"] = bash_prompt_screen("make all");
    tick();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    // Answered in the terminal; the next prompt shows at once.
    world.screens["s"] = bash_prompt_screen("make install");
    tick();
    const auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].confirmation.action_summary, "make install");
}

// Resolution -------------------------------------------------------------------------------

class Resolution : public PromptTick {
protected:
    /// Shows a prompt on `id` and lets one tick queue it; returns its item id.
    std::string queued(const std::string& id, std::vector<std::string> screen)
    {
        world.screens[id] = std::move(screen);
        tick();
        for (const auto& item : queue.snapshot())
            if (item.agent_id == id) return item.item_id;
        ADD_FAILURE() << "nothing queued for " << id;
        return {};
    }

    Result<ResolveOutcome> answer(const std::string& item_id, const Json& action)
    {
        ResolveAction decoded;
        const auto read = decode(action, decoded);
        if (!read) return std::unexpected(read.error());
        return resolve(world, registry, queue, world.clock, item_id, decoded);
    }

    std::vector<policy::Policy> stored_rules() { return world.policy_store.copy().policies(); }
};

TEST_F(Resolution, ApproveTypesTheKeyAndAudits)
{
    const auto id = queued("s", bash_prompt_screen("make all"));
    world.events.clear();
    ASSERT_TRUE(answer(id, {{"kind", "approve"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_EQ(world.audits[0].decision, "allow");
    EXPECT_EQ(world.audits[0].source, "human");
    EXPECT_EQ(world.audits[0].keystroke_sent, "1");
    EXPECT_TRUE(queue.snapshot().empty());
    ASSERT_EQ(world.count("mc:queue"), 1u);
    EXPECT_TRUE(stored_rules().empty());

    // Twice: the item is gone.
    const auto again = answer(id, {{"kind", "approve"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "item de file inconnu");
    EXPECT_EQ(world.written.size(), 1u);
}

TEST_F(Resolution, AHumanAnswerIsNotTakenForANewPromptBeforeTheAgentRedraws)
{
    struct Case {
        std::string name;
        Json action;
    };
    const std::vector<Case> cases = {
        {"Approve", {{"kind", "approve"}}},
        // The rule learned would approve the prompt still on screen, were it taken for a new one.
        {"ApproveRemember", {{"kind", "approve_remember"}, {"opts", {{"generalize", "prefix"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto agent = "s" + c.name;
        world.written.clear();
        world.notifications.clear();
        const auto id = queued(agent, bash_prompt_screen("npm test"));
        ASSERT_TRUE(answer(id, c.action));
        tick();
        tick();
        EXPECT_EQ(world.written, (std::vector<std::string>{agent + ":1"}));
        EXPECT_TRUE(queue.snapshot().empty());
        EXPECT_TRUE(world.notifications.size() <= 1u);

        // The agent redraws: the same command again is a new prompt.
        world.screens[agent] = below("  ⎿  done", bash_prompt_screen("npm test"));
        tick();
        const bool answered_by_rule = world.written.size() == 2u;
        EXPECT_EQ(answered_by_rule, c.name == "ApproveRemember");
        EXPECT_EQ(queue.snapshot().size(), answered_by_rule ? 0u : 1u);
        world.screens.erase(agent);
        (void)queue.remove_agent_items(agent);
    }
}

TEST_F(Resolution, APromptRedrawnAtAnotherWidthIsTheSamePrompt)
{
    const auto id = queued("s", edit_prompt_screen("change"));
    // The queue tab mounts the agent's terminal at another size; the agent redraws its box.
    world.screens["s"] = edit_prompt_screen("change", 60);
    world.resizes["s"] = 1;
    tick();
    tick();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_EQ(world.notifications.size(), 1u);
    const auto result = answer(id, {{"kind", "approve"}});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_EQ(world.audits[0].keystroke_sent, "1");
}

TEST_F(Resolution, TheRememberFormsSayWhetherARuleCameOfThem)
{
    // With the kill switch on, the rule learned first does not answer the second prompt by itself.
    world.settings_copy.kill_switch = true;
    const auto first = answer(queued("a", bash_prompt_screen("npm test")), {{"kind", "approve_remember"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->learned, policy::LearnOutcome::Added);
    const auto again = answer(queued("b", bash_prompt_screen("npm test")), {{"kind", "approve_remember"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->learned, policy::LearnOutcome::AlreadyPresent);
    const auto plain = answer(queued("c", bash_prompt_screen("make")), {{"kind", "approve"}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->learned.has_value());
}

TEST_F(Resolution, RejectTypesTheRejectKey)
{
    const auto id = queued("s", bash_prompt_screen("make all"));
    ASSERT_TRUE(answer(id, {{"kind", "reject"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:2"}));
    EXPECT_EQ(world.audits.back().decision, "deny");
}

TEST_F(Resolution, NoPromptOnScreenSendsNothingAndStillAudits)
{
    const auto id = queued("s", bash_prompt_screen("make all"));
    world.screens["s"] = {"Answered in the terminal."};
    ASSERT_TRUE(answer(id, {{"kind", "approve"}}));
    EXPECT_TRUE(world.written.empty());
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_FALSE(world.audits[0].keystroke_sent.has_value());
    EXPECT_TRUE(queue.snapshot().empty());
}

TEST_F(Resolution, OtherProvidersNeverGetAKey)
{
    const auto screen = bash_prompt_screen("make");
    const auto confirmation = *detect::detect_numbered_prompt(screen).confirmation;
    auto item = queue::new_item("c", "/work/app", "codex", confirmation, false, detect::prompt_identity(screen, confirmation));
    const auto id = item.item_id;
    queue.push(std::move(item));
    world.screens["c"] = bash_prompt_screen("make");
    ASSERT_TRUE(answer(id, {{"kind", "approve"}}));
    EXPECT_TRUE(world.written.empty());
    EXPECT_FALSE(world.audits.back().keystroke_sent.has_value());
}

TEST_F(Resolution, AnEmptyApproveKeyIsRecordedAsEmptyNotNull)
{
    // No approve choice and a cursor on nothing that exists: the approve key is empty.
    const std::vector<std::string> screen = {"Do you want to proceed?", "  deploy", "", "  1. Maybe", "  2. Later"};
    auto confirmation = *detect::detect_numbered_prompt(screen).confirmation;
    confirmation.default_index = 7;
    auto item = queue::new_item("s", "/work/app", "claude", confirmation, false, detect::prompt_identity(screen, confirmation));
    const auto id = item.item_id;
    queue.push(std::move(item));
    world.screens["s"] = screen;
    ASSERT_TRUE(answer(id, {{"kind", "approve"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:"}));
    EXPECT_EQ(world.audits.back().keystroke_sent, "");
}

TEST_F(Resolution, AReplacedPromptGetsNothingTypedRecordedOrLearned)
{
    // Two edits of one file: one prompt key, two boxes.
    const auto id = queued("s", edit_prompt_screen("first change"));
    world.screens["s"] = edit_prompt_screen("second change");
    world.events.clear();
    const auto result = answer(id, {{"kind", "approve_remember"}, {"opts", {{"generalize", "exact"}}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "l'invite a changé : rien n'a été tapé");
    EXPECT_TRUE(world.written.empty());
    EXPECT_TRUE(world.audits.empty()) << "no allow for a key that was never typed";
    EXPECT_TRUE(stored_rules().empty());
    EXPECT_TRUE(queue.snapshot().empty()) << "the item is dropped";
    EXPECT_EQ(world.count("mc:queue"), 1u);
    // The prompt that shows is the engine's to queue.
    tick();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_NE(queue.snapshot()[0].item_id, id);

    // A different question altogether, even a dangerous one, gets nothing either.
    const auto next = queued("t", bash_prompt_screen("make all"));
    world.screens["t"] = bash_prompt_screen("rm -rf /");
    EXPECT_FALSE(answer(next, {{"kind", "approve"}}));
    EXPECT_TRUE(std::none_of(world.written.begin(), world.written.end(),
                             [](const std::string& write) { return write.starts_with("t:"); }));
}

TEST_F(Resolution, AnUnqueuableKeyPutsTheItemBack)
{
    const auto id = queued("s", bash_prompt_screen("make all"));
    world.refusing.insert("s");
    world.events.clear();
    const auto result = answer(id, {{"kind", "approve_remember"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "input full");
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_EQ(queue.snapshot()[0].item_id, id);
    EXPECT_TRUE(world.audits.empty());
    EXPECT_TRUE(stored_rules().empty());
    EXPECT_EQ(world.count("mc:queue"), 0u);

    // Once the terminal takes keys again, the same item is answered.
    world.refusing.clear();
    EXPECT_TRUE(answer(id, {{"kind", "approve"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
}

TEST_F(Resolution, RememberFormsLearnWithTheirOptions)
{
    struct Case {
        std::string name;
        Json action;
        policy::PolicyEffect effect;
        policy::Scope scope;
        std::optional<std::string> provider;
        policy::Matcher matcher;
    };
    const std::vector<Case> cases = {
        // Inside opts, provider_scoped defaults to true.
        {"OptsWithPrefix", {{"kind", "approve_remember"}, {"opts", {{"generalize", "prefix"}}}}, policy::PolicyEffect::Allow,
         policy::ProjectScope{"/work/app"}, "claude", policy::ActionPrefix{"npm "}},
        // Without opts every switch is off.
        {"NoOpts", {{"kind", "reject_remember"}}, policy::PolicyEffect::Deny, policy::ProjectScope{"/work/app"},
         std::nullopt, policy::ActionPrefix{"npm "}},
        {"GlobalExact",
         {{"kind", "approve_remember"}, {"opts", {{"global", true}, {"generalize", "exact"}, {"provider_scoped", false}}}},
         policy::PolicyEffect::Allow, policy::GlobalScope{}, std::nullopt, policy::ActionExact{"npm install lodash"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.policy_store.replace({});
        const auto id = queued("s" + c.name, bash_prompt_screen("npm install lodash"));
        ASSERT_TRUE(answer(id, c.action));
        const auto rules = stored_rules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].effect, c.effect);
        EXPECT_EQ(rules[0].scope, c.scope);
        EXPECT_EQ(rules[0].provider, c.provider);
        EXPECT_EQ(rules[0].matcher, c.matcher);
        EXPECT_EQ(rules[0].origin, policy::PolicyOrigin::LearnedFromTriage);
    }
}

TEST_F(Resolution, ActionsOfUnknownKindOrBadOptionsAreRefused)
{
    for (const Json& action : {Json{{"kind", "approve_all"}}, Json{{"nokind", "approve"}}, Json("approve"),
                               Json{{"kind", "approve_remember"}, {"opts", {{"global", "yes"}}}}}) {
        SCOPED_TRACE(action.dump());
        ResolveAction decoded;
        EXPECT_FALSE(decode(action, decoded));
    }
    ResolveAction decoded;
    ASSERT_TRUE(decode(Json{{"kind", "approve_remember_campaign"}, {"extra", 1}}, decoded));
    EXPECT_TRUE(std::holds_alternative<ApproveCampaignAnswer>(decoded));
}

TEST_F(Resolution, TheCampaignPassApprovesWhatTheNewRuleAllows)
{
    for (const auto* worker : {"w1", "w2", "w3", "w4", "w5"}) world.campaigns[worker] = "hbc1";
    world.campaigns["other"] = "hbc2";
    const auto first = queued("w1", bash_prompt_screen("npm install lodash"));
    queued("w2", bash_prompt_screen("npm test"));
    queued("w3", bash_prompt_screen("cargo build"));
    queued("w4", bash_prompt_screen("npm run build"));
    queued("w5", bash_prompt_screen("npm ci && git push origin main"));
    queued("other", bash_prompt_screen("npm test"));
    world.screens["w4"] = {"moved on"};

    ASSERT_TRUE(answer(first, {{"kind", "approve_remember_campaign"}}));
    const auto rules = stored_rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].matcher, policy::Matcher(policy::ActionPrefix{"npm "}));
    EXPECT_FALSE(rules[0].provider.has_value());
    const auto source = "rule:" + rules[0].id + "+campaign";

    EXPECT_EQ(world.written, (std::vector<std::string>{"w1:1", "w2:1"}));
    ASSERT_EQ(world.audits.size(), 3u);
    EXPECT_EQ(world.audits[0].source, "human");
    EXPECT_EQ(world.audits[1].agent_id, "w2");
    EXPECT_EQ(world.audits[1].source, source);
    EXPECT_EQ(world.audits[1].keystroke_sent, "1");
    // Its prompt had left: approved with no key.
    EXPECT_EQ(world.audits[2].agent_id, "w4");
    EXPECT_EQ(world.audits[2].source, source);
    EXPECT_FALSE(world.audits[2].keystroke_sent.has_value());

    // Left queued: no matching rule, the hard-deny action, the other campaign.
    std::set<std::string> left;
    for (const auto& item : queue.snapshot()) left.insert(item.agent_id);
    EXPECT_EQ(left, (std::set<std::string>{"w3", "w5", "other"}));

    // The agents have not redrawn yet: the new rule must not answer their prompts a second time.
    tick();
    EXPECT_EQ(world.written, (std::vector<std::string>{"w1:1", "w2:1"}));
}

TEST_F(Resolution, TheCampaignPassUnderLevelBroadAndItsLimits)
{
    for (const auto* worker : {"w1", "w2", "w3"}) world.campaigns[worker] = "hbc1";
    // Queued under the allowlist level; the project goes broad, with the automatic hard deny on,
    // before the human answers.
    const auto first = queued("w1", bash_prompt_screen("npm install lodash"));
    queued("w2", bash_prompt_screen("cargo build"));
    queued("w3", bash_prompt_screen("git push origin main"));
    world.settings_copy.project_overrides["/work/app"] = "broad";
    world.settings_copy.auto_deny_hard = true;

    ASSERT_TRUE(answer(first, {{"kind", "approve_remember_campaign"}}));
    ASSERT_EQ(world.audits.size(), 2u);
    EXPECT_EQ(world.audits[1].agent_id, "w2");
    EXPECT_EQ(world.audits[1].source, "level:broad+campaign");
    // The hard-deny action stays queued, and is not denied by the pass either.
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_EQ(queue.snapshot()[0].agent_id, "w3");
    EXPECT_EQ(world.written, (std::vector<std::string>{"w1:1", "w2:1"}));
}

TEST_F(Resolution, TheCampaignPassTypesOnlyIntoTheQueuedPromptAndKeepsWhatItCouldNotType)
{
    for (const auto* worker : {"w1", "w2", "w3"}) world.campaigns[worker] = "hbc1";
    const auto first = queued("w1", bash_prompt_screen("npm install lodash"));
    queued("w2", bash_prompt_screen("npm test"));
    const auto kept = queued("w3", bash_prompt_screen("npm run build"));
    // w2 now shows another prompt that nobody approved; w3's terminal takes no keys.
    world.screens["w2"] = bash_prompt_screen("rm -rf /");
    world.refusing.insert("w3");

    ASSERT_TRUE(answer(first, {{"kind", "approve_remember_campaign"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"w1:1"}));
    // Nothing reached w2, so nothing is recorded as approved there.
    ASSERT_EQ(world.audits.size(), 1u);
    EXPECT_EQ(world.audits[0].agent_id, "w1");
    const auto left = queue.snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].item_id, kept);
}

TEST_F(Resolution, AKeyForAClosedSessionIsLostWithTheSession)
{
    const auto id = queued("s", bash_prompt_screen("make all"));
    world.next_reads["s"].push_back(world.screens["s"]);
    world.screens.erase("s");
    world.events.clear();
    const auto result = answer(id, {{"kind", "approve"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "session PTY inconnue");
    EXPECT_TRUE(queue.snapshot().empty());
    EXPECT_TRUE(world.audits.empty());
    EXPECT_EQ(world.count("mc:queue"), 0u);
    EXPECT_EQ(answer(id, {{"kind", "approve"}}).error().text, "item de file inconnu");
}

TEST_F(Resolution, WithTheKillSwitchOnlyTheResolvedItemIsAnswered)
{
    world.campaigns["w1"] = world.campaigns["w2"] = "hbc1";
    world.settings_copy.kill_switch = true;
    const auto first = queued("w1", bash_prompt_screen("npm install lodash"));
    queued("w2", bash_prompt_screen("npm test"));
    ASSERT_TRUE(answer(first, {{"kind", "approve_remember_campaign"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"w1:1"}));
    EXPECT_EQ(queue.snapshot().size(), 1u);
}

TEST_F(Resolution, AWholeCampaignAnswerOutsideACampaignIsApprovePlusLearning)
{
    const auto first = queued("s", bash_prompt_screen("npm install lodash"));
    queued("t", bash_prompt_screen("npm test"));
    ASSERT_TRUE(answer(first, {{"kind", "approve_remember_campaign"}}));
    EXPECT_EQ(world.written, (std::vector<std::string>{"s:1"}));
    EXPECT_EQ(stored_rules().size(), 1u);
    EXPECT_EQ(queue.snapshot().size(), 1u);
}

TEST(NotificationText, NamesTheProviderAndTheKindOfSession)
{
    EXPECT_EQ(notification_text("claude", false), "claude attend une confirmation");
    EXPECT_EQ(notification_text("claude", true), "claude — travail récurrent en attente de confirmation");
}
