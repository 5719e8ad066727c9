// Terminal sessions: every shell and coding agent runs in a pseudo terminal of its own. This
// module holds the terminal-session store, starts sessions, types into them, resizes and ends
// them, keeps the one prompt per session that the supervision engine types and sees sent, and
// runs one reader thread per session that streams the output to the page ("pty:data", then
// "pty:exit" once the program it started has ended, whatever its background children still do)
// and, for agents, feeds the screen model and clears the agent's supervision state at the end.
// Nothing here makes its caller wait on a program: keystrokes go through one queued writer per
// session, and ended processes are reaped in the background.
// Depends on core, platform/pty, terminals/screen, terminals/prompt_delivery and mission/agents,
// queue and audit.
#pragma once

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"
#include "mission/registry.hpp"
#include "mission/audit.hpp"
#include "mission/queue.hpp"
#include "platform/pty.hpp"
#include "terminals/prompt_delivery.hpp"
#include "terminals/screen.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::terminals {

/// The post-session memory capture of one agent conversation.
struct MemoryCapture {
    std::string session_uuid;
    std::string project;
    std::string provider;
};

/// What terminal sessions need from the application; the shell implements it. Thread: any
/// (reader threads call it).
class Host {
public:
    virtual ~Host() = default;
    /// Sends one event to the page; a failure is the host's to ignore.
    virtual void emit(std::string_view name, Json payload) = 0;
    virtual std::filesystem::path data_root() const = 0;
    /// The kill switch of the supervision settings, read under the settings lock.
    virtual bool kill_switch() const = 0;
    /// Whether a finished Claude conversation is captured into memory, read under the settings lock.
    virtual bool auto_distill_on_close() const = 0;
    /// Starts the memory capture; its outcome is the host's.
    virtual void start_memory_capture(const MemoryCapture& capture) = 0;
};

/// One prompt waiting to be typed, or typed and waiting to be seen sent, by the supervision
/// engine.
struct PendingPrompt {
    std::string text; ///< As the caller gave it, not trimmed.
    bool submit = false;
    bool typed = false;  ///< The text is typed: the entry waits for its carriage returns.
    DeliveryWatch watch; ///< The carriage returns of a typed entry.

    friend bool operator==(const PendingPrompt&, const PendingPrompt&) = default;
};

/// What the agent launch hands over to start one agent session.
struct AgentSessionSpec {
    std::string id;
    std::string provider;
    std::string project;
    std::optional<std::string> session_uuid; ///< The agent's conversation UUID, when the launch has one.
    bool local = true;                       ///< The project is on this machine (not in WSL).
    platform::PtyCommand command;
    platform::PtySize size;
    /// Files written for this launch alone (they can hold credentials): removed when the session
    /// ends, or when it does not start.
    std::vector<std::filesystem::path> launch_files;
};

enum class StartOutcome {
    Started,
    AlreadyInUse, ///< The id was in the store: nothing was started.
};

/// Whether the end of an agent session starts the memory capture: a local `claude` session
/// with a known conversation UUID, not a distillation run, with the setting on. Pure.
bool should_capture_memory(bool local, std::string_view provider, std::string_view session_id,
                           const std::optional<std::string>& session_uuid, bool auto_distill_on_close);

/// The shell of `shell_start`: for a local project the login shell, interactive, in the project
/// folder with `path_value` as PATH (this program's PATH when absent); for a WSL project wsl.exe
/// with a login bash in the project and no PATH change. Both get TERM and COLORTERM. Pure.
platform::PtyCommand shell_command(const Target& target, const std::string& project, const std::string& login_shell,
                                   const std::optional<std::string>& path_value);

/// $SHELL when it names an absolute program, else /bin/bash.
std::string login_shell();

/// The size a terminal and its screen model get: rows and columns above the screen model's
/// maximum (terminals::Emulator::max_rows, max_columns) are clamped to it; 0 stays 0 for the
/// terminal (the screen model makes it 1). Pure.
platform::PtySize terminal_size(platform::PtySize requested);

struct TerminalsOptions {
    /// How long a killed session's process group gets to end by itself before SIGKILL.
    std::chrono::milliseconds hangup_grace = platform::default_hangup_grace;
    /// Bytes typed into one session that its program has not read yet, at most; a write that
    /// would go past it is refused (a single write into an empty queue is always taken).
    std::size_t input_limit = 1 << 20;
};

/// The text of a write refused because the program has stopped reading its input: the
/// system's text for a write that would block.
std::string input_full_text();

/// The terminal-session store and everything that acts on it. Lock order: the store lock,
/// then the screen-store lock; the end of a session takes the session-owner lock before the
/// screen, registry, queue, prompt and settings locks. Writes queue their bytes and return: a
/// program that stops reading blocks no caller and no other session. Thread: any.
class Terminals {
public:
    Terminals(Host& host, std::shared_ptr<screen::Store> screens, std::shared_ptr<mission::Registry> registry,
              std::shared_ptr<queue::DecisionQueue> queue, TerminalsOptions options = {});
    /// Ends every session (their process groups get the hang-up grace, then SIGKILL) and waits
    /// for the reader threads, which use the host; the readers end as soon as the terminals are
    /// dropped, whatever the programs' descendants still do.
    ~Terminals();
    Terminals(const Terminals&) = delete;
    Terminals& operator=(const Terminals&) = delete;

    /// Starts a shell session (no screen model, no supervision). An id already in the store
    /// starts nothing. The error is the pseudo-terminal layer's text.
    [[nodiscard]] Result<StartOutcome> start_shell(const std::string& id, const platform::PtyCommand& command,
                                                   platform::PtySize size);

    /// Starts an agent session: registers its screen model, then starts it like a shell with the
    /// agent reader. An id already in the store starts nothing; a failed start removes the screen.
    [[nodiscard]] Result<StartOutcome> start_agent(const AgentSessionSpec& spec);

    /// Makes the command of an agent launch once its screen model is registered and its terminal
    /// is open, and notes in the spec the files the launch wrote for itself; its error ends the
    /// launch.
    using PrepareAgent = std::function<Result<platform::PtyCommand>(AgentSessionSpec&)>;

    /// start_agent for a launch whose command depends on work done after the screen model is
    /// registered: an id already in the store starts nothing and `prepare` is not called;
    /// otherwise the screen model is registered, the terminal opened, `prepare` called with no
    /// lock of this module held, and its command (in place of `spec.command`) started. Any
    /// failure removes the screen model and the launch files again.
    [[nodiscard]] Result<StartOutcome> launch_agent(AgentSessionSpec spec, const PrepareAgent& prepare);

    /// Types `bytes` into the session: the one way in for the page, the supervision engine and
    /// every other writer of this program. The bytes join the session's input queue and a
    /// writer thread of the session writes them in order; this never waits for the program.
    /// Fails with "session PTY inconnue" for an id not in the store, with input_full_text()
    /// when the program has stopped reading and the queue is full, and with the error text of
    /// an earlier write that failed (the session's input is then closed).
    [[nodiscard]] Result<void> write_session(std::string_view id, std::string_view bytes);

    /// Resizes the session's terminal, then its screen model (0 reaches the terminal as it is;
    /// sizes are bounded by terminal_size).
    [[nodiscard]] Result<void> resize(std::string_view id, platform::PtySize size);

    /// Ends the session (when in the store) and drops its screen, registry entry, queued
    /// decisions (without audit) and pending prompt. Returns at once: the process group is
    /// hung up and killed and the process reaped in the background. The reader of the killed
    /// session still reports its end, unless the id has been started again meanwhile: the end
    /// of one session never touches a later session of the same id.
    void kill_session(std::string_view id);

    /// Ends every session as kill_session does, empties the screens, registry, queue and
    /// pending prompts; returns how many sessions were in the store.
    std::size_t kill_all();

    bool has_session(std::string_view id) const;

    /// Keeps `text` to be typed when the agent is idle; a blank text keeps nothing.
    void queue_prompt(const std::string& id, const std::string& text, bool submit);
    std::optional<PendingPrompt> pending_prompt(const std::string& id) const;

    /// Takes the session's queued prompt, if it has one, one step further: types its text (an
    /// entry to be submitted then stays, typed, else goes); then, on each later call, looks at
    /// the screen and submits the prompt, and sends the carriage return again while the prompt
    /// stays in the agent's input line, until it has left it (see next_delivery_step). A prompt
    /// given up goes with "agent:prompt-unsent" {id, text}. A failed text write keeps the entry
    /// for the next call. An entry replaced meanwhile by a newer prompt stays.
    /// Thread: the engine thread, which calls it when the agent is idle.
    void type_pending_prompt(const std::string& id);

    screen::Store& screens();

    /// What reader threads share with the store's owner.
    struct Shared;

private:
    struct Session;
    /// How the engine types into an agent.
    Result<void> type_keys(std::string_view id, std::string_view bytes);
    /// Where the session's screen shows `text`; nowhere when it has no screen.
    PromptSight see_prompt(const std::string& id, const std::string& text) const;
    Result<StartOutcome> start(const std::string& id, const platform::PtyCommand& command, platform::PtySize size,
                               const std::optional<AgentSessionSpec>& agent);
    Result<StartOutcome> start_on(std::unique_ptr<platform::Pty> pty, const std::string& id, std::uint64_t instance,
                                  const platform::PtyCommand& command, const std::optional<AgentSessionSpec>& agent);
    std::vector<std::shared_ptr<platform::PtyChild>> end_all();

    std::shared_ptr<Shared> m_shared;
    TerminalsOptions m_options;
    Guarded<std::map<std::string, std::shared_ptr<Session>, std::less<>>> m_sessions;
};

} // namespace tbk::terminals
