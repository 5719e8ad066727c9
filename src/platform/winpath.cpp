// The list rules of the refreshed PATH: plain functions of text, the same on every system.
#include "platform/winpath.hpp"

#include "core/text.hpp"

#include <set>

namespace tbk::winpath {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::string expand_references(std::string_view text, const EnvironmentLookup& lookup)
{
    std::string result;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto open = text.find('%', position);
        if (open == std::string_view::npos) {
            result += text.substr(position);
            break;
        }
        result += text.substr(position, open - position);
        const auto close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            result += text.substr(open);
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        std::optional<std::string> value;
        if (!name.empty()) value = lookup(name);
        if (value) {
            result += *value;
        } else {
            result += text.substr(open, close - open + 1);
        }
        position = close + 1;
    }
    return result;
}

std::string folder_key(std::string_view piece, bool fold_case)
{
    auto key = trim_white_space(piece);
    while (!key.empty() && key.front() == '"') key.remove_prefix(1);
    while (!key.empty() && key.back() == '"') key.remove_suffix(1);
    while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.remove_suffix(1);
    std::string result(key);
    if (fold_case) {
        for (auto& character : result)
            if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return result;
}

std::optional<std::string> merge_path_lists(std::string_view current, std::string_view machine, std::string_view user,
                                            const PathListStyle& style)
{
    if (machine.empty() && user.empty()) return std::nullopt;
    std::set<std::string> seen;
    std::string result;
    bool first = true;
    for (const auto list : {current, machine, user}) {
        for (const auto piece : split(list, style.separator)) {
            if (trim_white_space(piece).empty()) continue;
            auto key = folder_key(piece, style.fold_case);
            if (key.empty() || !seen.insert(std::move(key)).second) continue;
            if (!first) result += style.separator;
            result += piece;
            first = false;
        }
    }
    if (result == current) return std::nullopt;
    return result;
}

std::vector<std::string> split_search_path(std::string_view search_path, const PathListStyle& style)
{
    std::vector<std::string> folders;
    std::string folder;
    bool quoted = false;
    for (const char character : search_path) {
        if (style.quoting && character == '"') {
            quoted = !quoted;
        } else if (character == style.separator && !quoted) {
            if (!folder.empty()) folders.push_back(std::move(folder));
            folder.clear();
        } else {
            folder += character;
        }
    }
    if (!folder.empty()) folders.push_back(std::move(folder));
    return folders;
}

std::vector<std::string> split_extensions(std::string_view value)
{
    std::vector<std::string> extensions;
    for (const auto piece : split(value, ';'))
        if (!piece.empty()) extensions.emplace_back(piece);
    return extensions;
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path,
                                                         const std::vector<std::string>& extensions,
                                                         const PathListStyle& style,
                                                         const std::function<bool(const std::filesystem::path&)>& is_program)
{
    for (const auto& folder : split_search_path(search_path, style)) {
        const std::filesystem::path base(folder);
        for (const auto& extension : extensions) {
            auto candidate = base / (std::string(name) + extension);
            if (is_program(candidate)) return candidate;
        }
        auto candidate = base / std::string(name);
        if (is_program(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace tbk::winpath
