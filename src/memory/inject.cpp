#include "memory/inject.hpp"

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <limits>

namespace tbk::memory::inject {

std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view text, std::string_view begin,
                                                             std::string_view end)
{
    const auto start = text.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    const auto stop = text.find(end, start);
    if (stop == std::string_view::npos) return std::nullopt;
    return std::pair{start, stop + end.size()};
}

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
        block += fmt::format("- [{}] {}\n", memory.kind, content);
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
    auto text = TRY(read_file_text(file));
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
    return write_file_atomically(file, updated);
}

Result<void> remove_block(const std::filesystem::path& file)
{
    const auto text = read_instruction_text(file);
    if (!text) return {};
    const auto stripped = strip_block(*text);
    if (!stripped) return {};
    return write_file_atomically(file, *stripped);
}

void remove_gemini_block(const std::filesystem::path& folder)
{
    (void)remove_block(folder / "GEMINI.md");
}

Result<void> inject_for_provider(sqlite3* db, std::string_view provider, const std::filesystem::path& folder,
                                 std::uint64_t top_k)
{
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(top_k, std::numeric_limits<std::int64_t>::max()));
    auto statement = TRY(sqlite::Statement::prepare(
        db, "SELECT kind, content FROM memories WHERE deleted_at IS NULL AND status='approved' "
            "AND (?1 IS NULL OR project = ?1 OR project IS NULL) ORDER BY updated_at DESC LIMIT ?2"));
    statement.bind(1, folder.string()).bind(2, limit);
    std::vector<BlockMemory> memories;
    while (TRY(statement.step())) memories.push_back({statement.column_text(0).value_or(""), statement.column_text(1).value_or("")});
    if (memories.empty()) return {};
    auto written = write_block(instruction_file_path(provider, folder), memories);
    if (provider == "antigravity") remove_gemini_block(folder);
    return written;
}

} // namespace tbk::memory::inject
