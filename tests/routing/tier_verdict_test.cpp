// The backend's tier verdict: how every answer reads (verdict, or none with or without a
// diagnostic line), and the question as it leaves for a stand-in service.
#include "routing/tier_verdict.hpp"

#include "core/fake_backend.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::routing;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;

namespace {

struct VerdictCase {
    std::string_view name;
    int status;
    std::optional<std::string> body;
    std::optional<LlmTierVerdict> verdict;
    std::optional<std::string> diagnostic;
};

class TierVerdictAnswers : public ::testing::TestWithParam<VerdictCase> {};

} // namespace

TEST_P(TierVerdictAnswers, ReadAsTheVerdictOrNoneWithItsLine)
{
    const auto& c = GetParam();
    const auto outcome = read_tier_answer({.status = c.status, .body = c.body, .body_error = "corps coupé"});
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_EQ(outcome.diagnostic, c.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TierVerdictAnswers,
    ::testing::ValuesIn(std::vector<VerdictCase>{
        {"StandardWithMixedNeeds", 200, R"({"ok":true,"output":{"tier":"Standard","requires":["web",3,"image_in"]}})",
         LlmTierVerdict{Tier::Std, {"web", "image_in"}}, std::nullopt},
        {"DeepWithoutNeeds", 200, R"({"ok":true,"output":{"tier":"deep"}})", LlmTierVerdict{Tier::Deep, {}}, std::nullopt},
        {"PaddedUpperCase", 201, R"({"ok":true,"output":{"tier":"  FAST\n","requires":"web"},"extra":1})",
         LlmTierVerdict{Tier::Fast, {}}, std::nullopt},
        // No usable tier: silent.
        {"UnknownTier", 200, R"({"ok":true,"output":{"tier":"medium"}})", std::nullopt, std::nullopt},
        {"TierNotText", 200, R"({"ok":true,"output":{"tier":2}})", std::nullopt, std::nullopt},
        {"OutputNotObject", 200, R"({"ok":true,"output":"deep"})", std::nullopt, std::nullopt},
        {"NotAnObject", 200, R"(["deep"])", std::nullopt, std::nullopt},
        // Refusals: a line only when the reason is a text.
        {"Refused", 200, R"({"ok":false,"reason":"quota"})", std::nullopt, "routing couche C refusée: quota"},
        {"OkAsText", 200, R"({"ok":"true","output":{"tier":"deep"}})", std::nullopt, std::nullopt},
        {"OkMissingReasonNumber", 200, R"({"reason":5})", std::nullopt, std::nullopt},
        // The service could not answer.
        {"Maintenance", 503, R"({"message":"maintenance"})", std::nullopt, "routing couche C indisponible: maintenance"},
        {"EmptyServerError", 500, "", std::nullopt, "routing couche C indisponible: HTTP 500 Internal Server Error"},
        {"Redirect", 302, "", std::nullopt, "routing couche C indisponible: HTTP 302 Found"},
        {"BodyCut", 200, std::nullopt, std::nullopt, "routing couche C indisponible: Réponse inattendue : corps coupé"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TierVerdictAnswers, ABodyThatIsNotJsonNamesTheParsersMessage)
{
    const auto outcome = read_tier_answer({.status = 200, .body = "<html>"});
    EXPECT_FALSE(outcome.verdict.has_value());
    ASSERT_TRUE(outcome.diagnostic.has_value());
    const std::string expected_start = "routing couche C indisponible: Réponse inattendue : ";
    EXPECT_TRUE(outcome.diagnostic->starts_with(expected_start)) << *outcome.diagnostic;
    EXPECT_GT(outcome.diagnostic->size(), expected_start.size());
}

TEST(TierVerdictRequest, PostsTheBriefAsGivenWithTheInstallId)
{
    FakeBackend service;
    ScopedVariable address(auth::backend_url_variable, service.base_url());
    service.answer_with({200, R"({"ok":true,"output":{"tier":"fast","requires":["long_context"]}})"});

    const auto outcome = ask_tier_verdict("0f0e0d0c-0000-4000-8000-000000000000", "  rename the \"id\" field\n");
    EXPECT_EQ(outcome.verdict, (LlmTierVerdict{Tier::Fast, {"long_context"}}));
    EXPECT_FALSE(outcome.diagnostic.has_value());
    ASSERT_EQ(service.request_count(), 1U);
    const auto request = service.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/llm/routing.tier");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(request.body,
              R"({"brief":"  rename the \"id\" field\n","installId":"0f0e0d0c-0000-4000-8000-000000000000"})");
    EXPECT_EQ(to_compact_json(encode(*outcome.verdict)), R"({"tier":"fast","requires":["long_context"]})");
}

TEST(TierVerdictRequest, AServiceOutOfReachGivesNoVerdictAndOneLine)
{
    FakeBackend service;
    ScopedVariable address(auth::backend_url_variable, service.base_url());
    service.hold();
    const auto outcome = ask_tier_verdict("id", "brief", {.timeout = std::chrono::milliseconds(200)});
    EXPECT_FALSE(outcome.verdict.has_value());
    EXPECT_EQ(outcome.diagnostic, "routing couche C indisponible: délai dépassé : pas de réponse complète en 200 ms");
}
