#include "terminals/screen.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace tbk::screen {

namespace {

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Store::Store(SteadyNow now) : m_now(std::move(now)) {}

void Store::register_session(const std::string& id, std::string provider, std::string project, std::uint16_t rows,
                             std::uint16_t columns)
{
    AgentScreen fresh{terminals::Emulator(rows, columns), std::move(provider), std::move(project), m_now()};
    std::lock_guard lock(m_mutex);
    m_screens.insert_or_assign(id, std::move(fresh));
}

void Store::feed(std::string_view id, std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return;
    auto& screen = found->second;
    screen.emulator.feed(bytes);
    screen.last_output = m_now();
    if (screen.emulator.frame_serial() != screen.frame_serial_seen) {
        screen.frame_serial_seen = screen.emulator.frame_serial();
        screen.frame_started = screen.last_output;
    }
}

bool Store::shows_last_frame(const AgentScreen& screen) const
{
    return screen.emulator.frame_open() && m_now() - screen.frame_started < frame_limit;
}

std::string Store::shown_text(const AgentScreen& screen) const
{
    return shows_last_frame(screen) ? screen.emulator.last_frame_text() : screen.emulator.text();
}

std::vector<std::string> Store::lines(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return {};
    return split_lines(shown_text(found->second));
}

std::vector<std::string> Store::tail_lines(std::string_view id, std::size_t count) const
{
    auto all = lines(id);
    std::erase_if(all, [](const std::string& line) { return trim_white_space(line).empty(); });
    if (all.size() > count) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
    return all;
}

std::optional<ScreenRead> Store::read(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return std::nullopt;
    const auto& screen = found->second;
    ScreenRead out{screen.provider, screen.project, split_lines(shown_text(screen)), std::nullopt,
                   m_now() - screen.last_output, screen.size_changes};
    const auto title = trim(screen.emulator.title());
    if (!title.empty()) out.title = std::string(title);
    return out;
}

std::optional<InputView> Store::input_view(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return std::nullopt;
    const auto& screen = found->second;
    // One decision for both, so that the line comes from the screen the lines come from.
    const bool last_frame = shows_last_frame(screen);
    const auto& emulator = screen.emulator;
    return InputView{split_lines(last_frame ? emulator.last_frame_text() : emulator.text()),
                     last_frame ? emulator.last_frame_cursor_line() : emulator.cursor_line()};
}

std::optional<std::string> Store::title(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return std::nullopt;
    const auto trimmed = trim(found->second.emulator.title());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<SessionLabels> Store::session_labels(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return std::nullopt;
    return SessionLabels{found->second.provider, found->second.project};
}

std::optional<std::chrono::steady_clock::duration> Store::idle_for(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return std::nullopt;
    return m_now() - found->second.last_output;
}

std::vector<std::string> Store::session_ids() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    ids.reserve(m_screens.size());
    for (const auto& entry : m_screens) ids.push_back(entry.first);
    return ids;
}

void Store::resize(std::string_view id, std::uint16_t rows, std::uint16_t columns)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found == m_screens.end()) return;
    auto& screen = found->second;
    const auto before = std::pair(screen.emulator.rows(), screen.emulator.columns());
    screen.emulator.resize(rows, columns);
    if (std::pair(screen.emulator.rows(), screen.emulator.columns()) != before) ++screen.size_changes;
}

void Store::remove(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_screens.find(id);
    if (found != m_screens.end()) m_screens.erase(found);
}

void Store::clear_all()
{
    std::lock_guard lock(m_mutex);
    m_screens.clear();
}

} // namespace tbk::screen
