#include "memory/mcp_entries.hpp"

#include "core/files.hpp"

#include <unistd.h>

namespace tbk::memory::mcp {

bool is_executable_file(const std::filesystem::path& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file, error) && !error && ::access(file.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> server_executable(const std::optional<std::filesystem::path>& program_folder,
                                                       const std::optional<std::filesystem::path>& resource_folder)
{
    const std::string name(server_program_name);
    std::vector<std::filesystem::path> candidates;
    if (program_folder) {
        candidates.push_back(*program_folder / name);
        candidates.push_back(*program_folder / "binaries" / name);
        candidates.push_back(*program_folder / "resources" / name);
    }
    if (resource_folder) {
        candidates.push_back(*resource_folder / name);
        candidates.push_back(*resource_folder / "binaries" / name);
    }
    for (auto& candidate : candidates)
        if (is_executable_file(candidate)) return std::move(candidate);
    return std::nullopt;
}

std::string server_config_text(std::string_view name, std::string_view mode, const std::filesystem::path& database,
                               const std::filesystem::path& executable)
{
    // Members are added in byte order of their names; the writer keeps that order.
    Json entry = Json::object();
    entry["args"] = Json::array({std::string(mode), "--db", database.string()});
    entry["command"] = executable.string();
    Json servers = Json::object();
    servers[std::string(name)] = std::move(entry);
    Json document = Json::object();
    document["mcpServers"] = std::move(servers);
    return to_pretty_json(document);
}

std::optional<std::string> write_server_config(const std::filesystem::path& data_root,
                                               const std::optional<std::filesystem::path>& resource_folder,
                                               const std::optional<std::filesystem::path>& program_folder)
{
    const auto executable = server_executable(program_folder, resource_folder);
    if (!executable) return std::nullopt;
    const auto file = data_root / "lorecask-mcp.json";
    const auto text = server_config_text("lorecask", "mcp", data_root / "memory.db", *executable);
    if (!write_file_atomically(file, text)) return std::nullopt;
    return file.string();
}

} // namespace tbk::memory::mcp
