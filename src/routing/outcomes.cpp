#include "routing/outcomes.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"
#include "routing/provider_usage.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tbk::routing {

namespace {

constexpr EnumNames<OutcomeKind, 4> outcome_kind_names{{
    {"accepted", OutcomeKind::Accepted},
    {"forced", OutcomeKind::Forced},
    {"second_opinion", OutcomeKind::SecondOpinion},
    {"upgraded", OutcomeKind::Upgraded},
}};

} // namespace

std::string_view outcome_kind_name(OutcomeKind kind)
{
    return enum_name(outcome_kind_names, kind);
}

std::optional<OutcomeKind> outcome_kind_from_name(std::string_view name)
{
    return enum_from_name(outcome_kind_names, name);
}

Result<void> decode(const Json& value, OutcomeKind& out)
{
    // Only the name: an outcome kind is never written as {"forced": null}.
    return decode_name(value, outcome_kind_names, "OutcomeKind", out, EnumForms::NameOnly);
}

Result<void> decode(const Json& value, Outcome& out)
{
    auto reader = TRY(FieldReader::of(value, "Outcome"));
    Outcome parsed;
    TRY_VOID(reader.required("atMs", parsed.atMs));
    TRY_VOID(reader.required("kind", parsed.kind));
    TRY_VOID(reader.required("provider", parsed.provider));
    TRY_VOID(reader.field("proposed", parsed.proposed));
    TRY_VOID(reader.field("tier", parsed.tier));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Result<void> decode(const Json& value, RoutingOutcomes& out)
{
    auto reader = TRY(FieldReader::of(value, "RoutingOutcomes"));
    RoutingOutcomes parsed;
    TRY_VOID(reader.field("projects", parsed.projects));
    TRY_VOID(reader.finish());
    out = std::move(parsed);
    return {};
}

Json encode(OutcomeKind kind)
{
    return encode_name(outcome_kind_names, kind);
}

Json encode(const Outcome& outcome)
{
    Json object = Json::object();
    object["atMs"] = outcome.atMs;
    object["kind"] = encode(outcome.kind);
    object["provider"] = outcome.provider;
    if (outcome.proposed) object["proposed"] = *outcome.proposed;
    if (outcome.tier) object["tier"] = *outcome.tier;
    return object;
}

Json encode(const RoutingOutcomes& store)
{
    Json projects = Json::object();
    for (const auto& [project, outcomes] : store.projects) {
        Json list = Json::array();
        for (const auto& outcome : outcomes) list.push_back(encode(outcome));
        projects[project] = std::move(list);
    }
    Json object = Json::object();
    object["projects"] = std::move(projects);
    return object;
}

Json encode(const OutcomeSummary& summary)
{
    Json object = Json::object();
    object["observed"] = summary.observed;
    object["preferred"] = tbk::encode(summary.preferred);
    object["disagreements"] = summary.disagreements;
    return object;
}

RoutingOutcomes load_outcomes(const std::filesystem::path& data_root)
{
    auto loaded = load_json_file<RoutingOutcomes>(data_root / outcome_file_name, "routing_outcome:",
                                               [](const Json& document) -> Result<RoutingOutcomes> {
                                                   RoutingOutcomes store;
                                                   TRY_VOID(decode(document, store));
                                                   return store;
                                               });
    return loaded ? std::move(*loaded) : RoutingOutcomes{};
}

Result<void> save_outcomes(const RoutingOutcomes& store, const std::filesystem::path& data_root)
{
    return save_json_file(data_root / outcome_file_name, encode(store));
}

namespace {

void report_outcome_save(const Result<void>& saved)
{
    if (!saved) std::fprintf(stderr, "routing_outcome: persistance ignorée (%s)\n", saved.error().text.c_str());
}

bool disagrees(OutcomeKind kind)
{
    return kind == OutcomeKind::Forced || kind == OutcomeKind::SecondOpinion;
}

} // namespace

void append_outcome(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project,
                    Outcome outcome)
{
    const auto key = project_key(project);
    // The save stays under the lock: two saves never interleave.
    // A poisoned store changes nothing and saves nothing.
    const auto saved = store.try_with([&](RoutingOutcomes& outcomes) {
        auto& list = outcomes.projects[key];
        list.push_back(std::move(outcome));
        if (list.size() > outcome_cap)
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - outcome_cap));
        return save_outcomes(outcomes, data_root);
    });
    if (saved) report_outcome_save(*saved);
}

void forget_outcomes(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project)
{
    const auto key = project_key(project);
    const auto saved = store.try_with([&](RoutingOutcomes& outcomes) {
        outcomes.projects.erase(key);
        return save_outcomes(outcomes, data_root);
    });
    if (saved) report_outcome_save(*saved);
}

OutcomeKind noted_outcome_kind(std::string_view kind_text)
{
    // "accepted" is the answer for every other text, so it needs no entry of its own.
    for (const auto kind : {OutcomeKind::Forced, OutcomeKind::SecondOpinion, OutcomeKind::Upgraded})
        if (kind_text == outcome_kind_name(kind)) return kind;
    return OutcomeKind::Accepted;
}

void note_outcome(Guarded<RoutingOutcomes>& store, const std::filesystem::path& data_root, std::string_view project,
                  std::string_view kind_text, std::string provider, std::optional<std::string> proposed,
                  std::optional<std::string> tier, std::int64_t now_ms)
{
    append_outcome(store, data_root, project,
                   Outcome{now_ms, noted_outcome_kind(kind_text), std::move(provider), std::move(proposed), std::move(tier)});
}

std::vector<std::string> outcome_preferences(const Guarded<RoutingOutcomes>& store, std::string_view project)
{
    const auto key = project_key(project);
    // Provider id -> score; a provider enters with 0 when an outcome first names it.
    std::map<std::string, std::int64_t> scores;
    store.try_with([&](const RoutingOutcomes& outcomes) {
        const auto found = outcomes.projects.find(key);
        if (found == outcomes.projects.end()) return;
        for (const auto& outcome : found->second) {
            if (outcome.kind == OutcomeKind::Forced) {
                scores[outcome.provider] += 2;
                if (outcome.proposed) scores[*outcome.proposed] -= 1;
            } else if (outcome.kind == OutcomeKind::SecondOpinion) {
                scores[outcome.provider] += 1;
            }
        }
    });
    std::vector<std::pair<std::int64_t, std::string>> ranked;
    for (const auto& [provider, score] : scores)
        if (score > 0) ranked.emplace_back(score, provider);
    // std::string compares bytes as unsigned characters, so a prefix sorts before the longer id.
    std::sort(ranked.begin(), ranked.end(), [](const auto& left, const auto& right) {
        return left.first != right.first ? left.first > right.first : left.second < right.second;
    });
    std::vector<std::string> preferred;
    for (auto& [score, provider] : ranked) preferred.push_back(std::move(provider));
    return preferred;
}

OutcomeSummary outcome_summary(const Guarded<RoutingOutcomes>& store, std::string_view project)
{
    OutcomeSummary summary;
    summary.preferred = outcome_preferences(store, project);
    const auto key = project_key(project);
    store.try_with([&](const RoutingOutcomes& outcomes) {
        const auto found = outcomes.projects.find(key);
        if (found == outcomes.projects.end()) return;
        summary.observed = found->second.size();
        summary.disagreements = static_cast<std::uint64_t>(
            std::count_if(found->second.begin(), found->second.end(), [](const Outcome& outcome) { return disagrees(outcome.kind); }));
    });
    return summary;
}

} // namespace tbk::routing
