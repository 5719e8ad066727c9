#include "mission/registry.hpp"

namespace tbk::mission {

namespace {

/// States that are published at once; the others need two reports in a row.
bool is_immediate(detect::AgentState state)
{
    using detect::AgentState;
    return state == AgentState::WaitingConfirmation || state == AgentState::Error || state == AgentState::RateLimited;
}

} // namespace

Json encode(const AgentSnapshot& snapshot)
{
    Json tail = Json::array();
    for (const auto& line : snapshot.tail) tail.push_back(line);
    Json out = Json::object();
    out["id"] = snapshot.id;
    out["project"] = snapshot.project;
    out["provider"] = snapshot.provider;
    out["state"] = detect::encode(snapshot.state);
    out["confirmation"] = snapshot.confirmation ? mission::encode(*snapshot.confirmation) : Json(nullptr);
    out["title"] = snapshot.title ? Json(*snapshot.title) : Json(nullptr);
    out["tail"] = std::move(tail);
    out["updated_at"] = snapshot.updated_at;
    return out;
}

ScreenMark mark_screen(const ScreenNow& screen)
{
    // FNV-1a over what the lines show: the option cursor moving over the answers (its mark and
    // the blank in its place) is not a redraw of them.
    constexpr std::string_view cursor = "\u276f";
    std::uint64_t digest = 14695981039346656037ull;
    const auto add = [&](unsigned char byte) { digest = (digest ^ byte) * 1099511628211ull; };
    for (std::string_view line : screen.lines) {
        while (!line.empty()) {
            if (line.starts_with(cursor)) {
                line.remove_prefix(cursor.size());
                continue;
            }
            if (line.front() != ' ') add(static_cast<unsigned char>(line.front()));
            line.remove_prefix(1);
        }
        add('\n');
    }
    return {digest, screen.size_changes};
}

void Registry::open(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(id, Entry{});
}

std::optional<AgentSnapshot> Registry::update_snapshot(AgentReport report, std::int64_t now_ms, const Publish& publish)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(report.id);
    // Ended while the engine read it: nothing may bring it back.
    if (found == m_entries.end()) return std::nullopt;
    auto& entry = found->second;
    if (is_immediate(report.state)) {
        entry.pending_state = report.state;
    } else if (entry.pending_state == report.state) {
        ++entry.streak;
        if (entry.streak < 2) return std::nullopt;
    } else {
        entry.pending_state = report.state;
        entry.streak = 1;
        return std::nullopt;
    }

    const auto& old = entry.snapshot;
    const bool changed = !old || old->state != report.state
                      || old->confirmation.has_value() != report.confirmation.has_value() || old->title != report.title;
    entry.snapshot = AgentSnapshot{std::move(report.id),    std::move(report.project),      std::move(report.provider),
                                   report.state,            std::move(report.confirmation), std::move(report.title),
                                   std::move(report.tail), now_ms};
    if (!changed) return std::nullopt;
    if (publish) publish(*entry.snapshot);
    return entry.snapshot;
}

PromptNews Registry::prompt_news(const std::string& id, const std::string& identity, const ScreenMark& screen) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found == m_entries.end()) return PromptNews::Handled;
    const auto& handled = found->second.prompt;
    if (!handled || handled->identity != identity) return PromptNews::New;
    if (!handled->answered_on) return PromptNews::Handled;
    if (handled->answered_on->size_changes != screen.size_changes) return PromptNews::Uncertain;
    return handled->answered_on->digest == screen.digest ? PromptNews::Handled : PromptNews::New;
}

void Registry::note_queued(const std::string& id, const std::string& identity)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.prompt = HandledPrompt{identity, std::nullopt};
}

void Registry::note_answered(const std::string& id, const std::string& identity, const ScreenMark& screen)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.prompt = HandledPrompt{identity, screen};
}

void Registry::forget_prompt(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.prompt.reset();
}

std::vector<AgentSnapshot> Registry::snapshots() const
{
    std::lock_guard lock(m_mutex);
    std::vector<AgentSnapshot> out;
    for (const auto& [id, entry] : m_entries)
        if (entry.snapshot) out.push_back(*entry.snapshot);
    return out;
}

void Registry::remove(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(id);
}

void Registry::clear_all()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

bool Registry::contains(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(id);
}

} // namespace tbk::mission
