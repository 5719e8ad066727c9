#include "memory/inject.hpp"

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "memory/memories.hpp"
#include "memory/project_block.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <limits>

namespace tbk::memory::inject {

std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view text, std::string_view begin,
                                                             std::string_view end)
{
    const auto first_begin = text.find(begin);
    if (first_begin == std::string_view::npos) return std::nullopt;
    const auto stop = text.find(end, first_begin);
    if (stop == std::string_view::npos) return std::nullopt;
    // No marker text holds the other's opening "<!--", so the end marker starts after the whole
    // begin marker and the search below finds at least the first one.
    const auto start = text.rfind(begin, stop - begin.size());
    return std::pair{start, stop + end.size()};
}

std::string defuse_markers(std::string_view text)
{
    constexpr std::string_view opening = "<!--";
    const std::array<std::string_view, 4> markers = {begin_marker, end_marker, project_memory::block_begin_marker,
                                                     project_memory::block_end_marker};
    std::string defused(text);
    for (const auto marker : markers) {
        const auto harmless = "<!- -" + std::string(marker.substr(opening.size()));
        for (auto at = defused.find(marker); at != std::string::npos; at = defused.find(marker, at + harmless.size()))
            defused.replace(at, marker.size(), harmless);
    }
    return defused;
}

namespace {

/// Writes the new text of an instruction file over it, creating its folders first.
Result<void> write_instruction_text(const std::filesystem::path& file, std::string_view text)
{
    if (file.has_parent_path()) TRY_VOID(create_folder(file.parent_path()));
    return write_file_in_place(file, text, SpecialFiles::Refuse);
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text)
{
    return find_span(text, begin_marker, end_marker);
}

std::optional<std::string> strip_block(std::string_view text)
{
    const auto span = find_block(text);
    if (!span) return std::nullopt;
    return std::string(text.substr(0, span->first)) + std::string(text.substr(span->second));
}

std::string render_block(const std::vector<BlockMemory>& memories)
{
    std::string block(begin_marker);
    block += "\n## Mémoire persistante (rappel automatique)\n";
    if (memories.empty()) block += "_(aucun fait pertinent pour ce contexte)_\n";
    for (const auto& memory : memories) {
        std::string content = memory.content;
        std::ranges::replace(content, '\n', ' ');
        block += fmt::format("- [{}] {}\n", defuse_markers(memory.kind), defuse_markers(content));
    }
    block += end_marker;
    return block;
}

std::filesystem::path instruction_file_path(std::string_view provider, const std::filesystem::path& folder)
{
    return folder / (provider == "claude" ? "CLAUDE.md" : "AGENTS.md");
}

Result<std::string> read_instruction_text(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        if (error) return fail(os_error_text(error));
        return std::string();
    }
    // A folder, a pipe or a device of that name is refused at once, never waited on.
    auto text = TRY(read_file_prefix(file, std::numeric_limits<std::size_t>::max(), SpecialFiles::Refuse));
    if (!is_valid_utf8(text)) return fail(fmt::format("{} n'est pas du texte UTF-8", file.string()));
    return text;
}

Result<void> write_block(const std::filesystem::path& file, const std::vector<BlockMemory>& memories)
{
    const auto block = render_block(memories);
    const auto text = TRY(read_instruction_text(file));
    std::string updated;
    if (const auto span = find_block(text)) {
        updated = text.substr(0, span->first) + block + text.substr(span->second);
    } else if (trim_white_space(text).empty()) {
        updated = block + "\n";
    } else {
        updated = text + (text.ends_with('\n') ? "\n" : "\n\n") + block + "\n";
    }
    return write_instruction_text(file, updated);
}

Result<void> remove_block(const std::filesystem::path& file)
{
    const auto text = read_instruction_text(file);
    if (!text) return {};
    const auto stripped = strip_block(*text);
    if (!stripped) return {};
    return write_instruction_text(file, *stripped);
}

void remove_gemini_block(const std::filesystem::path& folder)
{
    (void)remove_block(folder / "GEMINI.md");
}

Result<void> inject_for_provider(sqlite3* db, std::string_view provider, const std::filesystem::path& folder,
                                 std::uint64_t top_k)
{
    const auto project = sanitised_utf8(folder.native());
    const auto approved = TRY(store::list_approved(db, project, top_k));
    std::vector<BlockMemory> memories;
    memories.reserve(approved.size());
    for (const auto& record : approved) memories.push_back({std::string(kind_name(record.kind)), record.content});
    const auto file = instruction_file_path(provider, folder);
    if (memories.empty()) {
        // Nothing to list: only a block already there is refreshed, to its empty form.
        const auto text = TRY(read_instruction_text(file));
        if (!find_block(text)) return {};
    }
    auto written = write_block(file, memories);
    if (provider == "antigravity") remove_gemini_block(folder);
    return written;
}

} // namespace tbk::memory::inject
