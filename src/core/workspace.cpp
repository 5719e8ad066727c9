#include "core/workspace.hpp"

#include <algorithm>

namespace tbk::workspace {

std::string host_path(const Target& target, std::string_view path)
{
    const auto* wsl = std::get_if<WslTarget>(&target);
    if (!wsl) return std::string(path);
    std::string result(share_prefix);
    result += wsl->distro;
    const auto start = result.size();
    result += path;
    std::replace(result.begin() + static_cast<std::ptrdiff_t>(start), result.end(), '/', '\\');
    return result;
}

std::string linux_path_in_distro(std::string_view distro, std::string_view path)
{
    std::string prefix(share_prefix);
    prefix += distro;
    std::string result(path.starts_with(prefix) ? path.substr(prefix.size()) : path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string display_name(std::string_view path)
{
    const auto is_separator = [](char character) { return character == '/' || character == '\\'; };
    auto trimmed = path;
    while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
    // With trailing separators gone, the last piece is empty only when nothing else is left.
    std::size_t start = trimmed.size();
    while (start > 0 && !is_separator(trimmed[start - 1])) --start;
    const auto last = trimmed.substr(start);
    if (last.empty()) return std::string(path);
    return std::string(last);
}

} // namespace tbk::workspace
