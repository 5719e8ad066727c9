#include "core/agent_transcripts.hpp"

#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace fs = std::filesystem;

namespace tbk::transcripts {

namespace {

const std::string* meta_string_member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

} // namespace

std::string comparable_folder(std::string_view path)
{
    std::string folder(path);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    while (folder.ends_with('/')) folder.pop_back();
    return unicode::to_lower(folder);
}

bool same_folder(std::string_view left, std::string_view right)
{
    return comparable_folder(left) == comparable_folder(right);
}

fs::path claude_projects_dir(const fs::path& home, std::string_view cwd)
{
    return home / ".claude" / "projects" / path_slug(cwd);
}

fs::path codex_sessions_dir(const fs::path& home)
{
    return home / ".codex" / "sessions";
}

fs::path gemini_dir(const fs::path& home)
{
    return home / ".gemini";
}

std::optional<std::string> utf8_stem(const fs::path& file)
{
    auto stem = file.stem().string();
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

std::vector<ClaudeTranscript> claude_transcripts(const fs::path& folder)
{
    std::vector<ClaudeTranscript> transcripts;
    const auto listing = list_folder(folder);
    if (!listing) return {};
    for (const auto& entry : *listing) {
        if (entry.path.extension() != ".jsonl") continue;
        auto session_id = utf8_stem(entry.path);
        if (!session_id) continue;
        std::error_code time_error;
        const auto written = fs::last_write_time(entry.path, time_error);
        if (time_error) continue;
        transcripts.push_back({entry.path, std::move(*session_id), written});
    }
    std::stable_sort(transcripts.begin(), transcripts.end(),
                     [](const ClaudeTranscript& left, const ClaudeTranscript& right) {
                         return left.written > right.written;
                     });
    return transcripts;
}

LineReader::LineReader(const fs::path& file)
{
    m_stream.rdbuf()->pubsetbuf(m_buffer, sizeof m_buffer);
    m_stream.open(file, std::ios::binary);
}

std::optional<std::string> LineReader::next()
{
    std::string line;
    if (!std::getline(m_stream, line)) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::optional<Json> codex_session_meta(const fs::path& file)
{
    // Opening a pipe named like a session file would wait for a writer that never comes.
    std::error_code type_error;
    if (!fs::is_regular_file(file, type_error)) return std::nullopt;
    LineReader reader(file);
    if (!reader.is_open()) return std::nullopt;
    for (;;) {
        const auto line = reader.next();
        if (!line) return std::nullopt;
        if (trim_white_space(*line).empty()) continue;
        auto parsed = parse_json(*line);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const auto* type = meta_string_member(*parsed, "type");
        if (!type || *type != "session_meta") return std::nullopt;
        return std::move(*parsed);
    }
}

std::vector<CodexSession> codex_sessions(const fs::path& folder, std::string_view cwd)
{
    std::vector<fs::path> files;
    collect_jsonl_files(folder, codex_walk_depth, files);
    const auto project = comparable_folder(cwd);

    std::vector<CodexSession> sessions;
    for (auto& file : files) {
        const auto meta = codex_session_meta(file);
        if (!meta) continue;
        const auto payload = meta->find("payload");
        if (payload == meta->end() || !payload->is_object()) continue;
        const std::string* session_cwd = meta_string_member(*payload, "cwd");
        if (comparable_folder(session_cwd ? *session_cwd : "") != project) continue;
        const std::string* id = meta_string_member(*payload, "id");
        std::string session_id = id ? *id : utf8_stem(file).value_or("");
        sessions.push_back({std::move(file), std::move(session_id)});
    }
    return sessions;
}

} // namespace tbk::transcripts
