#include "ui_host/loopback.hpp"

#include "ui_host/embedded.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <httplib.h>
#include <mutex>
#include <sodium.h>
#include <thread>

namespace tbk::ui_host {

namespace {

constexpr std::size_t kept_events = 20000;
/// About the most one write of an event stream carries: a page that has fallen behind gets what
/// it missed in writes of this size, each into the stream's one buffer, rather than in one piece
/// as large as the backlog, allocated and filled afresh.
constexpr std::size_t batch_bytes = 256 * 1024;

/// The event whose payload field travels as raw bytes after its record, and that field.
constexpr std::string_view bytes_event = "pty:data";
constexpr std::string_view bytes_field = "data";

void append_record_length(std::string& body, std::size_t length)
{
    const auto value = static_cast<std::uint32_t>(length);
    for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((value >> shift) & 0xff);
}

void append_record(std::string& body, std::string_view record)
{
    append_record_length(body, record.size());
    body += record;
}

/// Events kept for the page to fetch, numbered from 1, each held encoded so that a stream only
/// joins texts. A page that falls more than `kept_events` behind is told it missed some.
class EventLog {
public:
    void push(const std::string& name, const Json& payload)
    {
        // Encoded before the lock, so that a large payload keeps neither the other senders nor
        // a stream waiting. The event's record is {"seq":N then `rest`; the number is only known
        // under the lock.
        Entry entry;
        entry.rest = ",\"name\":";
        entry.rest += to_compact_json(Json(name));
        entry.rest += ",\"payload\":";
        const auto field = name == bytes_event && payload.is_object() ? payload.find(bytes_field) : payload.end();
        if (field != payload.end() && field->is_string()) {
            Json rest = Json::object();
            for (const auto& [key, value] : payload.items())
                if (key != bytes_field) rest[key] = value;
            entry.rest += to_compact_json(rest);
            entry.rest += fmt::format(",\"bytes\":\"{}\"", bytes_field);
            entry.bytes = field->get<std::string>();
        } else {
            entry.rest += to_compact_json(payload);
        }
        entry.rest += '}';
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(entry));
            ++m_next;
            if (m_events.size() > kept_events) m_events.pop_front();
        }
        m_arrived.notify_all();
    }

    /// Writes into `batch` the next batch of an event stream (see loopback.hpp): the events after
    /// `after`, once there are some or `wait` has passed, up to about `batch_bytes`; `after`
    /// moves past them. False once the log is closed.
    bool next_batch(std::uint64_t& after, std::chrono::milliseconds wait, std::string& batch)
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, wait, [&] { return m_closed || m_next - 1 > after; });
        if (m_closed) return false;
        const std::uint64_t first = m_next - m_events.size();
        const bool missed = after + 1 < first;
        std::size_t index = after + 1 > first ? std::min<std::uint64_t>(after + 1 - first, m_events.size()) : 0;
        std::size_t end = index;
        for (std::size_t bytes = 0; end < m_events.size() && (end == index || bytes < batch_bytes); ++end)
            bytes += m_events[end].rest.size() + m_events[end].bytes.size();
        batch.clear();
        append_record(batch, fmt::format(R"({{"next":{},"missed":{},"count":{}}})", first + end - 1, missed, end - index));
        for (; index < end; ++index) {
            const auto& entry = m_events[index];
            const auto number = fmt::format(R"({{"seq":{})", first + index);
            append_record_length(batch, number.size() + entry.rest.size());
            batch += number;
            batch += entry.rest;
            append_record(batch, entry.bytes);
        }
        after = first + end - 1;
        return true;
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_arrived.notify_all();
    }

private:
    struct Entry {
        std::string rest;  ///< The event's record after its number.
        std::string bytes; ///< The payload field taken out of it, if any.
    };
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Entry> m_events;
    std::uint64_t m_next = 1;
    bool m_closed = false;
};

std::string cookie_token(const httplib::Request& request)
{
    const auto cookies = request.get_header_value("Cookie");
    constexpr std::string_view name = "tbk_token=";
    std::string_view rest = cookies;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        auto part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.starts_with(name)) return std::string(part.substr(name.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

bool same_text(const std::string& given, const std::string& expected)
{
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

/// Gives `response` its body as it is. Handed over with set_content, the library compresses every
/// text body for a client that accepts brotli, at brotli's slowest setting: the editor's 7 MB
/// worker took ten seconds to serve and the event stream stalled at a few MB/s, all on a
/// connection that never leaves this machine. A body of known length from a provider is sent
/// untouched.
void set_body(httplib::Response& response, std::string body, const std::string& content_type)
{
    auto shared = std::make_shared<const std::string>(std::move(body));
    response.set_content_provider(shared->size(), content_type,
                                  [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(shared->data() + offset, length);
                                  });
}

void send_json(httplib::Response& response, const Json& body, int status = 200)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    set_body(response, to_compact_json(body), "application/json");
}

} // namespace

std::string make_token()
{
    if (sodium_init() < 0) return {};
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

struct LoopbackServer::Impl {
    commands::Dispatcher& dispatcher;
    EventHub& events;
    Executor& main_loop;
    httplib::Server server;
    std::string token;
    std::uint16_t port = 0;
    EventLog log;
    std::uint64_t subscription = 0;
    std::thread thread;
    std::atomic<bool> listening_ended = false; ///< The server's loop has returned.
    std::string security_policy = page_security_policy();

    Impl(commands::Dispatcher& dispatcher_, EventHub& events_, Executor& main_loop_)
        : dispatcher(dispatcher_), events(events_), main_loop(main_loop_)
    {
    }

    std::string own_origin() const { return fmt::format("http://127.0.0.1:{}", port); }

    /// The token and the origin, checked before any route runs.
    bool admit(const httplib::Request& request, httplib::Response& response) const
    {
        const auto origin = request.get_header_value("Origin");
        if (!origin.empty() && origin != own_origin()) {
            send_json(response, Json{{"ok", false}, {"error", "origine refusée"}}, 403);
            return false;
        }
        std::string given = request.get_header_value("X-Tbk-Token");
        if (given.empty()) given = cookie_token(request);
        if (given.empty() && request.has_param("token")) given = request.get_param_value("token");
        if (!same_text(given, token)) {
            send_json(response, Json{{"ok", false}, {"error", "jeton manquant ou invalide"}}, 401);
            return false;
        }
        return true;
    }

    void handle_invoke(const httplib::Request& request, httplib::Response& response)
    {
        auto call = commands::read_page_call(request.body);
        if (!call) {
            send_json(response, Json{{"ok", false}, {"error", call.error().text}}, 400);
            return;
        }
        const auto name = std::move(call->name);
        Json args = std::move(call->args);

        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto answered = answer->get_future();
        // Kind S commands run on the main loop, one at a time, in the order they arrive. The call
        // owns the only reference to the promise: a loop that drops the call unrun breaks it, and
        // the wait below ends instead of hanging.
        main_loop.post([this, name, args = std::move(args), answer = std::move(answer)]() mutable {
            const bool known = dispatcher.invoke(name, std::move(args),
                                                 [answer](Result<Json> result) { answer->set_value(std::move(result)); });
            if (!known) answer->set_value(fail(commands::not_found_text(name)));
        });
        Result<Json> result = fail("arrêt en cours");
        try {
            result = answered.get();
        } catch (const std::future_error&) {
            // The main loop ended before it ran the call: the program is stopping.
        }
        if (result) send_json(response, Json{{"ok", true}, {"value", *result}});
        else send_json(response, Json{{"ok", false}, {"error", result.error().text}});
    }

    /// The event stream: one response per page for as long as it stays connected, so that the
    /// browser hands each batch to the page as it arrives. A poll per batch cost the page more
    /// than its events did: each finished body is gathered whole before it is released.
    void handle_events(const httplib::Request& request, httplib::Response& response)
    {
        std::uint64_t after = 0;
        try {
            if (request.has_param("after")) after = std::stoull(request.get_param_value("after"));
        } catch (const std::exception&) {
            send_json(response, Json{{"ok", false}, {"error", "paramètres invalides"}}, 400);
            return;
        }
        response.status = 200;
        response.set_header("Cache-Control", "no-store");
        // Binary content is sent as it is: the library compresses only text types.
        struct Stream {
            std::uint64_t after = 0;
            bool started = false;
            std::string batch;
        };
        auto stream = std::make_shared<Stream>(Stream{after});
        response.set_chunked_content_provider(
            "application/octet-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
                // The first batch goes at once, so that the page knows where it stands.
                const auto wait = stream->started ? std::chrono::milliseconds(event_heartbeat) : std::chrono::milliseconds(0);
                stream->started = true;
                // A closed log ends the stream; a write that fails means the page has gone.
                return log.next_batch(stream->after, wait, stream->batch) && sink.write(stream->batch.data(), stream->batch.size());
            });
    }

    /// A file of the embedded page; HTML carries the page's security policy.
    void send_asset(const std::string& path, httplib::Response& response) const
    {
        auto asset = lookup(path);
        if (!asset) {
            send_json(response, Json{{"ok", false}, {"error", fmt::format("introuvable : {}", path)}}, 404);
            return;
        }
        response.set_header("Cache-Control", "no-store");
        if (is_html(asset->content_type)) response.set_header("Content-Security-Policy", security_policy);
        set_body(response, std::move(asset->bytes), asset->content_type);
    }

    void handle_page(const httplib::Request&, httplib::Response& response)
    {
        // The token travels on as a cookie, so that everything the page loads carries it.
        response.set_header("Set-Cookie", fmt::format("tbk_token={}; Path=/; HttpOnly; SameSite=Strict", token));
        send_asset("/index.html", response);
    }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(commands::Dispatcher& dispatcher, EventHub& events,
                                                              Executor& main_loop, LoopbackOptions options)
{
    auto impl = std::make_unique<Impl>(dispatcher, events, main_loop);
    impl->token = make_token();
    if (impl->token.empty()) return fail("no secure random source for the loopback token");

    auto* self = impl.get();
    // Event streams hold a thread each: give the server room beyond the library's default.
    self->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Small replies must not wait for the peer's delayed acknowledgement.
    self->server.set_tcp_nodelay(true);
    self->server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
        return self->admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                              : httplib::Server::HandlerResponse::Handled;
    });
    self->server.Post("/invoke", [self](const httplib::Request& request, httplib::Response& response) {
        self->handle_invoke(request, response);
    });
    self->server.Get("/events", [self](const httplib::Request& request, httplib::Response& response) {
        self->handle_events(request, response);
    });
    self->server.Get("/", [self](const httplib::Request& request, httplib::Response& response) {
        self->handle_page(request, response);
    });
    self->server.Get("/index.html", [self](const httplib::Request& request, httplib::Response& response) {
        self->send_asset(request.path, response);
    });
    self->server.Get(R"(/assets/.+)", [self](const httplib::Request& request, httplib::Response& response) {
        self->send_asset(request.path, response);
    });

    int bound = -1;
    if (options.port == 0) bound = self->server.bind_to_any_port("127.0.0.1");
    else bound = self->server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    if (bound <= 0) return fail(fmt::format("impossible d'écouter sur 127.0.0.1:{}", options.port));
    self->port = static_cast<std::uint16_t>(bound);

    self->subscription = events.subscribe([self](const std::string& name, const Json& payload) { self->log.push(name, payload); });
    self->thread = std::thread([self] {
        self->server.listen_after_bind();
        self->listening_ended = true;
    });
    // Until the server runs, stop() has nothing to stop and the join would wait forever: a
    // stop request right after start must find it running. Its loop can also end at once (an
    // accept error closes the socket), and then it never will run.
    while (!self->server.is_running() && !self->listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (self->listening_ended) {
        self->thread.join();
        events.unsubscribe(self->subscription);
        return fail(fmt::format("impossible d'écouter sur 127.0.0.1:{}", self->port));
    }
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::stop()
{
    if (!m_impl || !m_impl->thread.joinable()) return;
    m_impl->events.unsubscribe(m_impl->subscription);
    m_impl->log.close();
    m_impl->server.stop();
    m_impl->thread.join();
}

std::uint16_t LoopbackServer::port() const
{
    return m_impl->port;
}

const std::string& LoopbackServer::token() const
{
    return m_impl->token;
}

std::string LoopbackServer::address() const
{
    return fmt::format("http://127.0.0.1:{}/?token={}", m_impl->port, m_impl->token);
}

} // namespace tbk::ui_host
