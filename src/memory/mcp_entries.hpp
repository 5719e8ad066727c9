// The memory servers' entries in the agents' MCP configuration: where the memory server program
// lorecask_mcp is, and the configuration file in the data root (lorecask-mcp.json) whose one
// entry serves memory.db in mode mcp. The project entry files sit beside it (project_store).
// Each file is JSON with two-space indents, keys in byte order and no final line feed, rewritten
// whole at every launch that wires it. Depends on core.
#pragma once

#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tbk::memory::mcp {

/// The memory server program's file name, beside the desktop program.
inline constexpr std::string_view server_program_name = "lorecask_mcp";

/// Whether `file` is a regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& file);

/// The memory server program among, in order: the program folder, its "binaries" and its
/// "resources" folders, the resource folder and its "binaries" folder (a missing folder skips
/// its candidates). Only a regular executable file counts, never a folder of that name.
std::optional<std::filesystem::path> server_executable(const std::optional<std::filesystem::path>& program_folder,
                                                       const std::optional<std::filesystem::path>& resource_folder);

/// The text of an entry file: {"mcpServers": {name: {"args": [mode, "--db", database], "command":
/// executable}}}, pretty-printed, no final line feed; paths as text, invalid UTF-8 replaced. Pure.
std::string server_config_text(std::string_view name, std::string_view mode, const std::filesystem::path& database,
                               const std::filesystem::path& executable);

/// Writes data_root/"lorecask-mcp.json" (the data root is not created) for memory.db in the data
/// root. Returns its path as text, or nothing when the program is not found or the write fails.
std::optional<std::string> write_server_config(const std::filesystem::path& data_root,
                                               const std::optional<std::filesystem::path>& resource_folder,
                                               const std::optional<std::filesystem::path>& program_folder);

} // namespace tbk::memory::mcp
