#include "extensions/agent_catalog.hpp"

#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using tbk::testing::TempFolder;
namespace fs = std::filesystem;

TEST(AgentCatalogProjectRoot, IsTheCanonicalExistingFolderOrTheProjectError)
{
    TempFolder folder;
    fs::create_directories(folder / "project" / "sub");
    std::ofstream(folder / "file.txt") << "x";
    fs::create_directory_symlink(folder / "project", folder / "link");
    const auto canonical = fs::canonical(folder / "project");

    struct Case {
        std::string name;
        agent_catalog::ProjectRef project;
        std::optional<fs::path> root;
    };
    const std::vector<Case> cases = {
        {"plain", {(folder / "project").string(), LocalTarget{}}, canonical},
        {"dot dot and trailing separator", {(folder / "project" / "sub" / ".." / "").string(), LocalTarget{}}, canonical},
        {"through a link", {(folder / "link").string(), LocalTarget{}}, canonical},
        {"missing", {(folder / "gone").string(), LocalTarget{}}, std::nullopt},
        {"a file", {(folder / "file.txt").string(), LocalTarget{}}, std::nullopt},
        {"relative", {"project", LocalTarget{}}, std::nullopt},
        {"empty", {"", LocalTarget{}}, std::nullopt},
        {"wsl", {(folder / "project").string(), WslTarget{"Ubuntu"}}, std::nullopt},
    };
    const auto previous = fs::current_path();
    fs::current_path(folder.path()); // "relative" would name a real folder here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = agent_catalog::project_root(c.project);
        if (c.root) {
            ASSERT_TRUE(root.has_value()) << root.error().text;
            EXPECT_EQ(*root, *c.root);
        } else {
            ASSERT_FALSE(root.has_value());
            EXPECT_EQ(root.error().text, "err:catalog_project");
        }
    }
    fs::current_path(previous);
}
