// Benchmark of the policy decision (not a test; it prints numbers):
//  - decisions per second of policy::decide over 1,000 rules of every matcher kind (exact,
//    prefix, expression, glob, choice kind; allow and deny; global and project scopes; with and
//    without a provider), for a prompt that no rule matches (every rule is tested) and for one
//    that an allow rule matches, on the list as the store keeps it (compiled once);
//  - building that list (once per change of the rules), and one rule changed in it;
//  - the hard-deny test alone on a short action and on a 100 KB action;
//  - one decision over a rule that backtracks without end on other engines, against a 100 KB
//    action, and over a 100,000-character rule.
// Usage: tallowdesk_policy_bench [rounds, default 200]
#include "mission/policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <vector>

using namespace tbk;
using namespace tbk::policy;

namespace {

using Clock = std::chrono::steady_clock;

/// The calling thread's processor time in milliseconds: on a shared machine the wall clock also
/// counts the time other programs had the processor.
double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
    double wall_ms;
    double cpu_ms;
};

/// The medians of `runs` timed calls of `action`, wall clock and processor time.
Timing median_ms(int runs, const std::function<void()>& action)
{
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const auto cpu_start = thread_cpu_ms();
        action();
        cpus.push_back(thread_cpu_ms() - cpu_start);
        walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

mission::Confirmation prompt(std::string action)
{
    return mission::Confirmation{
        .prompt_excerpt = "Do you want to proceed?",
        .action_summary = std::move(action),
        .choices = {{"1", "Yes", ChoiceKind::Approve}, {"2", "Yes, and don't ask again", ChoiceKind::ApproveAlways},
                    {"3", "No", ChoiceKind::Reject}},
        .signature_id = "claude/numbered-prompt@v3",
    };
}

/// 1,000 rules, 200 of each matcher kind, none of which matches "Bash(make build)"; signature-kind
/// rules ask for "other", which the prompt does not offer.
std::vector<Policy> thousand_rules()
{
    std::vector<Policy> rules;
    for (int index = 0; index < 1000; ++index) {
        const auto tool = fmt::format("tool{}", index);
        Matcher matcher;
        switch (index % 5) {
        case 0: matcher = ActionExact{fmt::format("Bash({} --flag)", tool)}; break;
        case 1: matcher = ActionPrefix{fmt::format("Bash({} ", tool)}; break;
        case 2: matcher = CommandRegex{fmt::format(R"(^Bash\({}\s+(-\w+\s*)*\)$)", tool)}; break;
        case 3: matcher = PathGlob{fmt::format("Edit(src/{}/*.rs)", tool)}; break;
        default: matcher = SignatureKind{ChoiceKind::Other}; break;
        }
        Scope scope = GlobalScope{};
        if (index % 3 == 0) scope = ProjectScope{fmt::format("/projects/p{}", index % 7)};
        rules.push_back(Policy{
            .id = fmt::format("p{}", index),
            .scope = std::move(scope),
            .provider = index % 2 == 0 ? std::optional<std::string>("claude") : std::nullopt,
            .matcher = std::move(matcher),
            .effect = index % 4 == 0 ? PolicyEffect::Deny : PolicyEffect::Allow,
        });
    }
    return rules;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const DecisionSettings settings{.kill_switch = false, .auto_deny_hard = false, .level = AutoLevel::Allowlist};
    const std::string project = "/projects/p0";
    const auto rules = thousand_rules();

    const auto report = [rounds](const char* what, Timing median) {
        std::printf("%s\n", fmt::format("{:<50} median {:>8.3f} ms wall {:>8.3f} ms cpu  ({:>8.0f} per cpu second, {} rounds)",
                                        what, median.wall_ms, median.cpu_ms,
                                        median.cpu_ms > 0 ? 1000.0 / median.cpu_ms : 0.0, rounds)
                                .c_str());
    };

    const auto miss = prompt("Bash(make build)");
    PolicyDecision decision;
    RuleSet compiled;
    report("compile 1,000 rules (once per change of the list)", median_ms(rounds, [&] { compiled = RuleSet(rules); }));
    report("change one rule of 1,000", median_ms(rounds, [&] {
               auto changed = compiled;
               changed.upsert(Policy{.id = "p2", .scope = GlobalScope{}, .matcher = CommandRegex{R"(^Bash\(other\s)"}});
           }));
    report("decide, 1,000 rules, no rule matches",
           median_ms(rounds, [&] { decision = decide(miss, "claude", project, settings, compiled); }));
    if (decision.source != "ask") std::printf("unexpected decision %s\n", decision.source.c_str());

    // The last rule matches: an expression rule late in the list.
    compiled.append(Policy{.id = "last", .scope = GlobalScope{}, .matcher = CommandRegex{R"(^Bash\(make\s)"}});
    report("decide, 1,001 rules, the last one allows",
           median_ms(rounds, [&] { decision = decide(miss, "claude", project, settings, compiled); }));
    if (decision.source != "rule:last") std::printf("unexpected decision %s\n", decision.source.c_str());

    const std::string long_text = "Bash(echo " + std::string(100'000, 'x') + ")";
    bool flagged = false;
    report("hard-deny test, short action", median_ms(rounds, [&] { flagged = hard_deny_match("Bash(make build)"); }));
    report("hard-deny test, 100 KB action", median_ms(rounds, [&] { flagged = hard_deny_match(long_text); }));
    if (flagged) std::printf("unexpected hard-deny match\n");

    const auto long_prompt = prompt("Bash(" + std::string(100'000, 'a') + "!)");
    const std::vector<Policy> catastrophic{
        Policy{.id = "slow", .scope = GlobalScope{}, .matcher = CommandRegex{R"((a+)+$)"}, .effect = PolicyEffect::Deny}};
    const int slow_rounds = std::max(1, rounds / 10);
    const auto slow = median_ms(slow_rounds, [&] { decision = decide(long_prompt, "claude", project, settings, catastrophic); });
    std::printf("%s\n", fmt::format("{:<50} median {:>8.3f} ms wall {:>8.3f} ms cpu  (decision {})",
                                    "decide, (a+)+$ rule, 100 KB action", slow.wall_ms, slow.cpu_ms, decision.source)
                            .c_str());
    const std::vector<Policy> huge{Policy{.id = "huge", .scope = GlobalScope{}, .matcher = CommandRegex{std::string(100'000, 'a')}}};
    const auto huge_ms = median_ms(slow_rounds, [&] { decision = decide(long_prompt, "claude", project, settings, huge); });
    std::printf("%s\n", fmt::format("{:<50} median {:>8.3f} ms wall {:>8.3f} ms cpu  (decision {})",
                                    "decide, 100,000-character rule, 100 KB action", huge_ms.wall_ms, huge_ms.cpu_ms,
                                    decision.source)
                            .c_str());
    return 0;
}
