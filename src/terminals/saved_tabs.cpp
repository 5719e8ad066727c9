#include "terminals/saved_tabs.hpp"

#include "core/json_file.hpp"

namespace tbk::session {

namespace {

constexpr std::string_view record_name = "SessionInfo";
constexpr std::size_t field_count = 4;
/// `modified` may be left out of the array form, the other three may not.
constexpr std::size_t required_count = 3;

} // namespace

Result<void> decode(const Json& value, SessionInfo& out)
{
    auto reader = TRY(FieldReader::of(value, record_name, Positional::Allowed));
    // A short array names the whole record's length, as a long one does in finish().
    if (value.is_array() && value.size() < required_count)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record_name,
                                field_count));
    SessionInfo info;
    TRY_VOID(reader.required("uuid", info.uuid));
    TRY_VOID(reader.required("provider", info.provider));
    TRY_VOID(reader.required("name", info.name));
    TRY_VOID(reader.field("modified", info.modified));
    TRY_VOID(reader.finish());
    out = std::move(info);
    return {};
}

Json encode(const SessionInfo& value)
{
    Json object = Json::object();
    object["uuid"] = value.uuid;
    object["provider"] = value.provider;
    object["name"] = value.name;
    object["modified"] = tbk::encode(value.modified);
    return object;
}

std::filesystem::path sessions_file(const std::filesystem::path& data_root, std::string_view cwd)
{
    return data_root / "sessions" / (path_slug(cwd) + ".json");
}

Result<void> save_sessions(const std::filesystem::path& data_root, std::string_view cwd,
                           const std::vector<SessionInfo>& sessions)
{
    Json list = Json::array();
    for (const auto& info : sessions) list.push_back(encode(info));
    return save_json_file(sessions_file(data_root, cwd), list);
}

std::vector<SessionInfo> list_sessions(const std::filesystem::path& data_root, std::string_view cwd)
{
    return load_json_list<SessionInfo>(sessions_file(data_root, cwd), "sessions:");
}

} // namespace tbk::session
