#include "memory/project_block.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "memory/inject.hpp"

#include <algorithm>

namespace tbk::project_memory {

namespace {

constexpr std::size_t block_character_limit = 6000;
constexpr std::size_t fact_character_limit = 900;

/// Characters (Unicode scalar values) of well-formed UTF-8 text.
std::size_t character_count(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

} // namespace

std::string render_block(const std::vector<BlockFact>& facts, bool obsidian)
{
    std::string block(block_begin_marker);
    block += "\n## Connaissance durable du projet\n";
    if (obsidian)
        block += "- Un vault Obsidian est connecté par MCP : le contenu du client se lit et s'écrit avec les outils du "
                 "vault, tandis que la connaissance sur ce projet se cherche et se dépose dans la mémoire TBK.\n";
    std::size_t count = character_count(block) + character_count(block_end_marker);
    for (const auto& fact : facts) {
        std::string content = fact.content;
        std::ranges::replace(content, '\n', ' ');
        // Defused before the cut: a cut marker is no marker, and the cut stays at 900 characters.
        content = memory::inject::defuse_markers(content);
        auto line = "- [" + memory::inject::defuse_markers(fact.kind) + "] " +
                    std::string(first_characters(content, fact_character_limit)) + "\n";
        const auto line_count = character_count(line);
        if (count + line_count > block_character_limit) break;
        count += line_count;
        block += line;
    }
    block += block_end_marker;
    return block;
}

std::optional<std::string> strip_block(std::string_view text)
{
    const auto span = memory::inject::find_span(text, block_begin_marker, block_end_marker);
    if (!span) return std::nullopt;
    return std::string(text.substr(0, span->first)) + std::string(text.substr(span->second));
}

Result<void> inject_block(const std::filesystem::path& file, std::string_view provider,
                          const std::vector<BlockFact>& facts, bool obsidian)
{
    const auto text = TRY(memory::inject::read_instruction_text(file));
    const auto span = memory::inject::find_span(text, block_begin_marker, block_end_marker);
    std::string updated;
    if (facts.empty() && !obsidian) {
        // Nothing to list: a block already there goes, so that agents stop reading facts the
        // user rejected; a file without one is left alone.
        if (!span) return {};
        updated = text.substr(0, span->first) + text.substr(span->second);
    } else {
        const auto block = render_block(facts, obsidian);
        if (span) {
            updated = text.substr(0, span->first) + block + text.substr(span->second);
        } else if (text.find(block_begin_marker) != std::string::npos) {
            // A lone begin marker stays where it is; the fresh block goes after the whole text.
            updated = text + "\n\n" + block;
        } else if (trim_white_space(text).empty()) {
            updated = block + "\n";
        } else {
            updated = text + (text.ends_with('\n') ? "\n" : "\n\n") + block + "\n";
        }
    }
    if (file.has_parent_path()) TRY_VOID(create_folder(file.parent_path()));
    TRY_VOID(write_file_in_place(file, updated, SpecialFiles::Refuse));
    if (provider == "antigravity") {
        remove_gemini_block(file.parent_path());
        memory::inject::remove_gemini_block(file.parent_path());
    }
    return {};
}

Result<void> remove_injected_block(const std::filesystem::path& file)
{
    const auto text = memory::inject::read_instruction_text(file);
    if (!text) return {};
    const auto stripped = strip_block(*text);
    if (!stripped) return {};
    return write_file_in_place(file, *stripped, SpecialFiles::Refuse);
}

void remove_gemini_block(const std::filesystem::path& folder)
{
    (void)remove_injected_block(folder / "GEMINI.md");
}

} // namespace tbk::project_memory
