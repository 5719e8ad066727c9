// The routing outcomes of a project: what is kept (newest 50, by project key), the providers the
// user leans to and the summary, the kind a note from the page records, a poisoned store, and
// store files that cannot be used (kept aside, then replaced whole by the next save).
#include "routing/routing.hpp"

#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tbk;
using namespace tbk::routing;

namespace {

Outcome outcome_of(OutcomeKind kind, std::string provider, std::optional<std::string> proposed = std::nullopt,
                   std::int64_t at_ms = 1)
{
    return Outcome{at_ms, kind, std::move(provider), std::move(proposed), std::nullopt};
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& folder, std::string_view file)
{
    std::vector<std::filesystem::path> copies;
    const auto prefix = std::string(file) + ".invalid-";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    return copies;
}

} // namespace

TEST(OutcomeStore, KeepsTheNewestFiftyPerProjectKey)
{
    tbk::testing::TempFolder root;
    Guarded<RoutingOutcomes> store;
    for (std::int64_t at = 1; at <= 51; ++at)
        append_outcome(store, root.path(), at % 2 ? "C:\\Work\\App\\" : "c:/work/app",
                       outcome_of(OutcomeKind::Accepted, "claude", std::nullopt, at));
    const auto kept = store.copy().projects.at("c:/work/app");
    ASSERT_EQ(kept.size(), outcome_cap);
    EXPECT_EQ(kept.front().atMs, 2);
    EXPECT_EQ(kept.back().atMs, 51);
    EXPECT_EQ(outcome_summary(store, "c:/work/app").observed, 50u);
    EXPECT_EQ(load_outcomes(root.path()), store.copy());

    // Forgetting rewrites the file, also for a project that has nothing to forget.
    forget_outcomes(store, root.path(), "C:/WORK/APP/");
    EXPECT_TRUE(store.copy().projects.empty());
    std::filesystem::remove(root.path() / outcome_file_name);
    forget_outcomes(store, root.path(), "/nothing/here");
    EXPECT_EQ(tbk::testing::read_text(root.path() / outcome_file_name), "{\n  \"projects\": {}\n}");
}

TEST(OutcomeStore, ScoresWhatTheUserDidWithTheProposals)
{
    using enum OutcomeKind;
    struct ScoreCase {
        std::string name;
        std::vector<Outcome> outcomes;
        std::vector<std::string> preferred;
        std::uint64_t disagreements;
    };
    for (const auto& c : std::vector<ScoreCase>{
             {"forced twice and a second opinion",
              {outcome_of(Forced, "codex", "claude"), outcome_of(Forced, "codex", "claude"), outcome_of(SecondOpinion, "claude")},
              {"codex"},
              3},
             {"forced onto the proposed provider nets one", {outcome_of(Forced, "kimi", "kimi")}, {"kimi"}, 1},
             {"forced without a proposal", {outcome_of(Forced, "vibe")}, {"vibe"}, 1},
             {"equal scores by id",
              {outcome_of(Forced, "kimi"), outcome_of(SecondOpinion, "kimi"), outcome_of(SecondOpinion, "codex"),
               outcome_of(Forced, "codex")},
              {"codex", "kimi"},
              4},
             {"a prefix before the longer id", {outcome_of(Forced, "codex"), outcome_of(Forced, "cod")}, {"cod", "codex"}, 2},
             {"ids as stored", {outcome_of(Forced, "Codex"), outcome_of(SecondOpinion, "codex")}, {"Codex", "codex"}, 2},
             {"accepted and upgraded count for nothing",
              {outcome_of(Accepted, "claude"), outcome_of(Upgraded, "codex", "claude")},
              {},
              0},
         }) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder root;
        Guarded<RoutingOutcomes> store;
        for (const auto& outcome : c.outcomes) append_outcome(store, root.path(), "/p", outcome);
        EXPECT_EQ(outcome_preferences(store, "/p"), c.preferred);
        const auto summary = outcome_summary(store, "/P/");
        EXPECT_EQ(summary, (OutcomeSummary{c.preferred, c.outcomes.size(), c.disagreements}));
    }
    Guarded<RoutingOutcomes> empty;
    EXPECT_EQ(encode(outcome_summary(empty, "/p")).dump(), R"({"observed":0,"preferred":[],"disagreements":0})");
}

TEST(OutcomeStore, NotesTheKindAsWrittenAndTheTextsAsGiven)
{
    for (const auto& [text, kind] : std::vector<std::pair<std::string, OutcomeKind>>{
             {"forced", OutcomeKind::Forced},
             {"second_opinion", OutcomeKind::SecondOpinion},
             {"upgraded", OutcomeKind::Upgraded},
             {"accepted", OutcomeKind::Accepted},
             {"Forced", OutcomeKind::Accepted},
             {" forced", OutcomeKind::Accepted},
             {"second-opinion", OutcomeKind::Accepted},
             {"", OutcomeKind::Accepted},
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(noted_outcome_kind(text), kind);
    }
    tbk::testing::TempFolder root;
    Guarded<RoutingOutcomes> store;
    note_outcome(store, root.path(), "/p", "second_opinion", " Codex ", "claude", "Deep", 42);
    EXPECT_EQ(store.copy().projects.at("/p"),
              (std::vector<Outcome>{{42, OutcomeKind::SecondOpinion, " Codex ", "claude", "Deep"}}));
}

TEST(OutcomeStore, APoisonedStoreChangesNothingAndSaysNothing)
{
    tbk::testing::TempFolder root;
    Guarded<RoutingOutcomes> store;
    append_outcome(store, root.path(), "/p", outcome_of(OutcomeKind::Forced, "codex"));
    EXPECT_THROW(store.with([](RoutingOutcomes&) { throw std::runtime_error("failed midway"); }), std::runtime_error);
    std::filesystem::remove(root.path() / outcome_file_name);

    append_outcome(store, root.path(), "/p", outcome_of(OutcomeKind::Forced, "kimi"));
    forget_outcomes(store, root.path(), "/p");
    EXPECT_FALSE(std::filesystem::exists(root.path() / outcome_file_name));
    EXPECT_EQ(store.copy().projects.at("/p").size(), 1u);
    EXPECT_TRUE(outcome_preferences(store, "/p").empty());
    EXPECT_EQ(outcome_summary(store, "/p"), OutcomeSummary{});
}

TEST(OutcomeStore, AnUnusableFileIsKeptAsideThenReplacedWhole)
{
    tbk::testing::TempFolder root;
    // One bad outcome (a kind in another letter case) makes the whole file unusable.
    const std::string outcomes_text = R"({"projects":{"/p":[{"atMs":1,"kind":"forced","provider":"codex"},{"atMs":2,"kind":"Forced","provider":"kimi"}]}})";
    const std::string usage_text = R"({"projects":{"/p":{"codex":{"lastUsedMs":"soon"}}}})";
    tbk::testing::write_text(root.path() / outcome_file_name, outcomes_text);
    tbk::testing::write_text(root.path() / provider_usage_file_name, usage_text);

    Guarded<RoutingOutcomes> outcomes(load_outcomes(root.path()));
    Guarded<ProviderUsage> usage(load_provider_usage(root.path()));
    EXPECT_EQ(outcomes.copy(), RoutingOutcomes{});
    EXPECT_EQ(usage.copy(), ProviderUsage{});

    append_outcome(outcomes, root.path(), "/q", outcome_of(OutcomeKind::SecondOpinion, "vibe"));
    FileSaver saves;
    set_refuge_excluded(usage, saves, root.path(), "/q", "vibe", true);
    saves.flush();
    // The next saves write whole, valid files; the refused ones stay beside them.
    EXPECT_EQ(load_outcomes(root.path()), outcomes.copy());
    EXPECT_EQ(load_provider_usage(root.path()), usage.copy());
    const auto outcome_copies = set_aside_copies(root.path(), outcome_file_name);
    const auto usage_copies = set_aside_copies(root.path(), provider_usage_file_name);
    ASSERT_EQ(outcome_copies.size(), 1u);
    ASSERT_EQ(usage_copies.size(), 1u);
    EXPECT_EQ(tbk::testing::read_text(outcome_copies.front()), outcomes_text);
    EXPECT_EQ(tbk::testing::read_text(usage_copies.front()), usage_text);
    // No temporary file of the atomic replace is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root.path())) ++entries;
    EXPECT_EQ(entries, 4u);
}
