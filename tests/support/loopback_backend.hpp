// The real back end as the page meets it, for tests: the application state with its commands
// behind the loopback transport, the main loop on a thread of its own and the engine thread, and
// the page's side (commands and the event stream). Stand-in agent programs are found on PATH.
#pragma once

#include "core/thread_pool.hpp"
#include "shell/commands.hpp"
#include "shell/engine_host.hpp"
#include "shell/state.hpp"
#include "support/event_stream.hpp"
#include "ui_host/loopback.hpp"

#include <chrono>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tbk::testing {

/// Keeps every notification it is asked to show.
class RecordingNotifier final : public platform::Notifier {
public:
    void show(platform::Notification notification) override
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back(std::move(notification));
    }
    std::vector<platform::Notification> shown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<platform::Notification> m_shown;
};

/// The main loop on a thread of its own, stopped and joined even when a failed assertion ends
/// the test early.
struct RunningLoop {
    SerialLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~RunningLoop()
    {
        loop.stop();
        thread.join();
    }
};

/// The page's side: commands and the event stream of the loopback transport.
class LoopbackPage {
public:
    static constexpr auto patience = std::chrono::seconds(20);

    LoopbackPage(std::uint16_t port, std::string token)
        : m_client("127.0.0.1", port), m_port(port), m_token(token), m_headers{{"X-Tbk-Token", std::move(token)}}
    {
    }

    Json invoke(const std::string& command, const Json& args)
    {
        const auto answer = m_client.Post("/invoke", m_headers, Json{{"cmd", command}, {"args", args}}.dump(), "application/json");
        if (!answer) return Json{{"ok", false}, {"error", "no answer"}};
        return Json::parse(answer->body);
    }

    /// Reads events until `wanted` accepts one (returned) or `limit` runs out. Every event read
    /// is kept (events()).
    std::optional<Json> wait_for(const std::string& name, const std::function<bool(const Json&)>& wanted,
                                 std::chrono::milliseconds limit = patience)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto body = read_events(m_port, m_token, m_after, std::min(left, std::chrono::milliseconds(500)));
            m_after = body["next"].get<std::uint64_t>();
            for (const auto& event : body["events"]) {
                if (event["name"] == "pty:data") m_output += event["payload"]["data"].get<std::string>();
                else m_events.push_back(event);
                if (event["name"] == name && wanted(event["payload"])) return event["payload"];
            }
        }
        return std::nullopt;
    }

    /// Reads the events sent during `span`.
    void read_for(std::chrono::milliseconds span)
    {
        (void)wait_for("", [](const Json&) { return false; }, span);
    }

    /// Every event read so far but "pty:data", in order.
    const std::vector<Json>& events() const { return m_events; }
    /// The terminal output read so far.
    const std::string& output() const { return m_output; }

private:
    httplib::Client m_client;
    std::uint16_t m_port;
    std::string m_token;
    httplib::Headers m_headers;
    std::uint64_t m_after = 0;
    std::string m_output;
    std::vector<Json> m_events;
};

/// The application on a data root, served on the loopback transport, with its engine thread
/// running: routing and the instruction-file memory are off, notifications are recorded.
class LoopbackBackend {
public:
    explicit LoopbackBackend(const std::filesystem::path& data_root)
    {
        state->data_root = data_root;
        state->settings.with([](settings::AppSettings& settings) {
            settings.routing.enabled = false;
            settings.memory.injectFileEnabled = false;
        });
        auto recording = std::make_unique<RecordingNotifier>();
        notifier = recording.get();
        state->notifier = std::move(recording);
        commands::register_commands(dispatcher);
        server = ui_host::LoopbackServer::start(dispatcher, state->events, running.loop).value();
        engine = EngineThread::start(state).value();
        page.emplace(server->port(), server->token());
    }

    ~LoopbackBackend()
    {
        state->terminals.kill_all();
        engine.reset();
        server->stop();
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    RecordingNotifier* notifier = nullptr;
    ThreadPool pool{"test-pool", 2};
    commands::Dispatcher dispatcher{*state, pool, pool};
    RunningLoop running;
    std::unique_ptr<ui_host::LoopbackServer> server;
    std::unique_ptr<EngineThread> engine;
    std::optional<LoopbackPage> page;
};

} // namespace tbk::testing
