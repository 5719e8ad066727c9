#include "memory/transcripts.hpp"

#include "core/agent_transcripts.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"

#include <array>

namespace fs = std::filesystem;

namespace tbk::memory {

namespace {

constexpr std::size_t tool_result_characters = 400;
constexpr std::size_t edit_text_characters = 200;
constexpr std::size_t tool_input_characters = 200;

bool is_claude_edit_tool(std::string_view name)
{
    return name == "Edit" || name == "Write" || name == "Update" || name == "MultiEdit" || name == "NotebookEdit";
}

bool is_claude_lookup_tool(std::string_view name)
{
    return name == "Read" || name == "Glob" || name == "Grep";
}

/// The member `key` of `object` when it is a string.
const std::string* claude_string(const Json& object, std::string_view key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

/// `value` as one line of JSON with the keys of every object in byte order of their names.
std::string claude_sorted_json(const Json& value)
{
    try {
        const auto sorted = nlohmann::json::parse(to_compact_json(value));
        return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return to_compact_json(value);
    }
}

std::string claude_tool_use_text(const Json& element, const std::string& name)
{
    const auto input = element.find("input");
    if (input == element.end()) return name;
    if (name == "Bash") {
        const auto* command = input->is_object() ? claude_string(*input, "command") : nullptr;
        std::string text = "$ " + (command ? *command : std::string());
        const auto* description = input->is_object() ? claude_string(*input, "description") : nullptr;
        if (description && !description->empty()) text += "   # " + *description;
        return text;
    }
    if (is_claude_edit_tool(name)) {
        const std::string* file_path = input->is_object() ? claude_string(*input, "file_path") : nullptr;
        std::string edited;
        if (input->is_object() && input->contains("new_string")) {
            if (const auto* text = claude_string(*input, "new_string")) edited = *text;
        } else if (input->is_object()) {
            if (const auto* text = claude_string(*input, "content")) edited = *text;
        }
        const std::string text = name + " " + (file_path ? *file_path : std::string()) + "\n"
                                 + truncate_chars(edited, edit_text_characters);
        return std::string(trim_white_space(text));
    }
    // Lookups are never kept: the file they read says more than the call.
    if (is_claude_lookup_tool(name)) return {};
    return name + " " + truncate_chars(claude_sorted_json(*input), tool_input_characters);
}

std::string claude_tool_result_text(const Json& element)
{
    const auto content = element.find("content");
    if (content == element.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string joined;
    bool first = true;
    for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto* text = claude_string(item, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    return joined;
}

/// The parts of one transcript line, in order.
void claude_parts_of_line(const Json& line, std::int64_t offset, std::vector<TranscriptPart>& parts)
{
    const auto* type = claude_string(line, "type");
    const std::string record_type = type ? *type : std::string();
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return;
    const auto content = message->find("content");
    if (content == message->end()) return;

    const auto add_text = [&](std::string_view text) {
        const auto trimmed = trim_white_space(text);
        if (trimmed.empty()) return;
        parts.push_back({record_type, "text", std::string(trimmed), std::nullopt, offset, false});
    };
    if (content->is_string()) {
        add_text(content->get_ref<const std::string&>());
        return;
    }
    if (!content->is_array()) return;
    for (const auto& element : *content) {
        if (!element.is_object()) continue;
        const auto* element_type = claude_string(element, "type");
        if (!element_type) continue;
        if (*element_type == "text") {
            if (const auto* text = claude_string(element, "text")) add_text(*text);
        } else if (*element_type == "tool_result") {
            const auto full = claude_tool_result_text(element);
            const auto trimmed = trim_white_space(full);
            const auto flag = element.find("is_error");
            const bool is_error = (flag != element.end() && flag->is_boolean() && flag->get<bool>())
                                  || looks_like_error(trimmed);
            auto text = truncate_chars(trimmed, tool_result_characters);
            if (text.empty()) continue;
            parts.push_back({record_type, "tool_result", std::move(text), std::nullopt, offset, is_error});
        } else if (*element_type == "thinking") {
            parts.push_back({record_type, "thinking", {}, std::nullopt, offset, false});
        } else if (*element_type == "tool_use") {
            const auto* name_member = claude_string(element, "name");
            std::string name = name_member ? *name_member : std::string("tool");
            auto text = claude_tool_use_text(element, name);
            parts.push_back({record_type, "tool_use", std::move(text), std::move(name), offset, false});
        }
    }
}

std::size_t segment_content_bytes(const std::vector<TranscriptSegment>& segments)
{
    std::size_t total = 0;
    for (const auto& segment : segments) total += segment.content.size();
    return total;
}

} // namespace

std::optional<fs::path> home_dir()
{
    return platform::home_folder();
}

std::optional<fs::path> claude_project_dir(std::string_view project)
{
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return transcripts::claude_projects_dir(*home, project);
}

std::vector<std::pair<std::string, fs::path>> claude_transcripts_for_project(std::string_view project)
{
    const auto folder = claude_project_dir(project);
    if (!folder) return {};
    std::vector<std::pair<std::string, fs::path>> out;
    for (auto& transcript : transcripts::claude_transcripts(*folder))
        out.emplace_back(std::move(transcript.session_id), std::move(transcript.file));
    return out;
}

void for_each_transcript_line(std::string_view bytes,
                              const std::function<void(std::string_view line, std::int64_t offset)>& visit)
{
    std::size_t start = 0;
    std::string sanitised;
    while (start < bytes.size()) {
        const auto feed = bytes.find('\n', start);
        const auto end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        std::string_view line = bytes.substr(start, end - start);
        if (!is_valid_utf8(line)) {
            sanitised = sanitised_utf8(line);
            line = sanitised;
        }
        const auto trimmed = trim_white_space(line);
        if (!trimmed.empty()) visit(trimmed, static_cast<std::int64_t>(start));
        start = end;
    }
}

std::string path_text(const fs::path& file)
{
    return sanitised_utf8(file.native());
}

Result<SegmentedTranscript> parse_claude_transcript(const fs::path& file, std::size_t budget)
{
    const auto bytes = TRY(read_file_prefix(file, std::numeric_limits<std::size_t>::max(), SpecialFiles::Refuse));

    std::vector<TranscriptPart> parts;
    for_each_transcript_line(bytes, [&](std::string_view line, std::int64_t offset) {
        const auto parsed = parse_json(line);
        if (!parsed || !parsed->is_object()) return;
        claude_parts_of_line(*parsed, offset, parts);
    });

    std::size_t classified_total = 0;
    std::vector<TranscriptSegment> segments;
    for (const auto& part : parts) {
        auto segment = classify_part(part);
        if (!segment) continue;
        classified_total += segment->content.size();
        // Only a repeat of the segment just kept goes, whatever its kind.
        if (!segments.empty() && segments.back().content == segment->content) continue;
        segments.push_back(std::move(*segment));
    }

    SegmentedTranscript out;
    out.source = path_text(file);
    out.truncated = budget < classified_total;
    out.segments = keep_newest_within(std::move(segments), budget);
    return out;
}

SegmentedTranscript finish_segments(std::vector<TranscriptSegment> segments, std::string source, std::size_t budget)
{
    std::vector<TranscriptSegment> kept;
    kept.reserve(segments.size());
    for (auto& segment : segments) {
        if (segment.content.empty()) continue;
        if (!kept.empty() && kept.back().content == segment.content) continue;
        kept.push_back(std::move(segment));
    }
    SegmentedTranscript out;
    out.source = std::move(source);
    out.truncated = budget < segment_content_bytes(kept);
    out.segments = keep_newest_within(std::move(kept), budget);
    return out;
}

std::vector<TranscriptSegment> keep_newest_within(std::vector<TranscriptSegment> segments, std::size_t budget)
{
    if (segment_content_bytes(segments) <= budget) return segments;
    std::size_t total = 0;
    std::size_t first_kept = segments.size();
    while (first_kept > 0) {
        total += segments[first_kept - 1].content.size();
        if (total > budget) break;
        --first_kept;
    }
    segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(first_kept));
    return segments;
}

std::string truncate_chars(std::string_view text, std::size_t count)
{
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = sanitised_utf8(text);
        text = valid;
    }
    const auto trimmed = trim_white_space(text);
    const auto head = first_characters(trimmed, count);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "…";
}

bool looks_like_error(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> words = {"error",     "erreur",      "panicked", "exception",
                                                              "traceback", "exit code 1", "failed"};
    const auto lower = unicode::to_lower(text);
    for (const auto word : words)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::optional<TranscriptSegment> classify_part(const TranscriptPart& part)
{
    std::optional<SegmentKind> kind;
    if (part.part_type == "text") {
        if (part.record_type == "user") kind = SegmentKind::UserMsg;
    } else if (part.part_type == "tool_result") {
        kind = part.is_error ? SegmentKind::Error : SegmentKind::Command;
    } else if (part.part_type == "tool_use") {
        const std::string_view name = part.tool_name ? std::string_view(*part.tool_name) : std::string_view();
        if (is_claude_edit_tool(name)) kind = SegmentKind::FileEdit;
        else if (!is_claude_lookup_tool(name)) kind = SegmentKind::Command;
    }
    if (!kind) return std::nullopt;
    return TranscriptSegment{part.text, part.offset, part.offset, *kind};
}

} // namespace tbk::memory
