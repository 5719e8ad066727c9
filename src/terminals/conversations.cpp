#include "terminals/conversations.hpp"

#include "core/agent_transcripts.hpp"
#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/folders.hpp"
#include "platform/host_paths.hpp"
#include "platform/wsl.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

namespace fs = std::filesystem;

namespace tbk::session {

namespace {

constexpr std::size_t claude_title_lines = 80;
constexpr std::size_t codex_title_lines = 120;

constexpr std::string_view claude_default_title = "Conversation Claude";
constexpr std::string_view codex_default_title = "Conversation Codex";

/// The member `key` of `object` when it is a string.
const std::string* string_member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

/// Whether `object` is an object whose `type` is the string `type`.
bool has_type(const Json& object, std::string_view type)
{
    const auto* value = string_member(object, "type");
    return value && *value == type;
}

/// The member `key` of `object` when it is an object.
const Json* object_member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

/// A title from a message: the first line of the trimmed text, cut to `title_characters`;
/// nothing when the text is blank.
std::optional<std::string> title_of(std::string_view message)
{
    auto text = trim_white_space(message);
    if (text.empty()) return std::nullopt;
    if (const auto end = text.find('\n'); end != std::string_view::npos) {
        text = text.substr(0, end);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return std::string(first_characters(text, title_characters));
}

/// The text a Claude transcript line gives as a user message: `content` when it is a string, or
/// the `text` of the first text block of a `content` array.
const std::string* claude_user_text(const Json& line)
{
    if (!has_type(line, "user")) return nullptr;
    const Json* message = object_member(line, "message");
    if (!message) return nullptr;
    const auto content = message->find("content");
    if (content == message->end()) return nullptr;
    if (content->is_string()) return &content->get_ref<const std::string&>();
    if (!content->is_array()) return nullptr;
    for (const auto& block : *content)
        if (has_type(block, "text"))
            if (const auto* text = string_member(block, "text")) return text;
    return nullptr;
}

/// The title a Codex line gives: a user message event whose message is not blank, or, as recent
/// versions record what the user typed, a finished "UserMessage" item whose first text element
/// is not blank.
std::optional<std::string> codex_title_of(const Json& line)
{
    if (!has_type(line, "event_msg")) return std::nullopt;
    const Json* payload = object_member(line, "payload");
    if (!payload) return std::nullopt;
    if (has_type(*payload, "item_completed")) {
        const Json* item = object_member(*payload, "item");
        if (!item || !has_type(*item, "UserMessage")) return std::nullopt;
        const auto content = item->find("content");
        if (content == item->end() || !content->is_array()) return std::nullopt;
        for (const auto& element : *content)
            if (has_type(element, "text"))
                if (const auto* text = string_member(element, "text")) return title_of(*text);
        return std::nullopt;
    }
    if (!has_type(*payload, "user_message")) return std::nullopt;
    const auto* message = string_member(*payload, "message");
    return message ? title_of(*message) : std::nullopt;
}

std::string read_codex_title(const fs::path& file)
{
    transcripts::LineReader reader(file);
    if (!reader.is_open()) return std::string(codex_default_title);
    for (std::size_t count = 0; count < codex_title_lines; ++count) {
        const auto line = reader.next();
        if (!line) break;
        const auto parsed = parse_json(*line);
        if (!parsed) continue;
        if (auto title = codex_title_of(*parsed)) return std::move(*title);
    }
    return std::string(codex_default_title);
}

/// Whole seconds since 1970, truncated; nothing for a time before 1970.
std::optional<std::uint64_t> whole_seconds(fs::file_time_type time)
{
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

/// The home of a WSL distribution's user, reached from this side: nothing when the distribution
/// cannot say or its home has no path here (wsl.exe missing included).
std::optional<fs::path> wsl_home(const std::string& distro)
{
    const auto home = wsl::home_dir(distro);
    if (!home) return std::nullopt;
    const auto reachable = wsl::wslpath_to_windows(distro, *home);
    if (!reachable || reachable->empty()) return std::nullopt;
    // A share path this machine cannot open is no home: never a relative name in the working folder.
    auto native = platform::native_path(*reachable);
    if (!native) return std::nullopt;
    return std::move(*native);
}

} // namespace

std::string read_conversation_title(const fs::path& file)
{
    transcripts::LineReader reader(file);
    if (!reader.is_open()) return std::string(claude_default_title);
    for (std::size_t count = 0; count < claude_title_lines; ++count) {
        const auto line = reader.next();
        if (!line) break;
        const auto parsed = parse_json(*line);
        if (!parsed) continue;
        const auto* text = claude_user_text(*parsed);
        if (!text) continue;
        // A blank message does not give up on the line's other text blocks: the next line is read.
        if (auto title = title_of(*text)) return std::move(*title);
    }
    return std::string(claude_default_title);
}

std::vector<SessionInfo> list_claude_conversations(const fs::path& folder)
{
    std::vector<SessionInfo> conversations;
    for (auto& transcript : transcripts::claude_transcripts(folder))
        conversations.push_back({std::move(transcript.session_id), "claude", read_conversation_title(transcript.file),
                                 whole_seconds(transcript.written)});
    return conversations;
}

std::string comparable_folder(std::string_view path)
{
    return transcripts::comparable_folder(path);
}

std::vector<SessionInfo> list_codex_conversations(const fs::path& folder, std::string_view cwd)
{
    std::vector<SessionInfo> conversations;
    for (auto& session : transcripts::codex_sessions(folder, cwd)) {
        std::error_code time_error;
        const auto written = fs::last_write_time(session.file, time_error);
        std::optional<std::uint64_t> modified;
        if (!time_error) modified = whole_seconds(written);
        conversations.push_back({std::move(session.id), "codex", read_codex_title(session.file), modified});
    }
    return conversations;
}

void sort_newest_first(std::vector<SessionInfo>& conversations)
{
    std::stable_sort(conversations.begin(), conversations.end(), [](const SessionInfo& left, const SessionInfo& right) {
        if (!right.modified) return left.modified.has_value();
        return left.modified && *left.modified > *right.modified;
    });
}

std::optional<fs::path> agent_home(const Target& target)
{
    if (const auto* wsl = std::get_if<WslTarget>(&target)) return wsl_home(wsl->distro);
    return platform::home_folder();
}

std::optional<fs::path> claude_projects_dir(const Target& target, std::string_view cwd)
{
    auto home = agent_home(target);
    if (!home) return std::nullopt;
    return transcripts::claude_projects_dir(*home, cwd);
}

std::optional<fs::path> codex_sessions_dir(const Target& target)
{
    auto home = agent_home(target);
    if (!home) return std::nullopt;
    return transcripts::codex_sessions_dir(*home);
}

std::vector<SessionInfo> list_past_conversations(const Target& target, std::string_view cwd)
{
    std::vector<SessionInfo> conversations;
    if (const auto folder = claude_projects_dir(target, cwd)) conversations = list_claude_conversations(*folder);
    if (const auto folder = codex_sessions_dir(target)) {
        auto codex = list_codex_conversations(*folder, cwd);
        conversations.insert(conversations.end(), std::make_move_iterator(codex.begin()),
                             std::make_move_iterator(codex.end()));
    }
    sort_newest_first(conversations);
    return conversations;
}

bool is_uuid(std::string_view text)
{
    constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    if (text.size() != shape.size()) return false;
    for (std::size_t index = 0; index < shape.size(); ++index) {
        const char character = text[index];
        if (shape[index] == '-') {
            if (character != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(character))) {
            return false;
        }
    }
    return true;
}

bool claude_session_exists(const Target& target, std::string_view cwd, std::string_view uuid)
{
    // Only a UUID is joined into the path: any other id could name a file outside the folder.
    if (!is_uuid(uuid)) return true;
    const auto folder = claude_projects_dir(target, cwd);
    if (!folder) return true;
    std::error_code error;
    return fs::exists(*folder / (std::string(uuid) + ".jsonl"), error);
}

} // namespace tbk::session
