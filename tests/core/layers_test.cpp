// The written record of the layers: which source folder may include which. A new dependency
// between subsystems is a visible one-line change here.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

const std::map<std::string, std::set<std::string>>& allowed_includes()
{
    static const std::map<std::string, std::set<std::string>> table = {
        {"core", {"core"}},
        {"platform", {"core", "platform"}},
        // The routing preview shows the command line a launch would get.
        {"routing", {"core", "platform", "routing", "terminals"}},
        {"usage", {"core", "platform", "usage"}},
        {"mission", {"core", "platform", "mission"}},
        {"heartbeat", {"core", "platform", "heartbeat"}},
        {"extensions", {"core", "platform", "extensions"}},
        {"memory", {"core", "platform", "memory", "extensions"}},
        {"terminals", {"core", "platform", "terminals", "mission"}},
        // The shell holds the state of every subsystem and starts the transport of the page.
        {"shell", {"core", "platform", "shell", "routing", "usage", "mission", "heartbeat", "extensions", "memory", "terminals", "ui_host"}},
        // The page's transports feed the dispatcher.
        {"ui_host", {"core", "platform", "ui_host", "shell"}},
        // The memory server's protocols over the memory library; it never reaches the window.
        {"mcp_server", {"core", "platform", "memory", "mcp_server"}},
        {"bin", {"core", "platform", "shell", "memory", "ui_host", "mcp_server"}},
    };
    return table;
}

} // namespace

TEST(Layers, IncludesPointDown)
{
    const std::filesystem::path source_root = std::filesystem::path(TBK_SOURCE_DIR) / "src";
    const std::regex project_include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_root)) {
        if (!entry.is_regular_file()) continue;
        const auto relative = std::filesystem::relative(entry.path(), source_root);
        const std::string folder = relative.begin()->string();
        const auto rule = allowed_includes().find(folder);
        ASSERT_NE(rule, allowed_includes().end()) << "src/" << folder << " is not in the layer table";
        ++files;
        std::ifstream file(entry.path());
        std::string line;
        int line_number = 0;
        while (std::getline(file, line)) {
            ++line_number;
            std::smatch match;
            if (!std::regex_search(line, match, project_include)) continue;
            const std::string included = match[1];
            std::string allowed;
            for (const auto& name : rule->second) allowed += name + " ";
            EXPECT_TRUE(rule->second.contains(included))
                << relative.string() << ":" << line_number << " includes " << included << "/, but src/" << folder
                << " may include only: " << allowed;
        }
    }
    EXPECT_GT(files, 0);
}
