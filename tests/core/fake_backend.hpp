// A stand-in for the product's backend service on 127.0.0.1, started by the test that needs it:
// it records every request, answers what the test chose, and can hold its answers back (a
// service that accepts a request and never answers) until released or stopped.
#pragma once

#include "core/backend_client.hpp"
#include "core/json.hpp"
#include "support/waiting.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbk::test_support {

/// One request as the stand-in received it.
struct BackendRequest {
    std::string method;
    std::string path;
    std::string content_type;           ///< Empty when the header was missing.
    std::optional<std::string> authorization;
    std::string body;
    std::string target; ///< The request target as sent: the path with its query string.
};

class FakeBackend {
public:
    /// What the service answers: a status, a body and its content type.
    struct Answer {
        int status = 200;
        std::string body = "{}";
        std::string content_type = "application/json";
        std::string location; ///< Sent as "Location" when not empty.
        bool chunked = false; ///< The body streamed in chunks, with no Content-Length.
    };

    FakeBackend()
    {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        tbk::testing::eventually([this] { return m_server.is_running(); });
    }
    ~FakeBackend()
    {
        release();
        m_server.stop();
        m_thread.join();
    }
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    int port() const { return m_port; }
    /// The base address of the client for this stand-in: "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

    /// Every later request gets `answer`.
    void answer_with(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers = {std::move(answer)};
    }
    /// Later requests get these answers in order, the last one again once they run out.
    void answer_in_turn(std::vector<Answer> answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
    }

    /// Every later request gets what `choose` answers for it (a service with several endpoints).
    void answer_by(std::function<Answer(const BackendRequest&)> choose)
    {
        std::lock_guard lock(m_mutex);
        m_choose = std::move(choose);
    }

    /// Later requests are recorded, then wait without an answer until release().
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    /// Lets every held request (and later ones) be answered.
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }

    std::vector<BackendRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t request_count() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    /// Waits (generously) until at least `count` requests came.
    bool wait_for_requests(std::size_t count) const
    {
        return tbk::testing::eventually([&] { return request_count() >= count; });
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        BackendRequest seen{request.method, request.path, request.get_header_value("Content-Type"), std::nullopt,
                            request.body};
        if (request.has_header("Authorization")) seen.authorization = request.get_header_value("Authorization");
        seen.target = request.target;
        const std::size_t turn = std::min(m_next_answer++, m_answers.size() - 1);
        const Answer answer = m_choose ? m_choose(seen) : m_answers[turn];
        m_requests.push_back(std::move(seen));
        m_changed.wait(lock, [this] { return !m_holding; });
        lock.unlock();
        response.status = answer.status;
        if (!answer.location.empty()) response.set_header("Location", answer.location);
        if (answer.chunked) {
            response.set_chunked_content_provider(answer.content_type, [body = answer.body](std::size_t offset,
                                                                                             httplib::DataSink& sink) {
                constexpr std::size_t chunk = 64 * 1024;
                if (offset < body.size()) sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
                else sink.done();
                return true;
            });
        } else if (!answer.body.empty()) response.set_content(answer.body, answer.content_type);
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers{Answer{}};
    std::function<Answer(const BackendRequest&)> m_choose;
    std::size_t m_next_answer = 0;
    bool m_holding = false;
    std::vector<BackendRequest> m_requests;
};

} // namespace tbk::test_support
