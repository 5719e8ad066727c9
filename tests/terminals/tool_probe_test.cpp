// Which programs the tool probes look up, where, and what they answer.
#include "terminals/tool_probe.hpp"

#include <gtest/gtest.h>

using namespace tbk;

namespace {

/// A lookup that finds the programs of `installed` and records every question.
struct RecordingLookup {
    std::vector<std::string> installed;
    std::vector<std::string> asked;

    tools::ProgramLookup lookup()
    {
        return {
            [this](std::string_view program) {
                asked.push_back("host:" + std::string(program));
                return std::find(installed.begin(), installed.end(), program) != installed.end();
            },
            [this](const std::string& distro, std::string_view program) {
                asked.push_back(distro + ":" + std::string(program));
                return std::find(installed.begin(), installed.end(), distro + ":" + std::string(program)) != installed.end();
            },
        };
    }
};

const Target ubuntu_target{WslTarget{"Ubuntu"}};

} // namespace

TEST(ProviderAvailable, LooksForTheProvidersProgram)
{
    const struct {
        std::string_view provider;
        Target target;
        std::vector<std::string> asked;
        bool available;
    } cases[] = {
        {"claude", Target{}, {"host:claude"}, true},
        {"cursor", Target{}, {"host:agent"}, false},
        {"antigravity", Target{}, {"host:agy"}, true},
        {"codex", ubuntu_target, {"Ubuntu:codex"}, true},
        // Installed on this machine does not count for a WSL project.
        {"claude", ubuntu_target, {"Ubuntu:claude"}, false},
        // No program: no lookup at all.
        {"gemini", Target{}, {}, false},
        {"Claude", Target{}, {}, false},
        {"", ubuntu_target, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        RecordingLookup fake{{"claude", "agy", "Ubuntu:codex"}, {}};
        EXPECT_EQ(tools::provider_available(c.provider, c.target, fake.lookup()), c.available);
        EXPECT_EQ(fake.asked, c.asked);
    }
}

TEST(ProbeTools, LooksUpOnlyKnownToolsInRequestOrder)
{
    RecordingLookup fake{{"node", "git", "Node", "Ubuntu:uv"}, {}};
    EXPECT_EQ(tools::probe_tools({"node", "Node", "git", "npm"}, Target{}, fake.lookup()),
              (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"host:node", "host:npm"}));

    fake.asked.clear();
    EXPECT_EQ(tools::probe_tools({"uv", "node", "node", "python3 "}, ubuntu_target, fake.lookup()),
              (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"Ubuntu:uv", "Ubuntu:node", "Ubuntu:node"}));

    fake.asked.clear();
    EXPECT_TRUE(tools::probe_tools({}, Target{}, fake.lookup()).empty());
    EXPECT_TRUE(fake.asked.empty());
}

TEST(ProbeTools, EveryKnownToolIsLookedUp)
{
    RecordingLookup fake;
    const std::vector<std::string> names(tools::known_tools.begin(), tools::known_tools.end());
    EXPECT_EQ(tools::probe_tools(names, Target{}, fake.lookup()), std::vector<bool>(names.size(), false));
    ASSERT_EQ(fake.asked.size(), 14u);
    EXPECT_EQ(fake.asked.front(), "host:node");
    EXPECT_EQ(fake.asked.back(), "host:agy");
}
