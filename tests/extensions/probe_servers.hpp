// Stand-ins for what the probes talk to, all on 127.0.0.1: an HTTP server whose answer the test
// chooses and which records what it was sent, a port that accepts connections and never
// answers, and a port where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tbk::testing {

/// One request as the stand-in server received it.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string authorization;
    std::string accept;
    std::string content_type;
    std::string body;
};

/// Answers every request of any method and path with `answer`, and records it.
class ProbeTestServer {
public:
    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit ProbeTestServer(Answer answer) : m_answer(std::move(answer))
    {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_received.push_back({request.method, request.path, request.get_header_value("Authorization"),
                                      request.get_header_value("Accept"), request.get_header_value("Content-Type"),
                                      request.body});
            }
            m_answer(request, response);
        };
        m_server.Get(".*", handle);
        m_server.Post(".*", handle);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ProbeTestServer()
    {
        // stop() does nothing to a server whose loop has not started yet, so wait for it.
        while (m_port > 0 && !m_server.is_running()) std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }
    ProbeTestServer(const ProbeTestServer&) = delete;
    ProbeTestServer& operator=(const ProbeTestServer&) = delete;

    int port() const { return m_port; }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<ReceivedRequest> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    Answer m_answer;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<ReceivedRequest> m_received;
};

/// A loopback socket bound to a free port: listening (connections are accepted by the system
/// and never answered) or not (connections are refused).
class LoopbackPort {
public:
    enum class Mode { Silent, Refusing };

    explicit LoopbackPort(Mode mode)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (mode == Mode::Silent) ::listen(m_fd, 16);
    }
    ~LoopbackPort() { ::close(m_fd); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int port() const { return m_port; }
    int fd() const { return m_fd; }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    int m_fd = -1;
    int m_port = 0;
};

/// Accepts one connection and answers with a status line so slowly (one byte every 50 ms, for
/// three seconds at most) that no single wait of a client runs out, only a limit on the whole.
class TricklingServer {
public:
    TricklingServer() : m_socket(LoopbackPort::Mode::Silent), m_thread([this] { trickle(); }) {}
    ~TricklingServer()
    {
        m_stopping = true;
        if (m_thread.joinable()) m_thread.join();
    }
    TricklingServer(const TricklingServer&) = delete;
    TricklingServer& operator=(const TricklingServer&) = delete;

    std::string address(const std::string& path) const { return m_socket.address(path); }

    /// Waits for the trickle to end; whether the client hung up before all of it was sent.
    bool client_hung_up_early()
    {
        if (m_thread.joinable()) m_thread.join();
        return m_hung_up;
    }

private:
    void trickle()
    {
        const int connection = ::accept4(m_socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        const std::string answer = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200, 'x');
        for (std::size_t sent = 0; sent < 60 && !m_stopping; ++sent) {
            if (::send(connection, answer.data() + sent, 1, MSG_NOSIGNAL) != 1) {
                m_hung_up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(connection);
    }

    LoopbackPort m_socket;
    std::atomic<bool> m_stopping{false};
    bool m_hung_up = false; ///< Written by the thread, read after it is joined.
    std::thread m_thread;
};

} // namespace tbk::testing
