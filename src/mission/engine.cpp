#include "mission/engine.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "mission/rate_limit.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

namespace tbk::mission {

namespace {

constexpr std::size_t tail_size = 6;

/// The last component of a project path (after the last "/" or "\"); the whole path without one.
std::string_view last_component(std::string_view path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::optional<std::string> clean_title(const std::optional<std::string>& title, std::string_view provider,
                                       std::string_view project)
{
    if (!title) return std::nullopt;
    // A title is whatever the program sent; the page gets valid text.
    const auto valid = sanitised_utf8(*title);
    std::string_view rest = valid;
    while (!rest.empty()) {
        const auto [code, length] = unicode::first_code_point(rest);
        if (unicode::is_letter_or_digit(code)) break;
        rest.remove_prefix(length);
    }
    const auto cleaned = trim_white_space(rest);
    if (cleaned.empty()) return std::nullopt;
    const auto lowered = unicode::to_lower_ascii(cleaned);
    if (lowered == provider || cleaned == project || lowered == unicode::to_lower_ascii(last_component(project)))
        return std::nullopt;
    return std::string(cleaned);
}

std::vector<std::string> nonblank_tail(const std::vector<std::string>& lines, std::size_t count)
{
    std::vector<std::string> tail;
    for (auto line = lines.rbegin(); line != lines.rend() && tail.size() < count; ++line)
        if (!trim_white_space(*line).empty()) tail.push_back(*line);
    return {tail.rbegin(), tail.rend()};
}

void engine_loop(const std::function<bool()>& tick, const std::function<bool(std::chrono::milliseconds)>& sleep)
{
    for (;;) {
        if (!sleep(tick_period)) return;
        if (!tick()) return;
    }
}

std::int64_t scheduler_interval_ms(std::uint64_t engine_tick_ms)
{
    const auto capped = std::min<std::uint64_t>(engine_tick_ms, std::numeric_limits<std::int64_t>::max());
    return std::max(static_cast<std::int64_t>(capped), min_scheduler_interval_ms);
}

bool SchedulerTimer::take_due(std::int64_t now_ms, std::uint64_t engine_tick_ms)
{
    // 128 bits: a clock set far back must not wrap the difference into a huge positive one.
    __extension__ typedef __int128 Wide;
    if (Wide{now_ms} - m_last_run < scheduler_interval_ms(engine_tick_ms)) return false;
    m_last_run = now_ms;
    return true;
}

Engine::Engine(EngineHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock)
    : m_host(host), m_registry(registry), m_queue(queue), m_clock(clock)
{
}

void Engine::tick()
{
    EngineSettings settings;
    try {
        settings = m_host.settings();
    } catch (const std::exception&) {
        // Unreadable settings: the defaults keep the supervision going.
    }
    std::vector<std::string> ids;
    try {
        ids = m_host.session_ids();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& id : ids) {
        // One session's failure (a full disk, a page that cannot take an event, memory) must
        // not keep the others from being supervised; it is tried again on the next tick.
        try {
            visit(id, settings);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "mc: tick skipped session %s (%s)\n", id.c_str(), error.what());
        }
    }
}

void Engine::visit(const std::string& id, const EngineSettings& settings)
{
    auto screen = m_host.read_screen(id);
    // Gone between the list and the read: nothing to publish.
    if (!screen) return;
    const auto detector = detect::detector_for(screen->provider);
    auto detection = detector(screen->lines);

    detect::AgentState state = detection.state;
    if (!detection.confirmation) {
        const auto now = m_clock.now_ms();
        if (rate_limit::detect_usage_limit(screen->lines, now)) {
            state = detect::AgentState::RateLimited;
            m_host.note_limit_hit(screen->provider);
        } else if (static_cast<std::uint64_t>(screen->idle_for.count()) < settings.quiescence_ms) {
            state = detect::AgentState::Working;
            m_host.touch_provider_usage(screen->project, screen->provider, now);
        } else {
            state = detect::AgentState::Idle;
        }
        m_registry.forget_prompt(id);
        drop_stale_decisions(id);
    }

    AgentReport report{id,
                       screen->project,
                       screen->provider,
                       state,
                       detection.confirmation,
                       clean_title(screen->title, screen->provider, screen->project),
                       nonblank_tail(screen->lines, tail_size)};
    // Published under the registry's lock: a session that ends meanwhile is announced gone after
    // its last state, never before it.
    (void)m_registry.update_snapshot(std::move(report), m_clock.now_ms(),
                                     [this](const AgentSnapshot& changed) { m_host.emit("agent:state", encode(changed)); });

    if (!detection.confirmation) {
        if (state == detect::AgentState::Idle) m_host.type_queued_prompt(id);
        return;
    }
    if (m_prompt_handler)
        m_prompt_handler(id, screen->project, screen->provider, detector,
                         ScreenNow{std::move(screen->lines), screen->size_changes}, *detection.confirmation);
}

void Engine::drop_stale_decisions(const std::string& id)
{
    if (m_queue.remove_agent_items(id).empty()) return;
    m_host.publish_queue(m_queue);
}

} // namespace tbk::mission
