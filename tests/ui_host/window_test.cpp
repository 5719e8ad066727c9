// The window's pure rules (which addresses belong to the page, where it may navigate) and its
// main loop's order, run on GLib's default context without a display.
#include "ui_host/window.hpp"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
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
