#include "routing/outcomes.hpp"

#include "core/json_file.hpp"

#include <array>
#include <utility>

namespace tbk::routing {

namespace {

constexpr std::array<OutcomeKind, 4> all_kinds{OutcomeKind::Accepted, OutcomeKind::Forced,
                                               OutcomeKind::SecondOpinion, OutcomeKind::Upgraded};

} // namespace

std::string_view outcome_kind_name(OutcomeKind kind)
{
    switch (kind) {
    case OutcomeKind::Accepted: return "accepted";
    case OutcomeKind::Forced: return "forced";
    case OutcomeKind::SecondOpinion: return "second_opinion";
    case OutcomeKind::Upgraded: return "upgraded";
    }
    // An OutcomeKind holds one of its enumerators; the switch above names them all.
    std::unreachable();
}

std::optional<OutcomeKind> outcome_kind_from_name(std::string_view name)
{
    for (const auto kind : all_kinds)
        if (outcome_kind_name(kind) == name) return kind;
    return std::nullopt;
}

Result<void> decode(const Json& value, OutcomeKind& out)
{
    if (!value.is_string()) return std::unexpected(type_mismatch(value, "enum OutcomeKind"));
    const auto& name = value.get_ref<const std::string&>();
    const auto kind = outcome_kind_from_name(name);
    if (!kind)
        return fail(fmt::format(
            "unknown variant `{}`, expected one of `accepted`, `forced`, `second_opinion`, `upgraded`", name));
    out = *kind;
    return {};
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
    return std::string(outcome_kind_name(kind));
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

} // namespace tbk::routing
