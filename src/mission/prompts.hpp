// What the supervision does with confirmation prompts: the engine tick's prompt handling (a new
// prompt is confirmed by a second read, decided under the kill switch, the hard-deny patterns,
// the auto level and the rules, then answered by keystrokes and audited, or queued for a human
// with a desktop notification), and the resolution of a queued prompt by a human (the answer is
// typed only into the prompt the human saw, audited, optionally learned as a rule, and for a
// whole campaign the other waiting prompts of that campaign are decided again under the new
// rule). Every answer typed is noted in the registry with the screen it answered, so that the
// prompt is not taken for a new one before the agent has redrawn. What both need of the
// application they reach through MissionHost. Depends on core and mission (detect, registry,
// queue, policy, learning, audit).
#pragma once

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/audit.hpp"
#include "mission/detect.hpp"
#include "mission/learning.hpp"
#include "mission/policy.hpp"
#include "mission/queue.hpp"
#include "mission/registry.hpp"
#include "mission/supervision_events.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tbk::mission {

/// The mission-control settings that deciding a prompt reads, copied under the settings lock.
struct PromptSettings {
    bool kill_switch = false;
    bool auto_deny_hard = false;
    std::string auto_level = "allowlist";
    std::map<std::string, std::string> project_overrides;
    bool notify_os = true;
};

/// The decision settings of a prompt on `project`: the project's level (its override, else the
/// global level) read as human, broad or allowlist, and the two switches. Pure.
policy::DecisionSettings decision_settings(const PromptSettings& settings, const std::string& project);

/// The title of the desktop notification of a queued prompt.
inline constexpr std::string_view notification_title = "Mission Control";

/// The text of the desktop notification of a queued prompt of `provider`: a recurring task's
/// turn or an interactive session. Pure.
std::string notification_text(std::string_view provider, bool from_schedule);

/// The error of a human's answer that found another prompt on the agent's screen.
inline constexpr std::string_view prompt_changed_text = "l'invite a changé : rien n'a été tapé";

/// The error of an answer to an item that is not (or no longer) queued.
inline constexpr std::string_view unknown_item_text = "item de file inconnu";

/// What prompt handling and resolution need of the application. Every call returns without
/// waiting on an agent or the desktop; none throws. Thread: the engine thread and command threads.
class MissionHost : public virtual SupervisionEvents {
public:
    virtual PromptSettings prompt_settings() = 0;
    /// A copy of the policy list.
    virtual policy::RuleSet policies() = 0;
    /// Learns a rule from a human's answer (policy::learn_from_resolution).
    virtual policy::LearnOutcome learn(const queue::QueueItem& item, policy::PolicyEffect effect,
                                       const policy::RememberOpts& opts) = 0;
    /// The session's screen now, or nothing when it has no screen.
    virtual std::optional<ScreenNow> screen_now(const std::string& id) = 0;
    /// Queues keystrokes for the session's terminal; the error is the terminal's text.
    virtual Result<void> write_keys(const std::string& id, std::string_view keys) = 0;
    /// Whether the session's terminal is still open.
    virtual bool session_exists(const std::string& id) = 0;
    /// Appends the entry to the audit log and sends "mc:audit"; failures are ignored.
    virtual void record_audit(const mc::AuditEntry& entry) = 0;
    /// The campaign whose worker runs in the session, if any.
    virtual std::optional<std::string> campaign_of(const std::string& session_id) = 0;
    /// The recurring task whose turn runs in the session, if any.
    virtual std::optional<std::string> schedule_of(const std::string& session_id) = 0;
    /// Queues a telemetry event; a refusal is ignored.
    virtual void enqueue_telemetry(std::string_view type, const Json& payload) = 0;
    /// Shows a desktop notification without waiting for it; failures are ignored.
    virtual void notify(std::string_view title, std::string_view text) = 0;
};

/// The prompt handling of one tick: settings are read once, at the first prompt, and kept for
/// the tick. Thread: the engine thread.
class PromptHandling {
public:
    PromptHandling(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock);

    /// Decides or queues a prompt the tick found on `seen`, the session's screen, once while it
    /// stays there: a prompt already handled, or one that a second read of the screen does not
    /// show again, is left alone; the session's queued items for other prompts are dropped. The
    /// prompt answered last, on a screen resized since, is queued rather than answered again. A
    /// failed keystroke write records nothing, so a later tick tries again.
    void handle(const std::string& id, const std::string& project, const std::string& provider,
                detect::PromptDetector detector, const ScreenNow& seen, const detect::Confirmation& confirmation);

private:
    const PromptSettings& settings();

    MissionHost& m_host;
    Registry& m_registry;
    queue::DecisionQueue& m_queue;
    const Clock& m_clock;
    std::optional<PromptSettings> m_settings;
};

struct ApproveAnswer {};
struct RejectAnswer {};
struct ApproveRememberAnswer {
    policy::RememberOpts opts;
};
struct RejectRememberAnswer {
    policy::RememberOpts opts;
};
struct ApproveCampaignAnswer {};

/// A human's decision on a queued prompt. JSON: an object tagged by "kind" ("approve", "reject",
/// "approve_remember", "reject_remember" with an optional "opts", "approve_remember_campaign");
/// other keys are ignored.
using ResolveAction =
    std::variant<ApproveAnswer, RejectAnswer, ApproveRememberAnswer, RejectRememberAnswer, ApproveCampaignAnswer>;

Result<void> decode(const Json& value, ResolveAction& out);

/// What a human's decision did beyond the answer.
struct ResolveOutcome {
    std::optional<policy::LearnOutcome> learned; ///< For the remember forms: whether a rule was added.
};

/// Carries out a human's decision on the queued item `item_id`: takes it out of the queue, types
/// the approve or reject key when the agent still shows that very prompt (at any width), notes
/// the answer in the registry, audits the decision as "human", learns a rule for the remember
/// forms, runs the campaign pass for the whole-campaign form and sends "mc:queue". When no
/// prompt shows any more, nothing is typed and the rest is done.
/// Errors: unknown_item_text; the terminal's text when the key could not be queued (the item
/// goes back to the queue while the session is open; nothing is audited or learned);
/// prompt_changed_text when another prompt shows (nothing typed, audited or learned; the item is
/// dropped, and the engine queues the prompt that shows).
/// Thread: a command thread; takes one store lock at a time.
Result<ResolveOutcome> resolve(MissionHost& host, Registry& registry, queue::DecisionQueue& queue, const Clock& clock,
                               const std::string& item_id, const ResolveAction& action);

} // namespace tbk::mission
