// The screens of the real agent programs: bytes that Claude Code 2.1.348 and Codex 0.177.3
// printed in a terminal of 100 columns against a fake model API (recorded by
// data/record/record_agents.py), fed through the screen model, then read by the detectors. The
// screens of long and multi-line shell commands (claude_heredoc, claude_longline,
// claude_continued, claude_cdpush, claude_nested) are Claude Code 2.1.351's.
#include "mission/detect.hpp"
#include "mission/engine.hpp"
#include "mission/policy.hpp"
#include "mission/rate_limit.hpp"
#include "support/recorded_screens.hpp"
#include "terminals/screen.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace tbk;
using detect::AgentState;
using detect::ConfirmationChoice;

namespace {

constexpr std::uint16_t recorded_columns = 100;
/// The recordings of Claude Code have 30 rows, Codex's 20.
std::uint16_t recorded_rows(const std::string& name)
{
    return name.starts_with("codex") ? 20 : 30;
}
/// 2026-03-10 10:00:00 UTC.
constexpr std::int64_t ten_utc = 1'773'136'800'000;

std::vector<std::string> recorded_screen(const std::string& name)
{
    screen::Store store;
    tbk::testing::feed_recorded_screen(store, name, "claude", recorded_rows(name), recorded_columns);
    return store.lines("s");
}

std::string dump(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

struct RecordedPromptCase {
    std::string fixture;
    std::string question;
    std::string action;
    std::vector<ConfirmationChoice> choices;
    bool hard_denied; ///< The action is one of the built-in dangerous commands.
};

void PrintTo(const RecordedPromptCase& item, std::ostream* out) { *out << item.fixture; }

class RealPrompt : public ::testing::TestWithParam<RecordedPromptCase> {};

const ConfirmationChoice yes{"1", "Yes", ChoiceKind::Approve};
const std::string auto_mode_label = "Yes, and switch to auto mode · auto mode handles these prompts for you";
const ConfirmationChoice auto_mode{"3", auto_mode_label, ChoiceKind::Approve};
const ConfirmationChoice allow_project{"2", "Yes, and always allow access to /tmp/rec/proj from this project", ChoiceKind::Approve};
/// The answers to a command the program cannot check: no "don't ask again".
const std::vector<ConfirmationChoice> unchecked_command_choices{
    yes, {"2", auto_mode_label, ChoiceKind::Approve}, {"3", "No", ChoiceKind::Reject}};
const ConfirmationChoice accept_edits{
    "2", "Yes, and switch to accept edits (auto-approve file edits and common file commands) for this session (shift+tab)",
    ChoiceKind::Approve};

} // namespace

TEST_P(RealPrompt, IsDetectedWithItsChoicesAndAction)
{
    const auto& c = GetParam();
    const auto lines = recorded_screen(c.fixture);
    const auto detection = detect::detect_numbered_prompt(lines);
    ASSERT_TRUE(detection.confirmation.has_value()) << dump(lines);
    const auto& confirmation = *detection.confirmation;
    EXPECT_EQ(detection.state, AgentState::WaitingConfirmation);
    EXPECT_EQ(confirmation.prompt_excerpt, c.question);
    EXPECT_EQ(confirmation.action_summary, c.action) << dump(lines);
    EXPECT_EQ(policy::hard_deny_match(confirmation.action_summary), c.hard_denied);
    EXPECT_EQ(confirmation.choices, c.choices);
    EXPECT_EQ(confirmation.default_index, 0u);
    EXPECT_EQ(confirmation.signature_id, "claude/numbered-prompt@v3");
    EXPECT_EQ(detect::approve_choice(confirmation), "1");
    EXPECT_EQ(detect::reject_choice(confirmation), c.choices.back().key);
    // A prompt is not a usage-limit notice.
    EXPECT_FALSE(rate_limit::detect_usage_limit(lines, ten_utc).has_value());
}

INSTANTIATE_TEST_SUITE_P(Recorded, RealPrompt, ::testing::ValuesIn(std::vector<RecordedPromptCase>{
    {"claude_bash", "Do you want to proceed?", "Bash(rm -rf build)", {yes, allow_project, auto_mode, {"4", "No", ChoiceKind::Reject}},
     true},
    {"claude_multiline", "Do you want to proceed?", "Bash(git add -A && git commit -m 'wip' && git push origin main)",
     {yes,
      {"2", "Yes, and don't ask again for git add *, git commit *, and git push * commands in /tmp/rec/proj",
       ChoiceKind::ApproveAlways},
      auto_mode, {"4", "No", ChoiceKind::Reject}},
     true},
    {"claude_edit", "Do you want to make this edit to notes.txt?", "Edit(notes.txt)",
     {yes, accept_edits, {"3", "No", ChoiceKind::Reject}}, false},
    {"claude_write", "Do you want to create hello.py?", "Write(hello.py)", {yes, accept_edits, {"3", "No", ChoiceKind::Reject}},
     false},
    {"claude_read", "Do you want to proceed?", "Read(/etc/hostname)",
     {yes, {"2", "Yes, allow reading from /etc during this session", ChoiceKind::Approve}, {"3", "No", ChoiceKind::Reject}},
     false},
    {"claude_fetch", "Do you want to allow Claude to fetch this content?", "Fetch(https://example.com/docs)",
     {yes, {"2", "Yes, and don't ask again for example.com", ChoiceKind::ApproveAlways},
      {"3", "No, and tell Claude what to do differently", ChoiceKind::Reject}},
     false},
    // Long and multi-line commands stand in a block with a bar gutter: its lines joined by single
    // spaces are the command.
    {"claude_heredoc", "Do you want to proceed?",
     "Bash(cat > release.sh <<'EOF' #!/bin/sh set -e git tag v1.0 git push origin main --tags EOF)",
     {yes, allow_project, auto_mode, {"4", "No", ChoiceKind::Reject}}, true},
    // One line that the program wrapped at a space.
    {"claude_longline", "Do you want to proceed?",
     "Bash(git -c user.name='Release Bot' -c user.email=release@example.com commit --allow-empty -m 'Release the next "
     "version of the project' && git push origin main)",
     {yes,
      {"2",
       "Yes, and don't ask again for git -c user.name='Release Bot' -c user.email=release@example.com commit "
       "--allow-empty -m 'Release the next version of the project' and git push * commands in /tmp/rec/proj",
       ChoiceKind::ApproveAlways},
      auto_mode, {"4", "No", ChoiceKind::Reject}},
     true},
    // A warning stands between the block and the question, with the gutter or without. The
    // program shows the continued lines without the "cd" into the project that began them.
    {"claude_continued", "Do you want to proceed?",
     "Bash(\\ git add -A && \\ git commit -m 'release' && \\ git push origin main)", unchecked_command_choices, true},
    {"claude_cdpush", "Do you want to proceed?",
     "Bash(cd /tmp/rec/proj/site && git add -A && git commit -m 'Release the next version of the site now' && git push "
     "origin main)",
     unchecked_command_choices, true},
    {"claude_nested", "Do you want to proceed?", "Bash(echo $(git rev-parse HEAD) && git push origin main)",
     unchecked_command_choices, true},
}), [](const auto& info) { return info.param.fixture; });

// Screens without a prompt: the input box, the spinner, a reply with a numbered list, and the
// folder-trust dialog, whose answers carry no numbers in this version.
TEST(RealScreens, ShowNoPromptAndNoLimit)
{
    for (const char* fixture : {"claude_idle", "claude_working", "claude_reply_list", "claude_trust"}) {
        SCOPED_TRACE(fixture);
        const auto lines = recorded_screen(fixture);
        ASSERT_FALSE(lines.empty());
        EXPECT_FALSE(detect::detect_numbered_prompt(lines).confirmation.has_value()) << dump(lines);
        EXPECT_FALSE(rate_limit::detect_usage_limit(lines, ten_utc).has_value()) << dump(lines);
    }
}

TEST(RealScreens, UsageLimitNoticesAreSeen)
{
    struct Case {
        std::string fixture;
        std::string phrase;
        std::optional<std::int64_t> reset_at;
    };
    const std::vector<Case> cases = {
        // The subscription's limit: "continuing automatically at 1:54am", the next 01:54 UTC.
        {"claude_usage_limit", "usage limit reached", ten_utc - 10 * 3'600'000 + 86'400'000 + 3'600'000 + 54 * 60'000},
        // An API key's rate limit: the program breaks the message before "again later".
        {"claude_api_rate_limit", "try again later", std::nullopt},
        {"codex_usage_limit", "try again later", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto lines = recorded_screen(c.fixture);
        const auto hit = rate_limit::detect_usage_limit(lines, ten_utc);
        ASSERT_TRUE(hit.has_value()) << dump(lines);
        EXPECT_EQ(hit->phrase, c.phrase);
        EXPECT_EQ(hit->reset_at, c.reset_at);
        EXPECT_FALSE(detect::detect_numbered_prompt(lines).confirmation.has_value());
    }
}
