// Benchmark of the mission-control commands that touch the user's larger files (not a test; it
// prints numbers), called through the dispatcher as the page calls them:
//  - the rules: mc_upsert_policy (replacing a rule in place, and adding one) and mc_delete_policy
//    at 20,000 rules, which run on the main loop, mc_list_policies, and the copy of the list
//    that every decision of the engine takes under the policy lock;
//  - the audit log: mc_list_audit over a 100 MB audit.jsonl, with a filter that matches nothing
//    (every line is looked at), with one that matches one line in a hundred, and with none.
// Usage: tallowdesk_mc_bench [rules=20000] [audit_mb=100] [rounds=20]
#include "core/thread_pool.hpp"
#include "mission/audit.hpp"
#include "mission/policy.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace tbk;

namespace {

using Clock = std::chrono::steady_clock;

struct Summary {
    double median_ms;
    double max_ms;
};

Summary time_runs(int rounds, const std::function<void(int)>& action)
{
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        action(round);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

void report(const std::string& what, Summary summary, const std::string& note = "")
{
    std::printf("%s\n", fmt::format("{:<62} median {:>9.3f} ms  max {:>9.3f} ms  {}", what, summary.median_ms,
                                    summary.max_ms, note)
                            .c_str());
}

/// One rule of every matcher kind in turn, as a user's long list would hold them.
policy::Policy bench_rule(int index)
{
    using namespace policy;
    Matcher matcher;
    switch (index % 4) {
    case 0: matcher = ActionExact{fmt::format("Bash(tool{} --flag)", index)}; break;
    case 1: matcher = ActionPrefix{fmt::format("Bash(tool{} ", index)}; break;
    case 2: matcher = CommandRegex{fmt::format(R"(^Bash\(tool{}\s)", index)}; break;
    default: matcher = PathGlob{fmt::format("Edit(src/tool{}/*)", index)}; break;
    }
    Scope scope = GlobalScope{};
    if (index % 3 == 0) scope = ProjectScope{fmt::format("/home/me/projects/app-{}", index % 11)};
    return Policy{.id = fmt::format("p{}", index),
                  .scope = std::move(scope),
                  .provider = index % 2 == 0 ? std::optional<std::string>("claude") : std::nullopt,
                  .matcher = std::move(matcher),
                  .effect = index % 5 == 0 ? PolicyEffect::Deny : PolicyEffect::Allow,
                  .created_at = 1'700'000'000'000 + index};
}

/// Runs one command through the dispatcher and waits for its answer.
Result<Json> call(commands::Dispatcher& dispatcher, const std::string& name, Json args)
{
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    if (!dispatcher.invoke(name, std::move(args), [&answer](Result<Json> result) { answer.set_value(std::move(result)); }))
        return fail("unknown command " + name);
    return future.get();
}

/// Writes about `megabytes` MB of audit lines, oldest first: automatic answers in a few projects
/// and providers, with a human answer now and then.
void write_audit(const std::filesystem::path& data_root, int megabytes)
{
    std::filesystem::create_directories(mc::audit_log_path(data_root).parent_path());
    std::ofstream out(mc::audit_log_path(data_root), std::ios::binary);
    const std::size_t target = static_cast<std::size_t>(megabytes) * 1'000'000;
    const char* providers[] = {"claude", "codex", "kimi"};
    std::size_t written = 0;
    for (std::int64_t index = 0; written < target; ++index) {
        const bool human = index % 100 == 7;
        const mc::AuditEntry entry{
            .ts = 1'700'000'000'000 + index * 1000,
            .agent_id = fmt::format("agent-{}", index % 40),
            .project = fmt::format("/home/me/projects/app-{}", index % 9),
            .provider = providers[index % 3],
            .action_summary = fmt::format("Bash(npm run test -- --grep 'case {}' --reporter dot)", index),
            .decision = human ? "deny" : "allow",
            .source = human ? "human" : fmt::format("rule:p{}", index % 500),
            .keystroke_sent = "1",
            .signature_id = "claude/numbered-prompt@v3",
        };
        const auto line = to_compact_json(mc::encode(entry)) + "\n";
        out << line;
        written += line.size();
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int rule_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20'000;
    const int audit_mb = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

    char folder_template[] = "/tmp/tbk-mc-bench-XXXXXX";
    const char* made = mkdtemp(folder_template);
    if (!made) return 1;
    const std::filesystem::path folder = made;

    auto state = std::make_shared<AppState>();
    state->data_root = folder / "data";
    std::vector<policy::Policy> rules;
    for (int index = 0; index < rule_count; ++index) rules.push_back(bench_rule(index));
    (void)policy::save_policies(state->data_root, rules);
    // The store as start-up fills it, whatever form it keeps the list in.
    using StoredRules = std::decay_t<decltype(state->policies->copy())>;
    state->policies->replace(StoredRules(policy::load_policies(state->data_root)));

    ThreadPool async_pool("bench-async", 2);
    ThreadPool blocking_pool("bench-blocking", 2);
    commands::Dispatcher dispatcher(*state, async_pool, blocking_pool);
    commands::register_commands(dispatcher);

    const auto rules_text = fmt::format("{} rules", rule_count);
    report(fmt::format("mc_upsert_policy, replace in place, {}", rules_text), time_runs(rounds, [&](int round) {
               auto changed = bench_rule(round * 7);
               changed.enabled = round % 2 == 0;
               (void)call(dispatcher, "mc_upsert_policy", Json{{"policy", policy::encode(changed)}});
           }));
    report(fmt::format("mc_upsert_policy, new rule, {}", rules_text), time_runs(rounds, [&](int round) {
               (void)call(dispatcher, "mc_upsert_policy", Json{{"policy", policy::encode(bench_rule(rule_count + round))}});
           }));
    report(fmt::format("mc_delete_policy, {}", rules_text), time_runs(rounds, [&](int round) {
               (void)call(dispatcher, "mc_delete_policy", Json{{"id", fmt::format("p{}", rule_count + round)}});
           }));
    std::size_t listed = 0;
    const auto listing = time_runs(rounds, [&](int) {
        listed = call(dispatcher, "mc_list_policies", Json::object()).value().size();
    });
    report(fmt::format("mc_list_policies, {}", rules_text), listing, fmt::format("({} listed)", listed));
    report(fmt::format("policy list copy of a decision, {}", rules_text),
           time_runs(rounds * 10, [&](int) { (void)state->policies->copy(); }));

    write_audit(state->data_root, audit_mb);
    const auto audit_bytes = std::filesystem::file_size(mc::audit_log_path(state->data_root));
    struct AuditCase {
        std::string name;
        Json filter;
    };
    const std::vector<AuditCase> audit_cases = {
        {"matches nothing (project)", Json{{"project", "/nowhere"}}},
        {"matches nothing (provider and decision)", Json{{"provider", "vibe"}, {"decision", "ask"}}},
        {"one line in a hundred (human), limit 500", Json{{"source_kind", "human"}}},
        {"no filter, limit 500", Json::object()},
    };
    for (const auto& audit_case : audit_cases) {
        std::size_t found = 0;
        const auto summary = time_runs(std::max(1, rounds / 4), [&](int) {
            found = call(dispatcher, "mc_list_audit", Json{{"filter", audit_case.filter}}).value().size();
        });
        report(fmt::format("mc_list_audit {:.0f} MB, {}", static_cast<double>(audit_bytes) / 1e6, audit_case.name), summary,
               fmt::format("({} entries)", found));
    }

    async_pool.shut_down();
    blocking_pool.shut_down();
    state->saves.flush();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
