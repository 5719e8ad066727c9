// The generated blocks of instruction files: memory block and project block, written, refreshed
// and removed without touching the user's text around them.
#include "memory/inject.hpp"
#include "memory/project_block.hpp"
#include "memory/store.hpp"
#include "core/sqlite.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;

namespace {

using tbk::testing::read_text;
using tbk::testing::write_text;

const std::string memory_block = std::string(memory::inject::begin_marker) +
                                 "\n## Mémoire persistante (rappel automatique)\n- [user] a b\n" +
                                 std::string(memory::inject::end_marker);

} // namespace

TEST(MemoryBlock, WritesAroundTheUsersText)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Missing", "", memory_block + "\n"},
        {"OnlyBlanks", "  \n\n ", memory_block + "\n"},
        {"NoFinalLineFeed", "notes", "notes\n\n" + memory_block + "\n"},
        {"FinalLineFeed", "notes\n", "notes\n\n" + memory_block + "\n"},
        {"RefreshKeepsBytesAround", "a\r\n" + std::string(memory::inject::begin_marker) + "\nold\n" +
                                        std::string(memory::inject::end_marker) + "\r\nb\r\n",
         "a\r\n" + memory_block + "\r\nb\r\n"},
        {"LoneBeginMarkerStays", std::string(memory::inject::begin_marker) + "\nx",
         std::string(memory::inject::begin_marker) + "\nx\n\n" + memory_block + "\n"},
    };
    for (const auto& [name, before, after] : cases) {
        SCOPED_TRACE(name);
        tbk::testing::TempFolder folder;
        const auto file = folder / "sub" / "CLAUDE.md";
        if (name != "Missing") {
            std::filesystem::create_directories(file.parent_path());
            write_text(file, before);
        }
        ASSERT_TRUE(memory::inject::write_block(file, {{"user", "a\nb"}}).has_value());
        EXPECT_EQ(read_text(file), after);
    }
}

TEST(MemoryBlock, RemovalLeavesTheRestAndNeverReplacesUnreadableFiles)
{
    tbk::testing::TempFolder folder;
    const auto file = folder / "AGENTS.md";
    write_text(file, "word\n\n" + memory_block + "\n");
    ASSERT_TRUE(memory::inject::remove_block(file).has_value());
    EXPECT_EQ(read_text(file), "word\n\n\n");

    EXPECT_TRUE(memory::inject::remove_block(folder / "missing.md").has_value());
    EXPECT_FALSE(std::filesystem::exists(folder / "missing.md"));

    const std::string not_utf8 = "caf\xe9 " + memory_block;
    write_text(file, not_utf8);
    EXPECT_FALSE(memory::inject::write_block(file, {{"user", "x"}}).has_value());
    EXPECT_TRUE(memory::inject::remove_block(file).has_value());
    EXPECT_EQ(read_text(file), not_utf8);
}

TEST(MemoryBlock, InjectionListsApprovedMemoriesOfTheProjectNewestFirst)
{
    auto db = memory::open_in_memory().value();
    tbk::testing::TempFolder folder;
    const auto project = folder.path().string();
    ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO memories(project, kind, content, created_at, updated_at, status) VALUES "
                                       "(NULL, 'user', 'global', 1, 10, 'approved'),"
                                       "('" + project + "', 'project', 'mine', 1, 30, 'approved'),"
                                       "('/other', 'project', 'theirs', 1, 40, 'approved'),"
                                       "('" + project + "', 'feedback', 'pending', 1, 50, 'pending'),"
                                       "('" + project + "', 'reference', 'older', 1, 5, 'approved')")
                    .has_value());
    write_text(folder / "GEMINI.md", memory_block);
    ASSERT_TRUE(memory::inject::inject_for_provider(db.get(), "antigravity", folder.path(), 2).has_value());
    EXPECT_EQ(read_text(folder / "AGENTS.md"), std::string(memory::inject::begin_marker) +
                                                   "\n## Mémoire persistante (rappel automatique)\n"
                                                   "- [project] mine\n- [user] global\n" +
                                                   std::string(memory::inject::end_marker) + "\n");
    EXPECT_EQ(read_text(folder / "GEMINI.md"), "");

    // No memory: nothing is written.
    tbk::testing::TempFolder empty;
    auto none = memory::open_in_memory().value();
    ASSERT_TRUE(memory::inject::inject_for_provider(none.get(), "claude", empty.path(), 8).has_value());
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(ProjectBlock, RendersUnderItsCharacterLimit)
{
    const std::string head = std::string(project_memory::block_begin_marker) + "\n## Connaissance durable du projet\n";
    EXPECT_EQ(project_memory::render_block({}, false), head + std::string(project_memory::block_end_marker));
    const auto with_vault = project_memory::render_block({}, true);
    EXPECT_NE(with_vault.find("- Un vault Obsidian est connecté par MCP"), std::string::npos);

    // A fact of 2000 characters (two bytes each) is cut to 900 characters.
    std::string long_fact;
    for (int index = 0; index < 2000; ++index) long_fact += "é";
    const auto one = project_memory::render_block({{"fact", long_fact}}, false);
    std::string cut;
    for (int index = 0; index < 900; ++index) cut += "é";
    EXPECT_NE(one.find("- [fact] " + cut + "\n"), std::string::npos);
    EXPECT_EQ(one.find(cut + "é"), std::string::npos);

    // Six lines of 910 characters fit in 6000 with the frame; the seventh and every later one go,
    // the short eighth included.
    std::vector<project_memory::BlockFact> facts(9, {"fact", std::string(900, 'x')});
    facts[7].content = "short";
    const auto many = project_memory::render_block(facts, false);
    std::size_t characters = 0;
    for (const char byte : many) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    EXPECT_LE(characters, 6000u);
    std::size_t lines = 0;
    for (std::size_t at = many.find("- [fact]"); at != std::string::npos; at = many.find("- [fact]", at + 1)) ++lines;
    EXPECT_EQ(lines, 6u);
    EXPECT_EQ(many.find("short"), std::string::npos);
}

TEST(ProjectBlock, WritesNothingWithoutFactsOrVaultAndLeavesTheMemoryBlockAlone)
{
    tbk::testing::TempFolder folder;
    const auto file = folder / "AGENTS.md";
    ASSERT_TRUE(project_memory::inject_block(file, "codex", {}, false).has_value());
    EXPECT_FALSE(std::filesystem::exists(file));

    write_text(file, memory_block + "\n");
    ASSERT_TRUE(project_memory::inject_block(file, "codex", {{"decision", "use sqlite"}}, false).has_value());
    const auto block = project_memory::render_block({{"decision", "use sqlite"}}, false);
    EXPECT_EQ(read_text(file), memory_block + "\n\n" + block + "\n");
    ASSERT_TRUE(project_memory::remove_injected_block(file).has_value());
    EXPECT_EQ(read_text(file), memory_block + "\n\n\n");

    const std::string lone = std::string(project_memory::block_begin_marker) + "\ntext";
    write_text(file, lone);
    ASSERT_TRUE(project_memory::inject_block(file, "codex", {}, true).has_value());
    EXPECT_EQ(read_text(file), lone + "\n\n" + project_memory::render_block({}, true));
}
