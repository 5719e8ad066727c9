#include "extensions/agent_catalog.hpp"

#include "core/clock.hpp"

#include <sodium.h>
#include <system_error>
#include <variant>

namespace fs = std::filesystem;

namespace tbk::agent_catalog {

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::int64_t now_ms()
{
    return tbk::now_ms();
}

Result<fs::path> project_root(const ProjectRef& project)
{
    constexpr const char* project_error = "err:catalog_project";
    // No WSL distribution runs on this machine: such a project has no folder here.
    if (!std::holds_alternative<LocalTarget>(project.target)) return fail(project_error);
    const fs::path folder(project.path);
    // A relative path would be read against whatever the working folder happens to be.
    if (!folder.is_absolute()) return fail(project_error);
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error || !fs::is_directory(canonical, error) || error) return fail(project_error);
    return canonical;
}

} // namespace tbk::agent_catalog
