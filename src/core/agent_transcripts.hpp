// Where the coding agents keep their transcripts on disk, and which of them belong to a project:
// Claude Code's folder of JSONL files per project (named by the project path's slug) and Codex's
// one tree of session files, each naming its project folder in its first record. The list of
// past conversations, the knowledge-base ingest and usage collection all find transcripts here.
// Only reads; whatever cannot be read is skipped. Depends on core (files, folder_listing, json,
// text, unicode).
#pragma once

#include "core/json.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tbk::transcripts {

/// The Codex sessions folder and five levels below it.
inline constexpr int codex_walk_depth = 6;

/// The form in which a transcript's recorded folder and a project path are compared: "\" turned
/// into "/", trailing "/" removed, lower-cased in every script. Nothing else is normalised (no
/// drive letters, no "." or "..", no links). Pure.
std::string comparable_folder(std::string_view path);

/// Whether two path texts name the same project folder by comparable_folder. Pure.
bool same_folder(std::string_view left, std::string_view right);

/// <home>/.claude/projects/<slug of cwd>; `cwd` is used exactly as given.
std::filesystem::path claude_projects_dir(const std::filesystem::path& home, std::string_view cwd);

/// <home>/.codex/sessions.
std::filesystem::path codex_sessions_dir(const std::filesystem::path& home);

/// <home>/.gemini, the folder of the Antigravity command-line tool's files. (Its own platform
/// finds it through the Windows profile variables; here the home folder stands in for them.)
std::filesystem::path gemini_dir(const std::filesystem::path& home);

/// The file's name without its extension, when it is valid UTF-8.
std::optional<std::string> utf8_stem(const std::filesystem::path& file);

/// One Claude transcript file.
struct ClaudeTranscript {
    std::filesystem::path file;
    std::string session_id; ///< The file name without ".jsonl".
    std::filesystem::file_time_type written;
};

/// The Claude transcripts in `folder` (not its sub-folders): entries whose extension is exactly
/// "jsonl" and whose name is UTF-8, newest first; equal times keep the listing's order. A folder
/// that cannot be listed gives none; an entry whose time cannot be read is left out.
std::vector<ClaudeTranscript> claude_transcripts(const std::filesystem::path& folder);

/// Reads a file line by line: a line feed ends a line and a carriage return right before it is
/// dropped; the last line needs no line feed. Reads through a small buffer, so that only the
/// lines asked for are read from a large file.
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& file);
    bool is_open() const { return m_stream.is_open(); }

    /// The next line, or nothing at the end of the file or on a read error.
    std::optional<std::string> next();

private:
    char m_buffer[8192];
    std::ifstream m_stream;
};

/// The first record of a Codex session file: its first line that is not blank, when that line
/// is a JSON object whose "type" is "session_meta". Only that line is read.
std::optional<Json> codex_session_meta(const std::filesystem::path& file);

/// One Codex session file that belongs to a project.
struct CodexSession {
    std::filesystem::path file;
    std::string id; ///< The first record's payload "id", else the file name without extension.
};

/// The Codex session files under `folder` (codex_walk_depth) whose first record names the
/// project `cwd` (by same_folder) in its payload's "cwd", in the order the walk meets them.
std::vector<CodexSession> codex_sessions(const std::filesystem::path& folder, std::string_view cwd);

/// Sorts `items` by the last-write time of `path_of(item)` (links followed), newest first; an
/// item whose time cannot be read goes after all others; equal times keep their order.
template <class Item, class PathOf>
void sort_newest_first(std::vector<Item>& items, PathOf path_of)
{
    struct Keyed {
        std::optional<std::filesystem::file_time_type> written;
        Item item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
        std::error_code error;
        const auto written = std::filesystem::last_write_time(path_of(item), error);
        keyed.push_back({error ? std::nullopt : std::optional(written), std::move(item)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& left, const Keyed& right) {
        if (!right.written) return left.written.has_value();
        return left.written && *left.written > *right.written;
    });
    items.clear();
    for (auto& entry : keyed) items.push_back(std::move(entry.item));
}

} // namespace tbk::transcripts
