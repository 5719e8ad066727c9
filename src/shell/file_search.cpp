#include "shell/file_search.hpp"

#include "core/folder_listing.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "platform/host_paths.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>

namespace fs = std::filesystem;

namespace tbk::file_search {

using workspace_files::FileEntry;

std::size_t result_limit(std::optional<std::uint64_t> max_results)
{
    if (!max_results) return default_result_limit;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*max_results, max_result_limit));
}

std::vector<FileEntry> walk(std::string_view root, std::string_view query, std::size_t limit)
{
    std::vector<FileEntry> results;
    auto native_root = platform::native_path(root);
    if (!native_root) return results;
    const auto lowered_query = unicode::to_lower(query);

    std::deque<fs::path> pending{*native_root};
    std::size_t folders_read = 0;
    while (!pending.empty() && results.size() < limit && folders_read < max_folders_read) {
        const auto folder = std::move(pending.front());
        pending.pop_front();
        ++folders_read;
        const auto listing = list_folder(folder);
        if (!listing) continue;
        for (const auto& entry : *listing) {
            // The listing's own type, links not followed: a link to a folder is neither entered
            // nor reported as a folder.
            const bool is_dir = entry.is_folder();
            const auto file_name = entry.name();
            const auto& name_bytes = file_name.native();
            if (is_dir && std::find(std::begin(excluded_folders), std::end(excluded_folders), name_bytes) == std::end(excluded_folders))
                pending.push_back(entry.path);
            auto name = sanitised_utf8(name_bytes);
            if (unicode::to_lower(name).find(lowered_query) == std::string::npos) continue;
            results.push_back(FileEntry{std::move(name), sanitised_utf8(entry.path.native()), is_dir});
            if (results.size() >= limit) return results;
        }
    }
    return results;
}

std::vector<FileEntry> entries_from_found(const std::vector<wsl::FindHit>& found, std::size_t limit)
{
    std::vector<FileEntry> entries;
    entries.reserve(found.size());
    for (const auto& match : found) {
        const auto slash = match.path.rfind('/');
        auto name = slash == std::string::npos ? match.path : match.path.substr(slash + 1);
        entries.push_back(FileEntry{std::move(name), match.path, match.is_dir});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& left, const FileEntry& right) {
        return std::count(left.path.begin(), left.path.end(), '/') < std::count(right.path.begin(), right.path.end(), '/');
    });
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

} // namespace tbk::file_search
