#include "terminals/sessions.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "terminals/utf8_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace tbk::terminals {

struct Terminals::Shared {
    Host& host;
    std::shared_ptr<screen::Store> screens;
    std::shared_ptr<mission::Registry> registry;
    std::shared_ptr<tbk::queue::DecisionQueue> queue;
    Guarded<std::map<std::string, PendingPrompt, std::less<>>> prompts;

    // Reader threads still running; the owner waits for none before the host goes away.
    std::mutex readers_mutex;
    std::condition_variable readers_done;
    int live_readers = 0;

    // The latest start of each id: a reader whose session was killed and whose id was started
    // again must not end the new session. Held while a reader runs its end steps, so a new
    // start of the id waits for them.
    std::mutex owners_mutex;
    std::map<std::string, std::uint64_t, std::less<>> owners;
    std::uint64_t last_instance = 0;

    std::uint64_t claim(const std::string& id)
    {
        std::lock_guard lock(owners_mutex);
        return owners.insert_or_assign(id, ++last_instance).first->second;
    }
    /// Forgets the claim when it is still `instance`'s.
    void release(const std::string& id, std::uint64_t instance)
    {
        std::lock_guard lock(owners_mutex);
        if (const auto found = owners.find(id); found != owners.end() && found->second == instance) owners.erase(found);
    }
};

namespace {

/// The input side of one session: bytes wait here, in order, until the session's writer thread
/// has written them, so that no caller waits for a program that does not read.
class InputQueue : public std::enable_shared_from_this<InputQueue> {
public:
    InputQueue(platform::PtyWriter writer, std::size_t limit) : m_writer(std::move(writer)), m_limit(limit) {}

    Result<void> push(std::string_view bytes)
    {
        std::lock_guard lock(m_mutex);
        if (m_error) return fail(*m_error);
        if (m_closed) return fail(platform::terminal_closed_text);
        // A single write is taken whole when nothing waits: the bytes are in memory already.
        if (m_unwritten > 0 && m_unwritten + bytes.size() > m_limit) return fail(input_full_text());
        if (!m_started) {
            try {
                std::thread([self = shared_from_this()] { self->run(); }).detach();
            } catch (const std::system_error& error) {
                return fail(error.what());
            }
            m_started = true;
        }
        m_waiting.append(bytes);
        m_unwritten += bytes.size();
        m_changed.notify_one();
        return {};
    }

    /// Ends the writer thread; bytes not written yet are dropped. The terminal's drop ends a
    /// write in progress.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_closed || !m_waiting.empty(); });
                if (m_closed) return;
                chunk.swap(m_waiting);
            }
            const auto written = m_writer.write(chunk);
            std::lock_guard lock(m_mutex);
            m_unwritten -= chunk.size();
            if (!written) {
                // The terminal no longer takes input: later writes fail with the same text.
                m_error = written.error().text;
                m_waiting.clear();
                m_unwritten = 0;
                return;
            }
        }
    }

    platform::PtyWriter m_writer; ///< Used by the writer thread only.
    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_waiting;        ///< Taken, not yet handed to the writer thread.
    std::size_t m_unwritten = 0;  ///< Taken, not yet written (waiting and in progress).
    std::optional<std::string> m_error;
    bool m_closed = false;
    bool m_started = false;
};

} // namespace

struct Terminals::Session {
    std::unique_ptr<platform::Pty> pty;        ///< Controlling side; dropping it closes the terminal.
    std::shared_ptr<platform::PtyChild> child; ///< Shared with the reader, which reaps the process once it has ended.
    std::shared_ptr<InputQueue> input;         ///< Shared with the session's writer thread.

    ~Session()
    {
        if (input) input->close();
    }
};

namespace {

/// How a reader thread gathers output into one event: after a read, it keeps reading what is
/// there already, up to this much...
constexpr std::size_t gather_limit = 64 * 1024;
/// ...and once this much has come (more than an echo or a prompt), it also waits a little for
/// more: a program writing fast then gives fewer, larger events, while a key's echo goes at once.
constexpr std::size_t gather_wait_from = 1024;
/// The longest wait for each further piece, and for all of them since the first read.
constexpr std::chrono::microseconds gather_piece_wait{1000};
constexpr std::chrono::microseconds gather_total_wait{4000};

/// Reads the next output of `reader` into `buffer`, gathered as said above: how much was read
/// and whether the output ended after it (then nothing more is read).
struct Gathered {
    std::size_t count = 0;
    bool ended = false;
};
Gathered gather_output(platform::PtyReader& reader, std::span<char> buffer)
{
    const auto first = reader.read(buffer);
    if (!first || *first == 0) return {0, true};
    const auto start = std::chrono::steady_clock::now();
    std::size_t count = *first;
    while (count < buffer.size()) {
        std::chrono::nanoseconds wait{0};
        if (count >= gather_wait_from) {
            const auto left = gather_total_wait - (std::chrono::steady_clock::now() - start);
            if (left <= std::chrono::nanoseconds(0)) break;
            wait = std::min<std::chrono::nanoseconds>(gather_piece_wait, left);
        }
        const auto more = reader.read_within(buffer.subspan(count), wait);
        if (!more || (*more && **more == 0)) return {count, true};
        if (!*more) break; // nothing more in time
        count += **more;
    }
    return {count, false};
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

/// What one reader thread knows of its session.
struct ReaderInput {
    std::string id;
    std::uint64_t instance = 0;            ///< This start of the id (see Shared::owners).
    std::optional<AgentSessionSpec> agent; ///< Absent for a shell.
};

void end_agent_session(Terminals::Shared& shared, const AgentSessionSpec& agent)
{
    const auto& id = agent.id;
    shared.screens->remove(id);
    shared.registry->remove(id);
    const auto removed = shared.queue->remove_agent_items(id);
    shared.prompts.with([&](auto& prompts) {
        if (const auto found = prompts.find(id); found != prompts.end()) prompts.erase(found);
    });
    if (!removed.empty()) {
        const auto data_root = shared.host.data_root();
        for (const auto& item : removed) {
            mc::AuditEntry entry{
                .ts = now_ms(),
                .agent_id = item.agent_id,
                .project = item.project,
                .provider = item.provider,
                .action_summary = item.confirmation.action_summary,
                .decision = "deny",
                .source = "session-closed",
                .keystroke_sent = std::nullopt,
                .signature_id = item.confirmation.signature_id,
            };
            // The audit is best effort: a full disk must not keep the page from hearing of the end.
            (void)mc::append_audit(data_root, entry);
            shared.host.emit("mc:audit", mc::encode(entry));
        }
        shared.host.emit("mc:queue", queue::queue_state(*shared.queue, shared.host.kill_switch()));
    }
    shared.host.emit("agent:gone", Json(id));
    shared.host.emit("pty:exit", Json(id));
}

void remove_launch_files(const AgentSessionSpec& agent)
{
    for (const auto& file : agent.launch_files) {
        std::error_code error;
        std::filesystem::remove(file, error);
    }
}

/// The conversation that ended is this session's own, whatever became of its id since.
/// Whether the end of an agent session starts a memory capture, with the settings of the moment
/// it ends: decided before the end is announced, so that whoever sees the end also sees the
/// decision made.
bool wants_memory_capture(Terminals::Shared& shared, const AgentSessionSpec& agent)
{
    return should_capture_memory(agent.local, agent.provider, agent.id, agent.session_uuid,
                                 shared.host.auto_distill_on_close());
}

void run_reader(const std::shared_ptr<Terminals::Shared>& shared, ReaderInput input, platform::PtyReader reader)
{
    std::vector<char> buffer(gather_limit);
    Utf8Stream text;
    const auto emit_text = [&](std::string data) {
        if (data.empty()) return;
        Json payload = Json::object();
        payload["id"] = input.id;
        payload["data"] = std::move(data);
        shared->host.emit("pty:data", std::move(payload));
    };
    for (;;) {
        const auto [count, ended] = gather_output(reader, buffer);
        if (count > 0) {
            const std::string_view bytes(buffer.data(), count);
            // The screen model gets the raw bytes first: it keeps its own parser state across reads.
            if (input.agent) shared->screens->feed(input.id, bytes);
            emit_text(text.decode(bytes));
        }
        if (ended) break;
    }
    emit_text(text.finish());
    const bool capture = input.agent && wants_memory_capture(*shared, *input.agent);
    {
        std::lock_guard lock(shared->owners_mutex);
        const auto owner = shared->owners.find(input.id);
        // Started again after a kill: the id's state and events belong to the new session now.
        const bool superseded = owner != shared->owners.end() && owner->second != input.instance;
        if (!superseded) {
            if (owner != shared->owners.end()) shared->owners.erase(owner);
            if (input.agent) end_agent_session(*shared, *input.agent);
            else shared->host.emit("pty:exit", Json(input.id));
        }
    }
    if (input.agent) {
        // The launch's own files go whatever became of the id: no later session uses them.
        remove_launch_files(*input.agent);
        if (capture)
            shared->host.start_memory_capture({*input.agent->session_uuid, input.agent->project, input.agent->provider});
    }
}

} // namespace

bool should_capture_memory(bool local, std::string_view provider, std::string_view session_id,
                           const std::optional<std::string>& session_uuid, bool auto_distill_on_close)
{
    return local && provider == "claude" && !session_id.starts_with("distill-") && session_uuid.has_value()
        && auto_distill_on_close;
}

platform::PtyCommand shell_command(const Target& target, const std::string& project, const std::string& login_shell,
                                   const std::optional<std::string>& path_value)
{
    platform::PtyCommand command;
    if (const auto* wsl = std::get_if<WslTarget>(&target)) {
        command.argv = {"wsl.exe", "-d", wsl->distro, "--cd", project, "--", "bash", "-li"};
    } else {
        command.argv = {login_shell, "-l", "-i"};
        command.working_folder = project;
        if (path_value) command.environment["PATH"] = *path_value;
    }
    command.environment["TERM"] = "xterm-256color";
    command.environment["COLORTERM"] = "truecolor";
    return command;
}

std::string login_shell()
{
    const char* shell = std::getenv("SHELL");
    if (shell && shell[0] == '/') return shell;
    return "/bin/bash";
}

Terminals::Terminals(Host& host, std::shared_ptr<screen::Store> screens, std::shared_ptr<mission::Registry> registry,
                     std::shared_ptr<queue::DecisionQueue> queue, TerminalsOptions options)
    : m_shared(std::make_shared<Shared>(host, std::move(screens), std::move(registry), std::move(queue))),
      m_options(options)
{
}

Terminals::~Terminals()
{
    // The terminals are dropped here, so the readers end; the processes get their grace, once
    // for all of them, and what is left is killed before the program goes.
    const auto children = end_all();
    const auto deadline = std::chrono::steady_clock::now() + m_options.hangup_grace;
    for (const auto& child : children)
        (void)child->wait_for_end(std::max(std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now())));
    for (const auto& child : children) child->kill_group();
    std::unique_lock lock(m_shared->readers_mutex);
    m_shared->readers_done.wait(lock, [&] { return m_shared->live_readers == 0; });
}

platform::PtySize terminal_size(platform::PtySize requested)
{
    return {std::min(requested.rows, Emulator::max_rows), std::min(requested.columns, Emulator::max_columns)};
}

std::string input_full_text()
{
    return os_error_text(EAGAIN);
}

Result<StartOutcome> Terminals::start_shell(const std::string& id, const platform::PtyCommand& command,
                                            platform::PtySize size)
{
    if (has_session(id)) return StartOutcome::AlreadyInUse;
    return start(id, command, terminal_size(size), std::nullopt);
}

Result<StartOutcome> Terminals::start_agent(const AgentSessionSpec& spec)
{
    return launch_agent(spec, [](AgentSessionSpec& prepared) -> Result<platform::PtyCommand> { return prepared.command; });
}

Result<StartOutcome> Terminals::launch_agent(AgentSessionSpec spec, const PrepareAgent& prepare)
{
    if (has_session(spec.id)) return StartOutcome::AlreadyInUse;
    spec.size = terminal_size(spec.size);
    // Claimed before the screen exists: the reader of a killed session of this id, still
    // ending, then leaves the new screen alone.
    const auto instance = m_shared->claim(spec.id);
    m_shared->screens->register_session(spec.id, spec.provider, spec.project, spec.size.rows, spec.size.columns);
    m_shared->registry->open(spec.id);
    auto started = [&]() -> Result<StartOutcome> {
        auto pty = TRY(platform::Pty::open(spec.size));
        spec.command = TRY(prepare(spec));
        return start_on(std::move(pty), spec.id, instance, spec.command, spec);
    }();
    if (!started) {
        m_shared->screens->remove(spec.id);
        m_shared->registry->remove(spec.id);
        m_shared->release(spec.id, instance);
        remove_launch_files(spec);
    }
    return started;
}

Result<StartOutcome> Terminals::start(const std::string& id, const platform::PtyCommand& command,
                                      platform::PtySize size, const std::optional<AgentSessionSpec>& agent)
{
    const auto instance = m_shared->claim(id);
    auto started = [&]() -> Result<StartOutcome> {
        return start_on(TRY(platform::Pty::open(size)), id, instance, command, agent);
    }();
    if (!started) m_shared->release(id, instance);
    return started;
}

Result<StartOutcome> Terminals::start_on(std::unique_ptr<platform::Pty> pty, const std::string& id,
                                         std::uint64_t instance, const platform::PtyCommand& command,
                                         const std::optional<AgentSessionSpec>& agent)
{
    auto session = std::make_shared<Session>();
    session->pty = std::move(pty);
    session->child = TRY(session->pty->spawn(command));
    auto reader = TRY(session->pty->clone_reader(session->child));
    session->input = std::make_shared<InputQueue>(TRY(session->pty->clone_writer()), m_options.input_limit);

    {
        std::lock_guard lock(m_shared->readers_mutex);
        ++m_shared->live_readers;
    }
    try {
        std::thread([shared = m_shared, input = ReaderInput{id, instance, agent}, reader = std::move(reader)]() mutable {
            run_reader(shared, std::move(input), std::move(reader));
            // The last use of the host: after this the owner may go.
            std::lock_guard lock(shared->readers_mutex);
            --shared->live_readers;
            shared->readers_done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        std::lock_guard lock(m_shared->readers_mutex);
        --m_shared->live_readers;
        return fail(error.what());
    }

    // The reader runs before the entry exists: a program that ends at once is still inserted
    // and stays until it is killed.
    m_sessions.with([&](auto& sessions) { sessions.insert_or_assign(id, std::move(session)); });
    return StartOutcome::Started;
}

Result<void> Terminals::write_session(std::string_view id, std::string_view bytes)
{
    auto session = m_sessions.with([&](auto& sessions) -> std::shared_ptr<Session> {
        const auto found = sessions.find(id);
        return found == sessions.end() ? nullptr : found->second;
    });
    if (!session) return fail("session PTY inconnue");
    if (bytes.empty()) return {};
    return session->input->push(bytes);
}

Result<void> Terminals::resize(std::string_view id, platform::PtySize size)
{
    return m_sessions.with([&](auto& sessions) -> Result<void> {
        const auto found = sessions.find(id);
        if (found == sessions.end()) return fail("session PTY inconnue");
        size = terminal_size(size);
        TRY_VOID(found->second->pty->resize(size));
        // Still under the store lock, so that a kill cannot slip between the two sizes.
        m_shared->screens->resize(id, size.rows, size.columns);
        return {};
    });
}

void Terminals::kill_session(std::string_view id)
{
    auto session = m_sessions.with([&](auto& sessions) -> std::shared_ptr<Session> {
        const auto found = sessions.find(id);
        if (found == sessions.end()) return nullptr;
        auto taken = std::move(found->second);
        sessions.erase(found);
        return taken;
    });
    // The supervision state goes before the process: the reader thread sees the end of the
    // output only after the kill, and must then find nothing left to audit.
    const std::string key(id);
    m_shared->screens->remove(key);
    m_shared->registry->remove(key);
    (void)m_shared->queue->remove_agent_items(key);
    m_shared->prompts.with([&](auto& prompts) { prompts.erase(key); });
    if (session) session->child->kill(m_options.hangup_grace);
}

std::vector<std::shared_ptr<platform::PtyChild>> Terminals::end_all()
{
    auto taken = m_sessions.with([](auto& sessions) { return std::exchange(sessions, {}); });
    // As for one session: the state first, so that the ending readers audit nothing.
    m_shared->screens->clear_all();
    m_shared->registry->clear_all();
    m_shared->queue->clear();
    m_shared->prompts.with([](auto& prompts) { prompts.clear(); });
    std::vector<std::shared_ptr<platform::PtyChild>> children;
    children.reserve(taken.size());
    for (auto& [id, session] : taken) {
        session->child->kill(m_options.hangup_grace);
        children.push_back(session->child);
    }
    return children;
}

std::size_t Terminals::kill_all()
{
    return end_all().size();
}

screen::Store& Terminals::screens()
{
    return *m_shared->screens;
}

bool Terminals::has_session(std::string_view id) const
{
    return m_sessions.with([&](const auto& sessions) { return sessions.contains(id); });
}

void Terminals::queue_prompt(const std::string& id, const std::string& text, bool submit)
{
    if (trim(text).empty()) return;
    m_shared->prompts.with([&](auto& prompts) { prompts.insert_or_assign(id, PendingPrompt{text, submit}); });
}

std::optional<PendingPrompt> Terminals::pending_prompt(const std::string& id) const
{
    return m_shared->prompts.with([&](const auto& prompts) -> std::optional<PendingPrompt> {
        const auto found = prompts.find(id);
        if (found == prompts.end()) return std::nullopt;
        return found->second;
    });
}

Result<void> Terminals::type_keys(std::string_view id, std::string_view bytes)
{
    return write_session(id, bytes);
}

void Terminals::type_pending_prompt(const std::string& id)
{
    const auto prompt = pending_prompt(id);
    if (!prompt) return;
    // The entry changes only if nobody queued a new prompt since the copy.
    const auto settle = [&](std::optional<PendingPrompt> next) {
        m_shared->prompts.with([&](auto& prompts) {
            const auto found = prompts.find(id);
            if (found == prompts.end() || found->second != *prompt) return;
            if (next) found->second = std::move(*next);
            else prompts.erase(found);
        });
    };
    if (!prompt->typed) {
        if (!type_keys(id, prompt->text)) return; // tried again on the next idle tick
        auto typed = *prompt;
        typed.typed = true;
        settle(prompt->submit ? std::optional(typed) : std::nullopt);
        return;
    }
    auto watched = *prompt;
    const auto step = next_delivery_step(watched.watch, see_prompt(id, prompt->text));
    const bool done = step == DeliveryStep::Delivered || step == DeliveryStep::GiveUp;
    // Settled before the key goes out: the agent may answer before this thread runs again, and
    // whoever sees that answer must find the entry already moved on.
    settle(done ? std::nullopt : std::optional(watched));
    // Sent even when a newer prompt came meanwhile: the text typed is in the input line.
    if (step == DeliveryStep::PressEnter) (void)type_keys(id, "\r");
    // Reported once: the entry is gone, or a newer prompt took its place.
    if (step == DeliveryStep::GiveUp) m_shared->host.emit("agent:prompt-unsent", Json{{"id", id}, {"text", prompt->text}});
}

PromptSight Terminals::see_prompt(const std::string& id, const std::string& text) const
{
    const auto view = m_shared->screens->input_view(id);
    if (!view) return PromptSight::Nowhere;
    return find_prompt(text, view->lines, view->cursor_line);
}

} // namespace tbk::terminals
