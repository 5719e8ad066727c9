// The memory block of an agent's instruction file (CLAUDE.md for Claude, AGENTS.md for the
// others): one generated section between two comment markers that lists the newest approved
// memories of the project, refreshed before each agent launch. Everything outside the markers
// belongs to the user and is kept byte for byte. Depends on core.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tbk::memory::inject {

inline constexpr std::string_view begin_marker = "<!-- LORECASK:BEGIN (généré — ne pas éditer à la main) -->";
inline constexpr std::string_view end_marker = "<!-- LORECASK:END -->";

/// One memory as the block lists it.
struct BlockMemory {
    std::string kind; ///< Lower-case label: "user", "feedback", "project", "reference".
    std::string content;
};

/// The span [start, end) of a generated block, both markers included: the first `end` after the
/// first `begin` closes it, and it opens at the last `begin` before that `end`, so that a begin
/// marker left alone by a hand edit never takes the user's text after it into the block.
/// Nothing when there is no `begin` or no `end` after it. Pure.
std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view text, std::string_view begin,
                                                             std::string_view end);

/// `text` with every marker text of the two generated blocks written as "<!- -" instead of its
/// opening "<!--", so that a memory or a fact that quotes a marker can never open or close a
/// block. Everything else is kept. Pure.
std::string defuse_markers(std::string_view text);

/// The span of the memory block (find_span with its markers). Pure.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text);

/// `text` without its block; nothing when it has none. Pure.
std::optional<std::string> strip_block(std::string_view text);

/// The block text for `memories` (no line feed after the end marker). Pure.
std::string render_block(const std::vector<BlockMemory>& memories);

/// `folder`/CLAUDE.md for exactly "claude", `folder`/AGENTS.md for every other provider.
std::filesystem::path instruction_file_path(std::string_view provider, const std::filesystem::path& folder);

/// The text of `file` when it is UTF-8; empty for a file that does not exist. Anything that
/// cannot be read as UTF-8 text is an error, so that no caller replaces a file it could not read.
Result<std::string> read_instruction_text(const std::filesystem::path& file);

/// Writes or refreshes the block in `file`, creating the file and its folders when missing; an
/// existing file is rewritten in place (it keeps its links and mode, and one the user made
/// read-only stays as it is). A file that exists but is not UTF-8 text is left untouched and the
/// error says so. The error is the system's text otherwise.
Result<void> write_block(const std::filesystem::path& file, const std::vector<BlockMemory>& memories);

/// Removes the block from `file`; a missing or unreadable file, or one without a block, is left
/// as it is. The error is the write's text.
Result<void> remove_block(const std::filesystem::path& file);

/// remove_block on `folder`/GEMINI.md, every failure ignored.
void remove_gemini_block(const std::filesystem::path& folder);

/// Writes the block of the project's newest approved memories (global ones included, at most
/// `top_k`) into the provider's instruction file in `folder`. With no memory, a block already in
/// the file is refreshed to its empty form (agents must stop reading memories the user forgot or
/// rejected) and a file without one is left alone. Whenever the file was to be written for
/// antigravity, the block also leaves GEMINI.md. The error is the database's or the system's
/// text; a file that is not UTF-8 text is never written. Thread: the caller holds the
/// connection's lock.
Result<void> inject_for_provider(sqlite3* db, std::string_view provider, const std::filesystem::path& folder,
                                 std::uint64_t top_k);

} // namespace tbk::memory::inject
