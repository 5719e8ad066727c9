// Stand-ins for what the probes talk to, all on 127.0.0.1: an HTTP server whose answer the test
// chooses and which records what it was sent, a port that accepts connections and never
// answers, and a port where nothing listens.
#pragma once

#include <arpa/inet.h>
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
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace tbk::testing
