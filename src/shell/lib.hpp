// Start-up and the program's life: `setup` builds everything the commands and background
// threads need, in a fixed order, and `run` is the whole program. Start-up only stops (with a
// panic) where nothing sensible can go on: no data root, or not even an in-memory database.
#pragma once

#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "shell/engine_host.hpp"
#include "shell/state.hpp"
#include "ui_host/context.hpp"

#include <memory>

namespace tbk {

/// What start-up built: the one application state, the pools of the commands and the dispatcher.
/// The engine thread ticks over the state until the Application goes.
class Application {
public:
    Application(std::shared_ptr<AppState> state);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    AppState& state() { return *m_state; }
    const std::shared_ptr<AppState>& shared_state() const { return m_state; }
    commands::Dispatcher& dispatcher() { return *m_dispatcher; }
    /// The pool of blocking work (files, processes); it outlives everything that posts to it.
    Executor& blocking_pool() { return *m_blocking_pool; }

    /// The end of the program, once its window (or its loopback loop) is gone: a telemetry
    /// upload still in flight gets a few seconds, then ends; no external program starts any
    /// more and the running ones are ended, the commands still queued are dropped unrun, the
    /// pools' threads are joined and the state files still waiting to be written are written.
    /// Returns promptly even while a clone or another long program was running. Thread: the
    /// main loop's, after the loop ended.
    void shut_down();

    /// Starts the engine thread, once; the program stops when it cannot be created.
    void start_engine();

private:
    // Destroyed bottom-up: the pools finish their queued calls before the table they run goes.
    std::shared_ptr<AppState> m_state;
    std::unique_ptr<commands::Dispatcher> m_dispatcher;
    std::unique_ptr<ThreadPool> m_async_pool;
    std::unique_ptr<ThreadPool> m_blocking_pool;
    /// Last: it stops, with the tick under way, before anything it reads goes.
    std::unique_ptr<EngineThread> m_engine;
};

/// The set-up hook: resolves the data root, installs the panic hook, loads every store, opens
/// the databases (each replaced by an in-memory one when its file cannot be opened), builds the
/// state, repairs interrupted work, starts the engine thread and queues the start telemetry
/// event. Runs on the main loop's thread, once per process.
std::unique_ptr<Application> setup();

/// Builds the application context on a thread of its own with an 8 MiB stack, and joins it. A
/// thread that cannot be created stops the program with the panic "unable to create thread
/// with 8MiB stack: " and the system's reason.
ui_host::AppContext build_context();

/// The program: parses the command line, sets up, and serves until the end.
int run(int argc, char** argv);

} // namespace tbk
