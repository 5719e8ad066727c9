#include "shell/workspace_watch.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace tbk::workspace_watch {

namespace {

/// The number of named components of `path` (a trailing separator adds none).
std::size_t component_count(const fs::path& path)
{
    return static_cast<std::size_t>(std::count_if(path.begin(), path.end(), [](const fs::path& part) { return !part.empty(); }));
}

void add_once(std::vector<std::string>& folders, std::string folder)
{
    const bool known = std::any_of(folders.begin(), folders.end(),
                                   [&](const std::string& listed) { return unicode::equals_ignoring_ascii_case(listed, folder); });
    if (!known) folders.push_back(std::move(folder));
}

} // namespace

bool is_ignored_name(std::string_view name)
{
    return std::any_of(std::begin(ignored_names), std::end(ignored_names),
                       [&](std::string_view ignored) { return unicode::equals_ignoring_ascii_case(name, ignored); });
}

bool has_ignored_component(const fs::path& relative)
{
    return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return is_ignored_name(part.native()); });
}

std::vector<std::string> changed_folders(const fs::path& root, const platform::DirectoryChange& change)
{
    std::vector<std::string> folders;
    if (change.overflow) {
        folders.push_back(sanitised_utf8(root.native()));
        return folders;
    }
    if (change.kind == platform::ChangeKind::Other) return folders;
    const auto root_components = component_count(root);
    for (const auto& path : change.paths) {
        // Only the components below the root count: a project that itself sits in a folder
        // named like a build folder is still watched.
        fs::path below;
        std::size_t index = 0;
        for (const auto& part : path) {
            if (part.empty()) continue;
            if (index++ >= root_components) below /= part;
        }
        if (has_ignored_component(below)) continue;
        if (!path.has_parent_path() || path.parent_path() == path) continue;
        add_once(folders, sanitised_utf8(path.parent_path().native()));
    }
    return folders;
}

} // namespace tbk::workspace_watch
