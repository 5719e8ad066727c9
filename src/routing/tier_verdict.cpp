#include "routing/tier_verdict.hpp"

#include "routing/tier_inference.hpp"

#include <fmt/format.h>

namespace tbk::routing {

namespace {

VerdictOutcome unavailable(std::string_view text)
{
    return {std::nullopt, fmt::format("routing couche C indisponible: {}", text)};
}

} // namespace

Json encode(const LlmTierVerdict& verdict)
{
    return Json{{"tier", tier_name(verdict.tier)}, {"requires", verdict.needs}};
}

Json tier_request_body(std::string_view install_id, std::string_view brief)
{
    // Keys in ascending byte order, as every body this program assembles.
    return Json{{"brief", brief}, {"installId", install_id}};
}

VerdictOutcome read_tier_answer(const auth::Response& response)
{
    if (response.status < 200 || response.status > 299) return unavailable(auth::read_api_error(response).text);
    if (!response.body) return unavailable(fmt::format("Réponse inattendue : {}", response.body_error));
    const auto answer = parse_json(*response.body);
    if (!answer) return unavailable(fmt::format("Réponse inattendue : {}", answer.error().text));
    if (!answer->is_object()) return {};

    const auto ok = answer->find("ok");
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto reason = answer->find("reason");
        if (reason != answer->end() && reason->is_string())
            return {std::nullopt, fmt::format("routing couche C refusée: {}", reason->get<std::string>())};
        return {};
    }
    const auto output = answer->find("output");
    if (output == answer->end() || !output->is_object()) return {};
    const auto tier_word = output->find("tier");
    if (tier_word == output->end() || !tier_word->is_string()) return {};
    const auto tier = parse_tier(tier_word->get<std::string>());
    if (!tier) return {};

    LlmTierVerdict verdict{.tier = *tier, .needs = {}};
    if (const auto needs = output->find("requires"); needs != output->end() && needs->is_array())
        for (const auto& need : *needs)
            if (need.is_string()) verdict.needs.push_back(need.get<std::string>());
    return {std::move(verdict), std::nullopt};
}

VerdictOutcome ask_tier_verdict(std::string_view install_id, std::string_view brief, const auth::RequestLimits& limits)
{
    const auto response = auth::send_authed(auth::Method::Post, "/llm/routing.tier",
                                            tier_request_body(install_id, brief), std::nullopt, limits);
    if (!response) return unavailable(response.error().text);
    return read_tier_answer(*response);
}

} // namespace tbk::routing
