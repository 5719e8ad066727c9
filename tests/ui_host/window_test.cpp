// The window's pure rules (which addresses belong to the page, where it may navigate) and its
// main loop's order, run on GLib's default context without a display.
#include "ui_host/window.hpp"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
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
