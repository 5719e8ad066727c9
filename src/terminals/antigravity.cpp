#include "terminals/antigravity.hpp"

#include "core/agent_transcripts.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

#include <initializer_list>
#include <string_view>

namespace tbk::antigravity {

namespace {

/// The JSON document of `file`, after any byte-order marks the tool's editor left at its start.
std::optional<Json> read_document(const std::filesystem::path& file)
{
    auto text = read_file_text(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    std::string_view rest = *text;
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    while (rest.starts_with(byte_order_mark)) rest.remove_prefix(byte_order_mark.size());
    auto document = parse_json(rest);
    if (!document) return std::nullopt;
    return std::move(*document);
}

/// The string at `keys` inside `file`'s document, when every step is an object and the string
/// is not blank; kept as stored (untrimmed).
std::optional<std::string> read_string(const std::filesystem::path& file, std::initializer_list<std::string_view> keys)
{
    const auto document = read_document(file);
    if (!document) return std::nullopt;
    const Json* value = &*document;
    for (const auto key : keys) {
        if (!value->is_object()) return std::nullopt;
        const auto found = value->find(key);
        if (found == value->end()) return std::nullopt;
        value = &*found;
    }
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (trim_white_space(text).empty()) return std::nullopt;
    return text;
}

} // namespace

Json encode(const AuthStatus& value)
{
    Json object = Json::object();
    object["authenticated"] = value.authenticated;
    object["account"] = tbk::encode(value.account);
    object["method"] = tbk::encode(value.method);
    return object;
}

AuthStatus read_auth_status(const std::filesystem::path& gemini_folder)
{
    AuthStatus status;
    status.account = read_string(gemini_folder / "google_accounts.json", {"active"});
    status.method = read_string(gemini_folder / "settings.json", {"security", "auth", "selectedType"});
    status.authenticated = status.account.has_value() && status.method.has_value();
    return status;
}

AuthStatus auth_status()
{
    const auto home = platform::home_folder();
    if (!home) return {};
    return read_auth_status(transcripts::gemini_dir(*home));
}

} // namespace tbk::antigravity
