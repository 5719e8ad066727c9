#include "routing/outcomes.hpp"

#include "core/json_file.hpp"
#include "core/json_variants.hpp"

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
