// The window's pure rules (which addresses belong to the page, where it may navigate, how events
// become scripts) and its main loop's order, run on GLib's default context without a display.
// The event scripts run in JavaScriptCore, the web view's own engine.
#include "ui_host/window.hpp"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace tbk;

TEST(WindowNavigation, StaysOnThePagesOwnOrigin)
{
    struct Case {
        const char* uri;
        bool own;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"tbk://app/index.html", true, true},
        {"tbk://app/", true, true},
        {"tbk://app", true, true},
        {"tbk://app/assets/app.js?v=1#x", true, true},
        {"blob:tbk://app/6f1c2a4e-0000-4000-8000-000000000000", false, true},
        {"about:blank", false, true},
        // Other hosts, schemes and look-alikes are refused.
        {"tbk://application/index.html", false, false},
        {"tbk://app.evil.example/", false, false},
        {"tbk://evil/index.html", false, false},
        {"https://example.com/", false, false},
        {"http://127.0.0.1:1420/", false, false},
        {"file:///etc/passwd", false, false},
        {"data:text/html,<p>x</p>", false, false},
        {"blob:https://example.com/1", false, false},
        {"about:srcdoc", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(ui_host::is_page_uri(c.uri), c.own);
        EXPECT_EQ(ui_host::may_navigate(c.uri), c.allowed);
    }
}

TEST(WindowNavigation, NeverStepsThroughTheHistory)
{
    EXPECT_FALSE(ui_host::may_step_through_history());
}

TEST(WindowSideButtons, BackAndForwardReachThePageAsItsOwnButtonNumbers)
{
    struct Case {
        unsigned gdk_button;
        bool press;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {8, true, "new MouseEvent('mousedown',{button:3,buttons:8,clientX:12.5,clientY:40,"},
        {8, false, "new MouseEvent('mouseup',{button:3,buttons:0,clientX:12.5,clientY:40,"},
        {9, true, "new MouseEvent('mousedown',{button:4,buttons:16,clientX:12.5,clientY:40,"},
        {9, false, "new MouseEvent('mouseup',{button:4,buttons:0,clientX:12.5,clientY:40,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gdk_button);
        const auto script = ui_host::side_button_script(c.gdk_button, c.press, 12.5, 40);
        EXPECT_NE(script.find(c.expected), std::string::npos) << script;
        EXPECT_NE(script.find("document.elementFromPoint(12.5,40)"), std::string::npos) << script;
        EXPECT_NE(script.find("cancelable:true"), std::string::npos) << script;
    }
    // The other buttons stay with WebKit.
    for (unsigned button : {1u, 2u, 3u, 4u, 5u, 10u}) EXPECT_EQ(ui_host::side_button_script(button, true, 0, 0), "");
    // Coordinates that are not numbers never reach the script.
    const auto odd = ui_host::side_button_script(8, true, std::numeric_limits<double>::quiet_NaN(),
                                                 std::numeric_limits<double>::infinity());
    EXPECT_NE(odd.find("elementFromPoint(0,0)"), std::string::npos) << odd;
}

TEST(GtkMainLoop, RunsTasksFromAnyThreadInPostingOrder)
{
    ui_host::GtkMainLoop loop;
    std::vector<int> seen;
    constexpr int count = 200;
    std::thread poster([&] {
        for (int index = 0; index < count; ++index) loop.post([&seen, index] { seen.push_back(index); });
    });
    while (static_cast<int>(seen.size()) < count) g_main_context_iteration(nullptr, TRUE);
    poster.join();
    std::vector<int> expected(count);
    for (int index = 0; index < count; ++index) expected[index] = index;
    EXPECT_EQ(seen, expected);
}

TEST(GtkMainLoop, KeepsLaterTasksBehindATaskRunningANestedLoop)
{
    ui_host::GtkMainLoop loop;
    std::vector<std::string> seen;
    bool nested_done = false;
    loop.post([&] {
        seen.push_back("outer start");
        // A nested loop (as a modal dialog runs) while a task posted after this one waits.
        loop.post([&] { seen.push_back("later"); });
        for (int turn = 0; turn < 20; ++turn) g_main_context_iteration(nullptr, FALSE);
        seen.push_back("outer end");
        nested_done = true;
    });
    while (seen.size() < 3) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(nested_done);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer start", "outer end", "later"}));
}

TEST(GtkMainLoop, DropsQueuedTasksWhenDestroyed)
{
    auto witness = std::make_shared<int>(0);
    {
        ui_host::GtkMainLoop loop;
        loop.post([witness] { ++*witness; });
        EXPECT_EQ(witness.use_count(), 2);
    }
    // The task was released unrun, and no idle source is left to run it later.
    EXPECT_EQ(witness.use_count(), 1);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(*witness, 0);
}

namespace {

/// Runs event scripts in a JavaScript context whose page bridge records what it is given.
class RecordingPage {
public:
    RecordingPage() : m_context(jsc_context_new())
    {
        run("var window={__TBK__:{seen:[],dispatchEvent(n,p){this.seen.push([n,p]);}}};");
    }
    ~RecordingPage() { g_object_unref(m_context); }

    /// Runs `script`; false when it threw.
    bool run(const std::string& script)
    {
        JSCValue* value = jsc_context_evaluate(m_context, script.c_str(), static_cast<gssize>(script.size()));
        g_object_unref(value);
        JSCException* exception = jsc_context_get_exception(m_context);
        jsc_context_clear_exception(m_context);
        return exception == nullptr;
    }

    /// The events the bridge received, as [[name, payload], ...].
    Json seen()
    {
        JSCValue* value = jsc_context_evaluate(m_context, "JSON.stringify(window.__TBK__.seen)", -1);
        char* text = jsc_value_to_string(value);
        Json seen = Json::parse(text);
        g_free(text);
        g_object_unref(value);
        return seen;
    }

private:
    JSCContext* m_context;
};

} // namespace

TEST(PageEventQueue, DeliversEveryEventIntactAndInOrderWithOneScriptPerDelivery)
{
    ui_host::PageEventQueue queue;
    RecordingPage page;
    const Json awkward = {{"id", "a"}, {"data", "quotes \" ' and \\ </script> \u2028\u2029 \x1b[31mé中\n"}};
    // The first event asks for a delivery; those queued before it happens ride along.
    EXPECT_TRUE(queue.push("pty:data", awkward));
    EXPECT_FALSE(queue.push("pty:exit", Json("a")));
    const auto first = queue.take();
    ASSERT_TRUE(page.run(first));
    // Emitted while the page runs the script: held until the page is done with it.
    EXPECT_FALSE(queue.push("mc:queue", Json{{"items", Json::array()}}));
    EXPECT_TRUE(queue.delivered());
    ASSERT_TRUE(page.run(queue.take()));
    EXPECT_FALSE(queue.delivered());
    // Nothing under way any more: the next event asks for a delivery again.
    EXPECT_TRUE(queue.push("agent:gone", Json("a")));
    ASSERT_TRUE(page.run(queue.take()));
    EXPECT_FALSE(queue.delivered());
    EXPECT_TRUE(queue.take().empty());

    const Json expected = Json::array({Json::array({"pty:data", awkward}), Json::array({"pty:exit", "a"}),
                                       Json::array({"mc:queue", Json{{"items", Json::array()}}}),
                                       Json::array({"agent:gone", "a"})});
    EXPECT_EQ(page.seen(), expected);
}

TEST(PageEventQueue, SplitsABacklogIntoScriptsOfBoundedSize)
{
    ui_host::PageEventQueue queue;
    RecordingPage page;
    const std::string chunk(1024 * 1024, 'x');
    for (int n = 0; n < 10; ++n) queue.push("pty:data", Json{{"id", std::to_string(n)}, {"data", chunk}});
    int scripts = 0;
    for (auto script = queue.take(); !script.empty(); script = queue.delivered() ? queue.take() : std::string()) {
        EXPECT_LE(script.size(), ui_host::PageEventQueue::script_bytes);
        ASSERT_TRUE(page.run(script));
        ++scripts;
    }
    EXPECT_GE(scripts, 3);
    const auto seen = page.seen();
    ASSERT_EQ(seen.size(), 10u);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(seen[n][1]["id"], std::to_string(n));
}

TEST(PageEventQueue, AScriptIsHarmlessBeforeThePageHasItsBridge)
{
    ui_host::PageEventQueue queue;
    queue.push("pty:exit", Json("a"));
    JSCContext* context = jsc_context_new();
    const auto script = "var window={};" + queue.take();
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    EXPECT_EQ(jsc_context_get_exception(context), nullptr);
    g_object_unref(context);
}

TEST(WindowMessages, APageMessageIsReadAsACallByTheDispatchersReader)
{
    JSCContext* context = jsc_context_new();
    const auto read = [&](const char* script) {
        JSCValue* value = jsc_context_evaluate(context, script, -1);
        auto call = ui_host::read_script_message(value);
        g_object_unref(value);
        return call;
    };
    const auto call = read(R"(({cmd: "mem_recall", args: {query: {text: "été", topK: 2}}}))");
    ASSERT_TRUE(call.has_value()) << call.error().text;
    EXPECT_EQ(call->name, "mem_recall");
    EXPECT_EQ(call->args, Json::parse(R"({"query":{"text":"été","topK":2}})"));
    // What arrives is read like a loopback body, so the shapes refused there are refused here.
    for (const char* script : {R"("{\"cmd\":\"mem_status\"}")", "({args: {}})", "({cmd: 3})", "undefined", "[1, 2]"}) {
        SCOPED_TRACE(script);
        const auto refused = read(script);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, commands::invalid_call_text);
    }
    g_object_unref(context);
}
