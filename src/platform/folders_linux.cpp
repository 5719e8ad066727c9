#include "platform/folders.hpp"

#include <cstdlib>

namespace tbk::platform {

namespace {

/// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid
/// and ignored), else HOME joined with the fallback.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* home_fallback)
{
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / home_fallback;
    return fail(std::string("neither ") + variable + " nor HOME is set to an absolute folder");
}

} // namespace

Result<std::filesystem::path> data_root()
{
    return TRY(xdg_folder("XDG_CONFIG_HOME", ".config")) / app_identifier;
}

Result<std::filesystem::path> local_data_folder()
{
    return TRY(xdg_folder("XDG_DATA_HOME", ".local/share")) / app_identifier;
}

Result<std::filesystem::path> cache_folder()
{
    return TRY(xdg_folder("XDG_CACHE_HOME", ".cache")) / app_identifier;
}

std::optional<std::filesystem::path> home_folder()
{
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

const char* os_name()
{
    return "linux";
}

} // namespace tbk::platform

namespace tbk::platform {

std::optional<std::filesystem::path> program_folder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

} // namespace tbk::platform
