#include "mission/prompts.hpp"

#include "core/json_variants.hpp"

namespace tbk::mission {

namespace {

/// The effect's audit decision.
std::string effect_decision_text(policy::PolicyEffect effect)
{
    return effect == policy::PolicyEffect::Deny ? "deny" : "allow";
}

mc::AuditEntry prompt_audit(std::int64_t at_ms, const queue::QueueItem& item, std::string decision, std::string source,
                            std::optional<std::string> keystroke)
{
    return mc::AuditEntry{.ts = at_ms,
                          .agent_id = item.agent_id,
                          .project = item.project,
                          .provider = item.provider,
                          .action_summary = item.confirmation.action_summary,
                          .decision = std::move(decision),
                          .source = std::move(source),
                          .keystroke_sent = std::move(keystroke),
                          .signature_id = item.confirmation.signature_id};
}

/// Queues `item` unless its session has ended meanwhile: the terminal layer closes a session in
/// the registry before it drops the session's items, so an item pushed after that drop is taken
/// back here, and one pushed before it goes with the session. Returns whether it stays queued.
bool push_while_open(queue::DecisionQueue& queue, const Registry& registry, queue::QueueItem item)
{
    const auto item_id = item.item_id;
    const auto agent_id = item.agent_id;
    if (!queue.push(std::move(item))) return false;
    if (registry.contains(agent_id)) return true;
    (void)queue.remove_item(item_id);
    return false;
}

/// Where the agent of a queued item stands now.
struct ScreenNowFor {
    enum Kind {
        SamePrompt,  ///< The item's own prompt still shows: its answer may be typed.
        NoPrompt,    ///< No prompt shows.
        OtherPrompt, ///< Some other prompt shows: typing would answer what nobody decided on.
    } kind = NoPrompt;
    ScreenNow screen;
};

ScreenNowFor screen_now_for(MissionHost& host, const queue::QueueItem& item)
{
    ScreenNowFor now;
    now.screen = host.screen_now(item.agent_id).value_or(ScreenNow{});
    const auto detection = detect::detector_for(item.provider)(now.screen.lines);
    if (!detection.confirmation) return now;
    const bool same = detect::prompt_identity(now.screen.lines, *detection.confirmation) == item.prompt_identity;
    now.kind = same ? ScreenNowFor::SamePrompt : ScreenNowFor::OtherPrompt;
    return now;
}

/// The campaign pass of a whole-campaign approval: every other queued prompt of the campaign is
/// decided as the engine would, under the rules as they are now; only approvals are carried out.
void approve_campaign_items(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock,
                            const queue::QueueItem& resolved)
{
    const auto campaign = host.campaign_of(resolved.agent_id);
    if (!campaign) return;
    const auto policies = host.policies();
    const auto settings = host.prompt_settings();
    for (const auto& item : queue.snapshot()) {
        if (item.item_id == resolved.item_id) continue;
        if (host.campaign_of(item.agent_id) != campaign) continue;
        const auto decision = policy::decide(item.confirmation, item.provider, item.project,
                                             decision_settings(settings, item.project), policies);
        if (decision.effect != policy::PolicyEffect::Allow) continue;

        const auto now = screen_now_for(host, item);
        auto taken = queue.remove_item(item.item_id);
        // Answered meanwhile, by the engine or another resolution.
        if (!taken) continue;
        // Another prompt took its place: nothing was approved, and the engine queues the new one.
        if (now.kind == ScreenNowFor::OtherPrompt) continue;
        std::optional<std::string> keystroke;
        if (now.kind == ScreenNowFor::SamePrompt) {
            const auto keys = decision.keystroke.value_or(detect::approve_choice(item.confirmation));
            if (host.write_keys(item.agent_id, keys)) {
                keystroke = keys;
                registry.note_answered(item.agent_id, item.prompt_identity, mark_screen(now.screen));
            } else if (host.session_exists(item.agent_id)) {
                // The agent still waits for an answer that never reached it: keep the prompt
                // queued rather than record an approval that did not happen.
                push_while_open(queue, registry, std::move(*taken));
                continue;
            }
        }
        host.record_audit(prompt_audit(clock.now_ms(), *taken, "allow", decision.source + "+campaign", keystroke));
    }
}

} // namespace

policy::DecisionSettings decision_settings(const PromptSettings& settings, const std::string& project)
{
    const auto level = policy::level_for_project(settings.project_overrides, settings.auto_level, project);
    return policy::DecisionSettings{.kill_switch = settings.kill_switch,
                                    .auto_deny_hard = settings.auto_deny_hard,
                                    .level = policy::parse_auto_level(level)};
}

std::string notification_text(std::string_view provider, bool from_schedule)
{
    std::string text(provider);
    text += from_schedule ? " — travail récurrent en attente de confirmation" : " attend une confirmation";
    return text;
}

PromptHandling::PromptHandling(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock)
    : m_host(host), m_registry(registry), m_queue(queue), m_clock(clock)
{
}

const PromptSettings& PromptHandling::settings()
{
    if (!m_settings) m_settings = m_host.prompt_settings();
    return *m_settings;
}

void PromptHandling::handle(const std::string& id, const std::string& project, const std::string& provider,
                            detect::PromptDetector detector, const ScreenNow& seen, const detect::Confirmation& first)
{
    const auto identity = detect::prompt_identity(seen.lines, first);
    if (m_registry.prompt_news(id, identity, mark_screen(seen)) == PromptNews::Handled) return;

    // The screen may have changed since the tick read it: decide only what a second read shows
    // again, and decide on that read.
    const auto screen = m_host.screen_now(id);
    if (!screen) return;
    const auto second = detector(screen->lines);
    if (!second.confirmation || detect::prompt_identity(screen->lines, *second.confirmation) != identity) return;
    const auto& confirmation = *second.confirmation;
    const auto mark = mark_screen(*screen);
    const auto news = m_registry.prompt_news(id, identity, mark);
    if (news == PromptNews::Handled) return;

    // The agent shows this prompt: whatever else of it waits in the queue can no longer be answered.
    if (!m_queue.remove_other_prompts(id, identity).empty()) m_host.publish_queue(m_queue);

    const auto& copied = settings();
    auto decision = policy::decide(confirmation, provider, project, decision_settings(copied, project), m_host.policies());
    // Answered already, but the agent redrew at another size since: it may not have taken that
    // answer yet, and a second one would answer whatever it shows next.
    if (news == PromptNews::Uncertain) decision.effect = policy::PolicyEffect::Ask;

    if (decision.effect != policy::PolicyEffect::Ask) {
        const auto keys = decision.keystroke.value_or(std::string());
        // Not queued to the terminal: nothing is recorded, so the next tick decides again.
        if (!m_host.write_keys(id, keys)) return;
        m_registry.note_answered(id, identity, mark);
        const auto item = queue::QueueItem{.agent_id = id, .project = project, .provider = provider,
                                           .confirmation = confirmation};
        m_host.record_audit(prompt_audit(m_clock.now_ms(), item, effect_decision_text(decision.effect), decision.source, keys));
        return;
    }

    const bool deny_flagged = policy::hard_deny_match(confirmation.action_summary);
    const auto waiting = m_queue.snapshot().size();
    auto from_schedule = m_host.schedule_of(id);
    auto item = queue::new_item(id, project, provider, confirmation, deny_flagged, identity, from_schedule);
    m_registry.note_queued(id, identity);
    // Refused when it is queued already, or when the session ended while it was decided.
    if (!push_while_open(m_queue, m_registry, std::move(item))) return;

    m_host.publish_queue(m_queue);
    if (from_schedule)
        m_host.enqueue_telemetry("heartbeat_blocked", Json{{"provider", provider}, {"reason", "asked_confirmation"}});
    // An interactive prompt is announced only when it is the first to wait; a recurring task's
    // turn, which nobody watches, always.
    if (copied.notify_os && (waiting == 0 || from_schedule))
        m_host.notify(notification_title, notification_text(provider, from_schedule.has_value()));
}

Result<void> decode(const Json& value, ResolveAction& out)
{
    const auto tagged = TRY(split_tagged(value, "kind", "internally tagged enum ResolveAction", TaggedArray::Refused));
    const auto read_opts = [&]() -> Result<policy::RememberOpts> {
        const auto opts = tagged.fields.find("opts");
        // Without options every switch is off, the provider scope included.
        if (opts == tagged.fields.end() || opts->is_null()) return policy::no_remember_opts();
        policy::RememberOpts read;
        if (auto decoded = decode(*opts, read); !decoded) return std::unexpected(FieldReader::locate(decoded.error(), "opts"));
        return read;
    };
    if (tagged.tag == "approve") out = ApproveAnswer{};
    else if (tagged.tag == "reject") out = RejectAnswer{};
    else if (tagged.tag == "approve_remember") out = ApproveRememberAnswer{TRY(read_opts())};
    else if (tagged.tag == "reject_remember") out = RejectRememberAnswer{TRY(read_opts())};
    else if (tagged.tag == "approve_remember_campaign") out = ApproveCampaignAnswer{};
    else
        return std::unexpected(unknown_variant(tagged.tag, {"approve", "reject", "approve_remember", "reject_remember",
                                                            "approve_remember_campaign"}));
    return {};
}

Result<ResolveOutcome> resolve(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock,
                               const std::string& item_id, const ResolveAction& action)
{
    // Taking the item out is the claim on it: the engine or another resolution that took it
    // first leaves nothing here.
    auto item = queue.remove_item(item_id);
    if (!item) return fail(std::string(unknown_item_text));

    const bool approves = std::holds_alternative<ApproveAnswer>(action)
                       || std::holds_alternative<ApproveRememberAnswer>(action)
                       || std::holds_alternative<ApproveCampaignAnswer>(action);
    const auto key = approves ? detect::approve_choice(item->confirmation) : detect::reject_choice(item->confirmation);

    const auto now = screen_now_for(host, *item);
    if (now.kind == ScreenNowFor::OtherPrompt) {
        // The human decided on a prompt that is gone: nothing was typed, so nothing is recorded
        // or learned; the prompt that shows is queued by the engine for its own decision.
        host.publish_queue(queue);
        return fail(std::string(prompt_changed_text));
    }
    std::optional<std::string> keystroke;
    if (now.kind == ScreenNowFor::SamePrompt) {
        if (auto written = host.write_keys(item->agent_id, key); !written) {
            // The answer never reached the agent, which still waits: the prompt stays queued.
            if (host.session_exists(item->agent_id)) push_while_open(queue, registry, std::move(*item));
            return std::unexpected(written.error());
        }
        keystroke = key;
        // Until the agent redraws, the prompt on screen is the one just answered.
        registry.note_answered(item->agent_id, item->prompt_identity, mark_screen(now.screen));
    }

    host.record_audit(prompt_audit(clock.now_ms(), *item, approves ? "allow" : "deny", "human", keystroke));

    ResolveOutcome outcome;
    if (const auto* answer = std::get_if<ApproveRememberAnswer>(&action)) {
        outcome.learned = host.learn(*item, policy::PolicyEffect::Allow, answer->opts);
    } else if (const auto* answer = std::get_if<RejectRememberAnswer>(&action)) {
        outcome.learned = host.learn(*item, policy::PolicyEffect::Deny, answer->opts);
    } else if (std::holds_alternative<ApproveCampaignAnswer>(action)) {
        outcome.learned = host.learn(*item, policy::PolicyEffect::Allow, policy::no_remember_opts());
        approve_campaign_items(host, registry, queue, clock, *item);
    }

    host.publish_queue(queue);
    return outcome;
}

} // namespace tbk::mission
