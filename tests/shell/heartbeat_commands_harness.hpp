// The recurring-task commands as the page calls them: a dispatcher over an application state
// with a temporary data root, an empty spool, schedule and library stores, an in-memory
// projects.db, one existing project folder, and a record of the events sent to the page.
#pragma once

#include "memory/project_memory.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::testing {

class HeartbeatCommandsHarness : public ::testing::Test {
protected:
    HeartbeatCommandsHarness()
        : async_pool("test-async", 1), blocking_pool("test-blocking", 1), dispatcher(state, async_pool, blocking_pool)
    {
        state.data_root = root / "data";
        state.spool = std::make_shared<spool::Spool>();
        state.schedules = make_shared_store<std::vector<heartbeat::Schedule>>();
        state.library = make_shared_store<std::vector<hb_library::LibraryEntry>>();
        state.project_registry.replace(project_memory::open_registry_in_memory().value());
        project = root / "project";
        std::filesystem::create_directories(project);
        state.events.subscribe([this](const std::string& name, const Json&) {
            const std::lock_guard lock(events_mutex);
            events.push_back(name);
        });
        commands::register_commands(dispatcher);
    }

    /// One call through the dispatcher; every command of these tests answers at once.
    Result<Json> call(std::string_view name, const Json& args)
    {
        std::optional<Result<Json>> answer;
        EXPECT_TRUE(dispatcher.invoke(name, args, [&answer](Result<Json> result) { answer = std::move(result); }));
        if (!answer) return fail("no answer");
        return std::move(*answer);
    }

    /// The error text of a call that must fail ("" when it succeeded).
    std::string error_of(std::string_view name, const Json& args)
    {
        auto result = call(name, args);
        EXPECT_FALSE(result.has_value()) << name << " answered " << result->dump();
        return result ? std::string() : result.error().text;
    }

    /// The events sent since the last call, in order.
    std::vector<std::string> take_events()
    {
        const std::lock_guard lock(events_mutex);
        return std::exchange(events, {});
    }

    std::filesystem::path orchestrator() const { return state.data_root / "mc" / "orchestrator"; }

    TempFolder root;
    std::filesystem::path project;
    // Before the state: whatever the state sends while it is destroyed still finds them.
    std::mutex events_mutex;
    std::vector<std::string> events;
    AppState state;
    ThreadPool async_pool;
    ThreadPool blocking_pool;
    commands::Dispatcher dispatcher;
};

} // namespace tbk::testing
