#include "terminals/conversations.hpp"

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
/// The Codex sessions folder and five levels below it.
constexpr int codex_walk_depth = 6;
/// Transcripts are read through a buffer of this size, so that only the lines asked for are read.
constexpr std::size_t read_buffer_bytes = 8192;

constexpr std::string_view claude_default_title = "Conversation Claude";
constexpr std::string_view codex_default_title = "Conversation Codex";

/// Reads a file line by line: a line feed ends a line and a carriage return right before it is
/// dropped; the last line needs no line feed.
class LineReader {
public:
    explicit LineReader(const fs::path& file)
    {
        m_stream.rdbuf()->pubsetbuf(m_buffer, sizeof m_buffer);
        m_stream.open(file, std::ios::binary);
    }
    bool is_open() const { return m_stream.is_open(); }

    /// The next line, or nothing at the end of the file or on a read error.
    std::optional<std::string> next()
    {
        std::string line;
        if (!std::getline(m_stream, line)) return std::nullopt;
        if (line.ends_with('\r')) line.pop_back();
        return line;
    }

private:
    char m_buffer[read_buffer_bytes];
    std::ifstream m_stream;
};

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

/// The title a Codex line gives: a user message event whose message is not blank.
std::optional<std::string> codex_title_of(const Json& line)
{
    if (!has_type(line, "event_msg")) return std::nullopt;
    const Json* payload = object_member(line, "payload");
    if (!payload || !has_type(*payload, "user_message")) return std::nullopt;
    const auto* message = string_member(*payload, "message");
    return message ? title_of(*message) : std::nullopt;
}

std::string read_codex_title(const fs::path& file)
{
    LineReader reader(file);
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

/// The file's name without its extension, when it is UTF-8.
std::optional<std::string> utf8_stem(const fs::path& file)
{
    auto stem = file.stem().string();
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

/// The first record of a Codex session file: its first line that is not blank, when that line
/// is the session's description.
std::optional<Json> codex_session_meta(const fs::path& file)
{
    LineReader reader(file);
    if (!reader.is_open()) return std::nullopt;
    for (;;) {
        const auto line = reader.next();
        if (!line) return std::nullopt;
        if (trim_white_space(*line).empty()) continue;
        auto parsed = parse_json(*line);
        if (!parsed || !parsed->is_object() || !has_type(*parsed, "session_meta")) return std::nullopt;
        return std::move(*parsed);
    }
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
    LineReader reader(file);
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
    struct Transcript {
        fs::path file;
        fs::file_time_type written;
    };
    std::vector<Transcript> transcripts;
    const auto listing = list_folder(folder);
    if (!listing) return {};
    for (const auto& entry : *listing) {
        if (entry.path.extension() != ".jsonl") continue;
        std::error_code time_error;
        const auto written = fs::last_write_time(entry.path, time_error);
        if (time_error) continue;
        transcripts.push_back({entry.path, written});
    }
    std::stable_sort(transcripts.begin(), transcripts.end(),
                     [](const Transcript& left, const Transcript& right) { return left.written > right.written; });

    std::vector<SessionInfo> conversations;
    for (const auto& transcript : transcripts) {
        auto uuid = utf8_stem(transcript.file);
        if (!uuid) continue;
        conversations.push_back(
            {std::move(*uuid), "claude", read_conversation_title(transcript.file), whole_seconds(transcript.written)});
    }
    return conversations;
}

std::string comparable_folder(std::string_view path)
{
    std::string folder(path);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    while (folder.ends_with('/')) folder.pop_back();
    return unicode::to_lower(folder);
}

std::vector<SessionInfo> list_codex_conversations(const fs::path& folder, std::string_view cwd)
{
    std::vector<fs::path> files;
    collect_jsonl_files(folder, codex_walk_depth, files);
    const auto project = comparable_folder(cwd);

    std::vector<SessionInfo> conversations;
    for (const auto& file : files) {
        const auto meta = codex_session_meta(file);
        if (!meta) continue;
        const Json* payload = object_member(*meta, "payload");
        const std::string* session_cwd = payload ? string_member(*payload, "cwd") : nullptr;
        if (comparable_folder(session_cwd ? *session_cwd : "") != project) continue;

        const std::string* id = payload ? string_member(*payload, "id") : nullptr;
        std::string uuid = id ? *id : utf8_stem(file).value_or("");
        std::error_code time_error;
        const auto written = fs::last_write_time(file, time_error);
        std::optional<std::uint64_t> modified;
        if (!time_error) modified = whole_seconds(written);
        conversations.push_back({std::move(uuid), "codex", read_codex_title(file), modified});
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
    return *home / ".claude" / "projects" / path_slug(cwd);
}

std::optional<fs::path> codex_sessions_dir(const Target& target)
{
    auto home = agent_home(target);
    if (!home) return std::nullopt;
    return *home / ".codex" / "sessions";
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
