#include "shell/recents.hpp"

#include "core/json_file.hpp"

#include <algorithm>

namespace tbk::workspace {

Result<void> decode(const Json& value, RecentWorkspace& out)
{
    auto reader = TRY(FieldReader::of(value, "RecentWorkspace"));
    RecentWorkspace entry;
    TRY_VOID(reader.required("path", entry.path));
    TRY_VOID(reader.required("name", entry.name));
    TRY_VOID(reader.field("last_opened", entry.last_opened));
    TRY_VOID(reader.field("target", entry.target));
    out = std::move(entry);
    return {};
}

Json encode(const RecentWorkspace& value)
{
    Json object = Json::object();
    object["path"] = value.path;
    object["name"] = value.name;
    object["last_opened"] = value.last_opened;
    object["target"] = encode(value.target);
    return object;
}

Result<void> decode(const Json& value, OpenProject& out)
{
    auto reader = TRY(FieldReader::of(value, "OpenProject"));
    OpenProject project;
    TRY_VOID(reader.required("path", project.path));
    TRY_VOID(reader.field("target", project.target));
    out = std::move(project);
    return {};
}

Json encode(const OpenProject& value)
{
    Json object = Json::object();
    object["path"] = value.path;
    object["target"] = encode(value.target);
    return object;
}

Result<void> decode(const Json& value, OpenProjects& out)
{
    auto reader = TRY(FieldReader::of(value, "OpenProjects"));
    OpenProjects open;
    TRY_VOID(reader.field("items", open.items));
    TRY_VOID(reader.field("active", open.active));
    out = std::move(open);
    return {};
}

Json encode(const OpenProjects& value)
{
    Json object = Json::object();
    object["items"] = tbk::encode(value.items);
    object["active"] = value.active;
    return object;
}

void add_recent(std::vector<RecentWorkspace>& list, RecentWorkspace entry)
{
    remove_recent(list, entry.path, entry.target);
    list.insert(list.begin(), std::move(entry));
    if (list.size() > max_recents) list.resize(max_recents);
}

void remove_recent(std::vector<RecentWorkspace>& list, std::string_view path, const Target& target)
{
    std::erase_if(list, [&](const RecentWorkspace& entry) { return entry.path == path && entry.target == target; });
}

std::filesystem::path recents_file(const std::filesystem::path& data_root)
{
    return data_root / "recents.json";
}

std::vector<RecentWorkspace> load_recents(const std::filesystem::path& data_root)
{
    return load_json_list<RecentWorkspace>(recents_file(data_root), "recents:");
}

Result<void> save_recents(const std::filesystem::path& data_root, const std::vector<RecentWorkspace>& list)
{
    return save_json_file(recents_file(data_root), tbk::encode(list));
}

OpenProjects load_open_projects(const std::filesystem::path& data_root)
{
    auto open = load_json_file<OpenProjects>(data_root / "open_projects.json", "open_projects:",
                                             [](const Json& document) -> Result<OpenProjects> {
                                                 OpenProjects decoded;
                                                 TRY_VOID(decode(document, decoded));
                                                 return decoded;
                                             });
    return open ? std::move(*open) : OpenProjects{};
}

Result<void> save_open_projects(const std::filesystem::path& data_root, const OpenProjects& open)
{
    return save_json_file(data_root / "open_projects.json", encode(open));
}

} // namespace tbk::workspace
