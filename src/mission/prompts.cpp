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

void emit_queue_state(MissionHost& host, const queue::DecisionQueue& queue)
{
    host.emit("mc:queue", queue::encode(queue::QueueState{queue.snapshot(), host.kill_switch()}));
}

/// Where the agent of a queued item stands now.
enum class ScreenNow {
    SamePrompt,    ///< The item's own prompt still shows: its answer may be typed.
    NoPrompt,      ///< No prompt shows.
    OtherPrompt,   ///< Some other prompt shows: typing would answer what nobody decided on.
};

ScreenNow screen_now(MissionHost& host, const queue::QueueItem& item)
{
    const auto lines = host.screen_lines(item.agent_id).value_or(std::vector<std::string>{});
    const auto detection = detect::detector_for(item.provider)(lines);
    if (!detection.confirmation) return ScreenNow::NoPrompt;
    // Two edits of one file share a prompt key; the box around the question tells them apart.
    const bool same = prompt_key(*detection.confirmation) == item.prompt_key
                   && detect::prompt_box_text(lines).value_or(std::string()) == item.box_text;
    return same ? ScreenNow::SamePrompt : ScreenNow::OtherPrompt;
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

        const auto now = screen_now(host, item);
        auto taken = queue.remove_item(item.item_id);
        // Answered meanwhile, by the engine or another resolution.
        if (!taken) continue;
        std::optional<std::string> keystroke;
        if (now == ScreenNow::SamePrompt) {
            const auto keys = decision.keystroke.value_or(detect::approve_choice(item.confirmation));
            if (host.write_keys(item.agent_id, keys)) {
                keystroke = keys;
            } else if (host.session_exists(item.agent_id)) {
                // The agent still waits for an answer that never reached it: keep the prompt
                // queued rather than record an approval that did not happen.
                queue.push(std::move(*taken));
                continue;
            }
        }
        host.record_audit(prompt_audit(clock.now_ms(), *taken, "allow", decision.source + "+campaign", keystroke));
        registry.clear_last_prompt_key(item.agent_id);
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
                            detect::PromptDetector detector, const detect::Confirmation& first)
{
    const auto key = prompt_key(first);
    if (m_registry.last_prompt_key(id) == key) return;

    // The screen may have changed since the tick read it: decide only what a second read shows
    // again, and decide on that read.
    const auto lines = m_host.screen_lines(id);
    if (!lines) return;
    const auto second = detector(*lines);
    if (!second.confirmation || prompt_key(*second.confirmation) != key) return;
    const auto& confirmation = *second.confirmation;

    const auto& copied = settings();
    const auto decision = policy::decide(confirmation, provider, project, decision_settings(copied, project),
                                         m_host.policies());

    if (decision.effect != policy::PolicyEffect::Ask) {
        const auto keys = decision.keystroke.value_or(std::string());
        // Not queued to the terminal: nothing is recorded, so the next tick decides again.
        if (!m_host.write_keys(id, keys)) return;
        const auto item = queue::QueueItem{.agent_id = id, .project = project, .provider = provider,
                                           .confirmation = confirmation};
        m_host.record_audit(prompt_audit(m_clock.now_ms(), item, effect_decision_text(decision.effect), decision.source, keys));
        m_registry.set_last_prompt_key(id, key);
        return;
    }

    const bool deny_flagged = policy::hard_deny_match(confirmation.action_summary);
    const auto waiting = m_queue.snapshot().size();
    auto from_schedule = m_host.schedule_of(id);
    auto item = queue::new_item(id, project, provider, confirmation, deny_flagged, key, from_schedule);
    item.box_text = detect::prompt_box_text(*lines).value_or(std::string());
    const bool added = m_queue.push(std::move(item));
    m_registry.set_last_prompt_key(id, key);
    if (!added) return;

    emit_queue_state(m_host, m_queue);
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

Result<void> resolve(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock,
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

    const auto now = screen_now(host, *item);
    std::optional<std::string> keystroke;
    if (now == ScreenNow::SamePrompt) {
        if (auto written = host.write_keys(item->agent_id, key); !written) {
            // The answer never reached the agent, which still waits: the prompt stays queued.
            if (host.session_exists(item->agent_id)) queue.push(std::move(*item));
            return written;
        }
        keystroke = key;
    }

    host.record_audit(prompt_audit(clock.now_ms(), *item, approves ? "allow" : "deny", "human", keystroke));

    if (const auto* answer = std::get_if<ApproveRememberAnswer>(&action)) {
        host.learn(*item, policy::PolicyEffect::Allow, answer->opts);
    } else if (const auto* answer = std::get_if<RejectRememberAnswer>(&action)) {
        host.learn(*item, policy::PolicyEffect::Deny, answer->opts);
    } else if (std::holds_alternative<ApproveCampaignAnswer>(action)) {
        host.learn(*item, policy::PolicyEffect::Allow, policy::no_remember_opts());
        approve_campaign_items(host, registry, queue, clock, *item);
    }

    // A prompt still on screen is then a new one for the engine.
    registry.clear_last_prompt_key(item->agent_id);
    emit_queue_state(host, queue);
    if (now == ScreenNow::OtherPrompt) return fail(std::string(prompt_changed_text));
    return {};
}

} // namespace tbk::mission
