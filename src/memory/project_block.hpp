// The project block of an agent's instruction file: a second generated section beside the
// memory block that lists the project's approved facts and, when the Obsidian bridge is handed
// to the agent, how the vault and the project memory divide the work. Depends on core and
// memory/inject.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::project_memory {

inline constexpr std::string_view block_begin_marker =
    "<!-- TBK_PROJECT_MEMORY:BEGIN (généré — ne pas éditer à la main) -->";
inline constexpr std::string_view block_end_marker = "<!-- TBK_PROJECT_MEMORY:END -->";

/// One approved fact as the block lists it.
struct BlockFact {
    std::string kind;
    std::string content;
};

/// The block for `facts` (each cut to 900 characters, on one line), at most 6000 characters in
/// all: the first fact line that would pass the limit is dropped with every fact after it. Pure.
std::string render_block(const std::vector<BlockFact>& facts, bool obsidian);

/// `text` without its project block; nothing when it has none. Pure.
std::optional<std::string> strip_block(std::string_view text);

/// Writes or refreshes the project block in `file` (the project's instruction file as reached
/// from this machine), in place, creating the file and its folders when missing. With no fact
/// and no bridge, a block already in the file is removed and a file without one is left alone.
/// After each write for antigravity both generated blocks leave GEMINI.md beside it. The error
/// is the system's text; a file that is not UTF-8 text is never written.
Result<void> inject_block(const std::filesystem::path& file, std::string_view provider,
                          const std::vector<BlockFact>& facts, bool obsidian);

/// Removes the project block from `file`; a missing or unreadable file is left alone.
Result<void> remove_injected_block(const std::filesystem::path& file);

/// remove_injected_block on `folder`/GEMINI.md, every failure ignored.
void remove_gemini_block(const std::filesystem::path& folder);

} // namespace tbk::project_memory
