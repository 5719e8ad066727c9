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
#include <unistd.h>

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

TEST(GeneratedBlocks, ALoneBeginMarkerNeverTakesTheUsersTextIntoABlock)
{
    const std::string memory_begin(memory::inject::begin_marker);
    const std::string project_begin(project_memory::block_begin_marker);
    // A hand edit left a begin marker; a block written later follows it.
    const std::string lone = memory_begin + "\nmy notes\n";
    tbk::testing::TempFolder folder;
    const auto file = folder / "CLAUDE.md";
    write_text(file, lone);
    ASSERT_TRUE(memory::inject::write_block(file, {{"user", "first"}}).has_value());
    ASSERT_TRUE(memory::inject::write_block(file, {{"user", "a\nb"}}).has_value());
    EXPECT_EQ(read_text(file), lone + "\n" + memory_block + "\n");
    ASSERT_TRUE(memory::inject::remove_block(file).has_value());
    EXPECT_EQ(read_text(file), lone + "\n\n");

    const std::string project_lone = project_begin + "\nmine\n";
    write_text(file, project_lone);
    ASSERT_TRUE(project_memory::inject_block(file, "claude", {{"fact", "one"}}, false).has_value());
    ASSERT_TRUE(project_memory::inject_block(file, "claude", {{"fact", "two"}}, false).has_value());
    EXPECT_EQ(read_text(file), project_lone + "\n\n" + project_memory::render_block({{"fact", "two"}}, false));
    ASSERT_TRUE(project_memory::remove_injected_block(file).has_value());
    EXPECT_EQ(read_text(file), project_lone + "\n\n");

    // The span itself: the last begin before the first end after the first begin.
    const std::string text = "a<B>b<B>c<E>d<B>e<E>";
    EXPECT_EQ(memory::inject::find_span(text, "<B>", "<E>"), (std::pair<std::size_t, std::size_t>{5, 12}));
    EXPECT_EQ(memory::inject::find_span("<E><B>x", "<B>", "<E>"), std::nullopt);
}

TEST(GeneratedBlocks, WithNothingLeftABlockIsEmptiedAndAFileWithoutOneStaysAsItIs)
{
    auto db = memory::open_in_memory().value();
    tbk::testing::TempFolder folder;
    const auto agents = folder / "AGENTS.md";
    const std::string around = "intro\r\n\r\n";
    write_text(agents, around + memory_block + "\r\nend\r\n");
    write_text(folder / "GEMINI.md", "g\n" + memory_block);
    ASSERT_TRUE(memory::inject::inject_for_provider(db.get(), "antigravity", folder.path(), 8).has_value());
    EXPECT_EQ(read_text(agents), around + std::string(memory::inject::begin_marker) +
                                     "\n## Mémoire persistante (rappel automatique)\n_(aucun fait pertinent pour ce contexte)_\n" +
                                     std::string(memory::inject::end_marker) + "\r\nend\r\n");
    EXPECT_EQ(read_text(folder / "GEMINI.md"), "g\n");
    // No block, no memory: CLAUDE.md is not created.
    ASSERT_TRUE(memory::inject::inject_for_provider(db.get(), "claude", folder.path(), 8).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder / "CLAUDE.md"));

    // The project block goes when no fact is left, or keeps its vault line alone.
    const auto block = project_memory::render_block({{"fact", "old"}}, false);
    write_text(agents, "x\n\n" + block + "\n");
    ASSERT_TRUE(project_memory::inject_block(agents, "codex", {}, true).has_value());
    EXPECT_EQ(read_text(agents), "x\n\n" + project_memory::render_block({}, true) + "\n");
    ASSERT_TRUE(project_memory::inject_block(agents, "codex", {}, false).has_value());
    EXPECT_EQ(read_text(agents), "x\n\n\n");
    ASSERT_TRUE(project_memory::inject_block(agents, "codex", {}, false).has_value());
    EXPECT_EQ(read_text(agents), "x\n\n\n");
}

TEST(GeneratedBlocks, MarkerTextsInsideMemoriesAndFactsCannotOpenOrCloseABlock)
{
    const std::string quoted = std::string("see ") + std::string(memory::inject::end_marker) + " and " +
                               std::string(project_memory::block_begin_marker);
    const auto defused = memory::inject::defuse_markers(quoted);
    EXPECT_EQ(defused, "see <!- - LORECASK:END --> and <!- - TBK_PROJECT_MEMORY:BEGIN (généré — ne pas éditer à la main) -->");
    // Any other comment is kept as written.
    EXPECT_EQ(memory::inject::defuse_markers("<!-- note --> <!--"), "<!-- note --> <!--");

    tbk::testing::TempFolder folder;
    const auto file = folder / "CLAUDE.md";
    ASSERT_TRUE(memory::inject::write_block(file, {{"user", quoted}}).has_value());
    ASSERT_TRUE(project_memory::inject_block(file, "claude", {{std::string(memory::inject::begin_marker), quoted}}, false)
                    .has_value());
    const auto text = read_text(file);
    // Each marker occurs exactly once: the blocks' own.
    for (const auto marker : {memory::inject::begin_marker, memory::inject::end_marker, project_memory::block_begin_marker,
                              project_memory::block_end_marker}) {
        SCOPED_TRACE(marker);
        EXPECT_EQ(text.find(marker), text.rfind(marker));
    }
    // A refresh finds both blocks whole and keeps each to itself.
    ASSERT_TRUE(memory::inject::write_block(file, {{"user", "fresh"}}).has_value());
    const auto refreshed = read_text(file);
    EXPECT_NE(refreshed.find("- [<!- - LORECASK:BEGIN"), std::string::npos) << refreshed;
    EXPECT_EQ(refreshed.find("- [user] see"), std::string::npos) << refreshed;
    EXPECT_TRUE(refreshed.ends_with(std::string(project_memory::block_end_marker) + "\n")) << refreshed;
}

TEST(GeneratedBlocks, UnusualInstructionFilesAreLeftAloneOrKeptWhole)
{
    tbk::testing::TempFolder folder;
    // A folder of that name: an error, nothing created.
    std::filesystem::create_directories(folder / "CLAUDE.md");
    EXPECT_FALSE(memory::inject::write_block(folder / "CLAUDE.md", {{"user", "x"}}).has_value());
    EXPECT_FALSE(project_memory::inject_block(folder / "CLAUDE.md", "claude", {{"k", "x"}}, false).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(folder / "CLAUDE.md"));

    // A file the user made read-only is not replaced.
    const auto locked = folder / "AGENTS.md";
    write_text(locked, "mine\n");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
    if (::access(locked.c_str(), W_OK) != 0) {
        EXPECT_FALSE(memory::inject::write_block(locked, {{"user", "x"}}).has_value());
        EXPECT_FALSE(project_memory::inject_block(locked, "codex", {{"k", "x"}}, false).has_value());
        EXPECT_EQ(read_text(locked), "mine\n");
    }
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

    // A file that is not UTF-8 keeps every byte, for both blocks.
    const std::string latin1 = "caf\xe9\n";
    write_text(locked, latin1);
    EXPECT_FALSE(project_memory::inject_block(locked, "codex", {{"k", "x"}}, false).has_value());
    EXPECT_FALSE(project_memory::inject_block(locked, "codex", {}, false).has_value());
    EXPECT_EQ(read_text(locked), latin1);

    // Ten megabytes of the user's text around a block stay as they were.
    const std::string big(10 * 1024 * 1024, 'z');
    write_text(locked, big + "\n" + memory_block + "\n" + big);
    ASSERT_TRUE(memory::inject::write_block(locked, {{"user", "fresh"}}).has_value());
    const auto text = read_text(locked);
    EXPECT_EQ(text.size(), 2 * big.size() + memory::inject::render_block({{"user", "fresh"}}).size() + 2);
    EXPECT_TRUE(text.starts_with(big + "\n" + std::string(memory::inject::begin_marker)));
    EXPECT_TRUE(text.ends_with(std::string(memory::inject::end_marker) + "\n" + big));
}

TEST(ProjectBlock, LimitsHoldAtTheirExactEdges)
{
    const auto characters = [](const std::string& text) {
        std::size_t count = 0;
        for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
        return count;
    };
    // 900 characters are kept whole; the 901st goes.
    std::string exactly(900, 'a');
    EXPECT_NE(project_memory::render_block({{"k", exactly}}, false).find("- [k] " + exactly + "\n"), std::string::npos);
    EXPECT_NE(project_memory::render_block({{"k", exactly + "b"}}, false).find("- [k] " + exactly + "\n"), std::string::npos);

    // A last line that brings the block to exactly 6000 characters stays; one more character drops it.
    const auto frame = characters(project_memory::render_block({}, false));
    std::vector<project_memory::BlockFact> facts(6, {"k", std::string(900, 'x')}); // 6 x 907 characters
    const std::size_t used = frame + 6 * 907;
    const std::size_t room = 6000 - used;        // what the last line may take, line feed included
    const std::size_t content = room - 7;        // "- [k] " and the line feed
    facts.push_back({"k", std::string(content, 'y')});
    const auto full = project_memory::render_block(facts, false);
    EXPECT_EQ(characters(full), 6000u);
    EXPECT_NE(full.find(std::string(content, 'y')), std::string::npos);
    facts.back().content += "y";
    const auto over = project_memory::render_block(facts, false);
    EXPECT_EQ(over.find('y'), std::string::npos);
    EXPECT_EQ(characters(over), used);
}

TEST(ProjectBlock, WritesAroundTheUsersTextAndClearsGeminiForAntigravity)
{
    const auto block = project_memory::render_block({{"fact", "a b"}}, false);
    const std::string begin(project_memory::block_begin_marker);
    const std::string end(project_memory::block_end_marker);
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Missing", "", block + "\n"},
        {"OnlyBlanks", " \n\t\n", block + "\n"},
        {"NoFinalLineFeed", "notes", "notes\n\n" + block + "\n"},
        {"FinalLineFeed", "notes\n", "notes\n\n" + block + "\n"},
        {"RefreshKeepsCrlfAround", "a\r\n" + begin + "\nold\n" + end + "\r\nb\r\n", "a\r\n" + block + "\r\nb\r\n"},
        {"LoneBeginMarker", begin + "\nx", begin + "\nx\n\n" + block},
    };
    for (const auto& [name, before, after] : cases) {
        SCOPED_TRACE(name);
        tbk::testing::TempFolder folder;
        const auto file = folder / "deep" / "AGENTS.md";
        if (name != "Missing") {
            std::filesystem::create_directories(file.parent_path());
            write_text(file, before);
        }
        ASSERT_TRUE(project_memory::inject_block(file, "codex", {{"fact", "a\nb"}}, false).has_value());
        EXPECT_EQ(read_text(file), after);
    }

    tbk::testing::TempFolder folder;
    const std::string gemini = "keep\n" + memory_block + "\n" + project_memory::render_block({{"fact", "old"}}, true) + "\n";
    write_text(folder / "GEMINI.md", gemini);
    ASSERT_TRUE(project_memory::inject_block(folder / "AGENTS.md", "codex", {{"fact", "x"}}, false).has_value());
    EXPECT_EQ(read_text(folder / "GEMINI.md"), gemini);
    ASSERT_TRUE(project_memory::inject_block(folder / "AGENTS.md", "antigravity", {{"fact", "x"}}, false).has_value());
    EXPECT_EQ(read_text(folder / "GEMINI.md"), "keep\n\n\n");
}
