#include "memory/ingest_providers.hpp"

#include "core/agent_transcripts.hpp"
#include "core/files.hpp"
#include "core/folder_listing.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "memory/memories.hpp"
#include "memory/transcripts.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace fs = std::filesystem;

namespace tbk::memory::ingest_providers {

namespace {

constexpr std::size_t user_message_characters = 2000;
constexpr std::size_t output_characters = 400;
constexpr std::size_t shell_command_characters = 300;
constexpr std::size_t call_arguments_characters = 160;
constexpr std::size_t step_characters = 400;

/// The member `key` of `object` when it is a string.
const std::string* ingest_string(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

/// The member `key` of `object` when it is an object.
const Json* ingest_object(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

Result<std::string> read_transcript_bytes(const fs::path& file)
{
    // A pipe or a device named like a transcript would keep the ingest waiting for ever.
    return read_file_prefix(file, std::numeric_limits<std::size_t>::max(), SpecialFiles::Refuse);
}

/// Parses every transcript line that is a JSON object and hands it with its offset to `visit`.
template <class Visit>
std::vector<TranscriptSegment> segments_of_objects(std::string_view text, Visit visit)
{
    std::vector<TranscriptSegment> segments;
    for_each_transcript_line(text, [&](std::string_view line, std::int64_t offset) {
        const auto parsed = parse_json(line);
        if (!parsed || !parsed->is_object()) return;
        visit(*parsed, offset, segments);
    });
    return segments;
}

void add_segment(std::vector<TranscriptSegment>& segments, std::string content, SegmentKind kind, std::int64_t offset)
{
    segments.push_back({std::move(content), offset, offset, kind});
}

/// Whether a Codex function call runs a shell command: "shell" and "shell_command" take it in
/// "command", "exec_command" (the only shell tool of recent versions) in "cmd".
bool is_codex_shell_call(std::string_view name)
{
    return name == "shell" || name == "shell_command" || name == "exec_command";
}

/// The command of a Codex shell call out of its arguments text.
std::string codex_shell_command(std::string_view arguments)
{
    const auto parsed = parse_json(arguments);
    if (!parsed || !parsed->is_object()) return std::string(arguments);
    auto command = parsed->find("command");
    if (command == parsed->end()) command = parsed->find("cmd");
    if (command == parsed->end()) return std::string(arguments);
    if (command->is_string()) return command->get<std::string>();
    if (command->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& element : *command) {
            if (!element.is_string()) continue;
            if (!first) joined += ' ';
            joined += element.get_ref<const std::string&>();
            first = false;
        }
        return joined;
    }
    return to_compact_json(*command);
}

/// Whether a Codex output reports a non-zero exit: a first line "Exit code: 2", or, in the
/// header that recent versions put before the command's own output (the lines before the first
/// "Output:" line), a line "Process exited with code 2".
bool reports_failed_exit(std::string_view output)
{
    auto first_line = output.substr(0, output.find('\n'));
    first_line = trim_white_space(first_line);
    constexpr std::string_view prefix = "Exit code:";
    if (first_line.size() >= prefix.size() && first_line.starts_with(prefix))
        return trim_white_space(first_line.substr(prefix.size())) != "0";
    constexpr std::string_view exited = "Process exited with code ";
    std::size_t start = 0;
    while (start < output.size()) {
        const auto feed = output.find('\n', start);
        const auto line = trim_white_space(output.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        if (line == "Output:") return false;
        if (line.starts_with(exited)) return trim_white_space(line.substr(exited.size())) != "0";
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return false;
}

/// The text a recent Codex records for what the user typed: the "text" elements of a finished
/// "UserMessage" item, one line feed between them.
std::string codex_user_item_text(const Json& item)
{
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array()) return {};
    std::string joined;
    bool first = true;
    for (const auto& element : *content) {
        const auto* type = ingest_string(element, "type");
        const auto* text = ingest_string(element, "text");
        if (!type || *type != "text" || !text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    return joined;
}

void codex_record(const Json& record, std::int64_t offset, std::vector<TranscriptSegment>& segments)
{
    const auto* type = ingest_string(record, "type");
    const Json* payload = ingest_object(record, "payload");
    if (!type || !payload) return;
    const auto* payload_type = ingest_string(*payload, "type");
    if (!payload_type) return;

    if (*type == "event_msg" && *payload_type == "user_message") {
        const auto* message = ingest_string(*payload, "message");
        if (message && !trim_white_space(*message).empty())
            add_segment(segments, truncate_chars(*message, user_message_characters), SegmentKind::UserMsg, offset);
        return;
    }
    // Recent versions record what the user typed only as a finished item (the response item of
    // role "user" also carries the context the program adds on its own).
    if (*type == "event_msg" && *payload_type == "item_completed") {
        const Json* item = ingest_object(*payload, "item");
        const auto* item_type = item ? ingest_string(*item, "type") : nullptr;
        if (!item_type || *item_type != "UserMessage") return;
        const auto text = codex_user_item_text(*item);
        if (!trim_white_space(text).empty())
            add_segment(segments, truncate_chars(text, user_message_characters), SegmentKind::UserMsg, offset);
        return;
    }
    if (*type != "response_item") return;

    if (*payload_type == "function_call") {
        const auto* name = ingest_string(*payload, "name");
        const auto* arguments = ingest_string(*payload, "arguments");
        if (name && is_codex_shell_call(*name)) {
            const auto command = codex_shell_command(arguments ? std::string_view(*arguments) : std::string_view());
            const auto kind =
                command.find("apply_patch") != std::string::npos ? SegmentKind::FileEdit : SegmentKind::Command;
            add_segment(segments, "$ " + truncate_chars(command, shell_command_characters), kind, offset);
        } else {
            add_segment(segments,
                        (name ? *name : std::string("tool")) + " "
                            + truncate_chars(arguments ? std::string_view(*arguments) : std::string_view(),
                                             call_arguments_characters),
                        SegmentKind::Command, offset);
        }
        return;
    }
    if (*payload_type == "function_call_output") {
        const auto found = payload->find("output");
        if (found == payload->end()) return;
        const std::string output = found->is_string()
                                       ? std::string(trim_white_space(found->get_ref<const std::string&>()))
                                       : truncate_chars(to_compact_json(*found), output_characters);
        if (output.empty()) return;
        const auto kind =
            looks_like_error(output) || reports_failed_exit(output) ? SegmentKind::Error : SegmentKind::Command;
        add_segment(segments, truncate_chars(output, output_characters), kind, offset);
    }
}

void vibe_record(const Json& record, std::int64_t offset, std::vector<TranscriptSegment>& segments)
{
    const auto* role = ingest_string(record, "role");
    const auto* raw_content = ingest_string(record, "content");
    if (!role || !raw_content) return;
    const auto content = trim_white_space(*raw_content);
    if (content.empty()) return;
    if (*role == "user") {
        const auto injected = record.find("injected");
        // Messages the tool added on its own are not what the user asked.
        if (injected != record.end() && injected->is_boolean() && injected->get<bool>()) return;
        add_segment(segments, truncate_chars(content, user_message_characters), SegmentKind::UserMsg, offset);
    } else if (*role == "tool") {
        add_segment(segments, truncate_chars(content, output_characters),
                    looks_like_error(content) ? SegmentKind::Error : SegmentKind::Command, offset);
    }
}

/// The part of an Antigravity user input that the user typed: between the request markers when
/// both are there, else what comes before the metadata the tool appends.
std::string antigravity_request(std::string_view content)
{
    constexpr std::string_view open = "<USER_REQUEST>";
    constexpr std::string_view close = "</USER_REQUEST>";
    const auto open_at = content.find(open);
    const auto close_at = content.find(close);
    if (open_at != std::string_view::npos && close_at != std::string_view::npos && close_at >= open_at + open.size())
        return std::string(trim_white_space(content.substr(open_at + open.size(), close_at - open_at - open.size())));
    auto request = content.substr(0, content.find("<ADDITIONAL_METADATA>"));
    request = request.substr(0, request.find("<USER_SETTINGS_CHANGE>"));
    return std::string(trim_white_space(request));
}

bool is_step_name(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char character) {
        return (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9') || character == '_';
    });
}

void antigravity_record(const Json& record, std::int64_t offset, std::vector<TranscriptSegment>& segments)
{
    const auto* type_member = ingest_string(record, "type");
    const std::string_view type = type_member ? std::string_view(*type_member) : std::string_view();
    const auto* content_member = ingest_string(record, "content");
    const auto content = content_member ? trim_white_space(*content_member) : std::string_view();

    if (type == "USER_INPUT") {
        const auto request = antigravity_request(content);
        if (!request.empty())
            add_segment(segments, truncate_chars(request, user_message_characters), SegmentKind::UserMsg, offset);
        return;
    }
    std::string_view step = type;
    constexpr std::string_view step_prefix = "CORTEX_STEP_TYPE_";
    while (step.starts_with(step_prefix)) step.remove_prefix(step_prefix.size());
    if (step.empty() || step == "USER_INPUT" || step == "CHECKPOINT" || step == "PLANNER_RESPONSE"
        || step == "CONVERSATION_HISTORY" || !is_step_name(step))
        return;
    const std::string_view step_text = content.empty() ? type : content;
    const auto* status = ingest_string(record, "status");
    const auto status_lower = status ? unicode::to_lower_ascii(*status) : std::string();
    const bool failed = status_lower == "error" || status_lower == "failed" || looks_like_error(step_text);
    add_segment(segments,
                truncate_chars(unicode::to_lower_ascii(step) + " " + std::string(step_text), step_characters),
                failed ? SegmentKind::Error : SegmentKind::Command, offset);
}

/// Reads a JSON file into an object, dropping a leading byte-order mark; nothing on any failure.
std::optional<Json> read_json_object(const fs::path& file)
{
    auto text = read_file_prefix(file, std::numeric_limits<std::size_t>::max(), SpecialFiles::Refuse);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    auto parsed = parse_json(view);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string folder_name_text(const fs::path& folder)
{
    const auto name = folder.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

void discover_codex(const fs::path& home, std::string_view project, std::vector<TranscriptRef>& out)
{
    auto sessions = transcripts::codex_sessions(transcripts::codex_sessions_dir(home), project);
    transcripts::sort_newest_first(sessions, [](const transcripts::CodexSession& session) { return session.file; });
    for (auto& session : sessions) out.push_back({"codex:" + session.id, std::move(session.file), "codex"});
}

void discover_vibe(const fs::path& home, std::string_view project, std::vector<TranscriptRef>& out)
{
    const auto listing = list_folder(home / ".vibe" / "logs" / "session");
    if (!listing) return;
    std::vector<fs::path> folders;
    for (const auto& entry : *listing) {
        std::error_code error;
        if (entry.is_folder() || fs::is_directory(entry.path, error)) folders.push_back(entry.path);
    }
    transcripts::sort_newest_first(folders, [](const fs::path& folder) { return folder; });
    for (auto& folder : folders) {
        const auto meta = read_json_object(folder / "meta.json");
        if (!meta) continue;
        const Json* environment = ingest_object(*meta, "environment");
        if (!environment) continue;
        const auto* directory = ingest_string(*environment, "working_directory");
        if (!paths_match(directory ? *directory : "", project)) continue;
        const auto* id = ingest_string(*meta, "session_id");
        out.push_back({"vibe:" + (id ? *id : folder_name_text(folder)), std::move(folder), "vibe"});
    }
}

/// The conversations of the summaries database whose workspaces include the project.
void antigravity_summary_ids(const fs::path& base, std::string_view project, std::vector<std::string>& ids)
{
    const auto file = base / "conversation_summaries.db";
    std::error_code error;
    if (!fs::exists(file, error)) return;
    auto db = sqlite::open_read_only(file);
    if (!db) return;
    auto statement = sqlite::Statement::prepare(
        db->get(), "SELECT conversation_id, workspace_uris FROM conversation_summaries "
                   "WHERE app_data_dir = 'antigravity-cli'");
    if (!statement) return;
    const auto text_of = [&](int column) {
        return statement->column_is_text(column) ? statement->column_text(column).value_or("") : std::string();
    };
    for (;;) {
        const auto row = statement->step();
        if (!row || !*row) return;
        const auto uris_text = text_of(1);
        if (trim_white_space(uris_text).empty()) continue;
        const auto uris = parse_json(uris_text);
        if (!uris || !uris->is_array()) continue;
        for (const auto& uri : *uris) {
            if (!uri.is_string() || !paths_match(workspace_uri_path(uri.get_ref<const std::string&>()), project))
                continue;
            ids.push_back(text_of(0));
            break;
        }
    }
}

/// The conversation the tool last had open in the project, from its cache file.
void antigravity_last_id(const fs::path& base, std::string_view project, std::vector<std::string>& ids)
{
    const auto last = read_json_object(base / "cache" / "last_conversations.json");
    if (!last) return;
    std::vector<std::string> keys;
    for (const auto& [key, value] : last->items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        if (!paths_match(key, project)) continue;
        const auto* id = ingest_string(*last, key);
        if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        return;
    }
}

void discover_antigravity(const fs::path& home, std::string_view project, std::vector<TranscriptRef>& out)
{
    const auto base = transcripts::gemini_dir(home) / "antigravity-cli";
    std::vector<std::string> ids;
    antigravity_summary_ids(base, project, ids);
    antigravity_last_id(base, project, ids);

    std::vector<TranscriptRef> found;
    for (const auto& id : ids) {
        // An id is one folder name: anything that could lead elsewhere is not a conversation.
        if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
            continue;
        auto file = base / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
        std::error_code error;
        if (!fs::exists(file, error)) continue;
        found.push_back({"antigravity:" + id, std::move(file), "antigravity"});
    }
    transcripts::sort_newest_first(found, [](const TranscriptRef& reference) { return reference.path; });
    for (auto& reference : found) out.push_back(std::move(reference));
}

} // namespace

Json encode(const IngestReport& report)
{
    Json by_provider = Json::object();
    for (const auto& [provider, counts] : report.byProvider)
        by_provider[provider] = Json{{"chunks", counts.chunks}, {"sessions", counts.sessions}};
    return Json{{"byProvider", std::move(by_provider)},
                {"chunks", report.chunks},
                {"sessionsIngested", report.sessionsIngested},
                {"transcriptsFound", report.transcriptsFound}};
}

bool paths_match(std::string_view left, std::string_view right)
{
    return transcripts::same_folder(left, right);
}

std::string workspace_uri_path(std::string_view uri)
{
    const bool file_uri = uri.starts_with("file://");
    if (file_uri) uri.remove_prefix(7);
    const auto hex = [](char character) -> int {
        if (character >= '0' && character <= '9') return character - '0';
        if (character >= 'a' && character <= 'f') return character - 'a' + 10;
        if (character >= 'A' && character <= 'F') return character - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(uri.size());
    for (std::size_t index = 0; index < uri.size(); ++index) {
        if (uri[index] == '%' && index + 2 < uri.size() && hex(uri[index + 1]) >= 0 && hex(uri[index + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(uri[index + 1]) * 16 + hex(uri[index + 2])));
            index += 2;
        } else {
            bytes.push_back(uri[index]);
        }
    }
    // "file:///C:/Work" names C:/Work, "file:///c%3A/Work" too; "file:///home/me" names /home/me.
    if (file_uri && bytes.size() >= 3 && bytes[0] == '/' && std::isalpha(static_cast<unsigned char>(bytes[1]))
        && bytes[2] == ':')
        bytes.erase(0, 1);
    return sanitised_utf8(bytes);
}

std::vector<TranscriptRef> discover_transcripts(std::string_view project)
{
    std::vector<TranscriptRef> out;
    for (auto& [session_id, file] : claude_transcripts_for_project(project))
        out.push_back({std::move(session_id), std::move(file), "claude"});
    const auto home = home_dir();
    if (!home) return out;
    discover_codex(*home, project, out);
    discover_vibe(*home, project, out);
    discover_antigravity(*home, project, out);
    return out;
}

std::vector<TranscriptSegment> codex_segments(std::string_view text)
{
    return segments_of_objects(text, codex_record);
}

std::vector<TranscriptSegment> vibe_segments(std::string_view text)
{
    return segments_of_objects(text, vibe_record);
}

std::vector<TranscriptSegment> antigravity_segments(std::string_view text)
{
    return segments_of_objects(text, antigravity_record);
}

Result<SegmentedTranscript> segment_transcript(const TranscriptRef& reference, std::size_t budget)
{
    if (reference.provider == "claude") return parse_claude_transcript(reference.path, budget);
    std::vector<TranscriptSegment> (*segmenter)(std::string_view) = nullptr;
    fs::path file = reference.path;
    if (reference.provider == "codex") {
        segmenter = codex_segments;
    } else if (reference.provider == "vibe") {
        segmenter = vibe_segments;
        file /= "messages.jsonl";
    } else if (reference.provider == "antigravity") {
        segmenter = antigravity_segments;
    } else {
        return fail("provider inconnu: " + reference.provider);
    }
    // A transcript that cannot be read this time keeps what was stored from it before.
    const auto text = TRY(read_transcript_bytes(file));
    return finish_segments(segmenter(text), path_text(file), budget);
}

Result<IngestReport> ingest_project(MemoryDb& store, std::string_view project)
{
    // A poisoned guard fails the ingest before any transcript is read.
    (void)TRY(lock_store(store));
    const auto references = discover_transcripts(project);
    IngestReport report;
    report.transcriptsFound = static_cast<std::int64_t>(references.size());
    for (const auto& reference : references) {
        // Read and cut with no lock held: only the store waits for the guard.
        const auto transcript = segment_transcript(reference, session_budget_bytes);
        if (!transcript) continue;
        auto locked = TRY(lock_store(store));
        if (!locked.db()) return fail("memory.db n'est pas ouverte");
        const auto stored = kb::replace_session_chunks(locked.db(), project, reference.session_id, *transcript);
        if (!stored || *stored <= 0) continue;
        ++report.sessionsIngested;
        report.chunks += *stored;
        auto& counts = report.byProvider[reference.provider];
        ++counts.sessions;
        counts.chunks += *stored;
    }
    return report;
}

} // namespace tbk::memory::ingest_providers
