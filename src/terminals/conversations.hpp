// The conversations the coding agents kept on disk for a project, so that the user can pick one
// to resume: Claude Code's transcripts (one folder per project, named by the project path's
// slug) and Codex's session files (one tree for all projects, each file naming its folder in its
// first record), newest first, each titled by the first thing the user typed. Only the agents'
// files are read, a bounded number of lines each; every problem with a file only removes its
// entry or gives the default title. Depends on core, platform and terminals/saved_tabs.
#pragma once

#include "core/target.hpp"
#include "terminals/saved_tabs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::session {

/// Titles are cut to this many characters.
inline constexpr std::size_t title_characters = 80;

/// The title of a Claude transcript: the first line of the first user message that is not
/// blank within its first 80 lines, cut to `title_characters`; "Conversation Claude" when there
/// is none or the file cannot be opened.
std::string read_conversation_title(const std::filesystem::path& file);

/// The Claude conversations in `folder` (not its sub-folders): every "*.jsonl" entry, newest first.
std::vector<SessionInfo> list_claude_conversations(const std::filesystem::path& folder);

/// The Codex conversations under `folder` (five levels deep at most) whose first record is the
/// session's description and names the project folder `cwd`, in the order the walk meets them.
std::vector<SessionInfo> list_codex_conversations(const std::filesystem::path& folder, std::string_view cwd);

/// The form in which a Codex session's folder and a project path are compared: "\" turned into
/// "/", trailing "/" removed, lower-cased in every script. Pure.
std::string comparable_folder(std::string_view path);

/// Sorts by `modified`, newest first, entries without one last; equal times keep their order.
void sort_newest_first(std::vector<SessionInfo>& conversations);

/// The user's home folder for `target`: HOME on this machine; for a WSL target the distribution
/// user's home, reached from this side. Nothing when it cannot be found.
std::optional<std::filesystem::path> agent_home(const Target& target);

/// <home>/.claude/projects/<slug of cwd>, or nothing without a home.
std::optional<std::filesystem::path> claude_projects_dir(const Target& target, std::string_view cwd);

/// <home>/.codex/sessions, or nothing without a home.
std::optional<std::filesystem::path> codex_sessions_dir(const Target& target);

/// The Claude and then the Codex conversations of the project `cwd`, sorted newest first.
std::vector<SessionInfo> list_past_conversations(const Target& target, std::string_view cwd);

/// Whether the text is a UUID: 8, 4, 4, 4 and 12 hexadecimal digits joined by "-". Pure.
bool is_uuid(std::string_view text);

/// Whether Claude still has the transcript `uuid` of the project `cwd`. True when the folder
/// cannot be resolved, and for an id that is not a UUID (which never names a file), so that the
/// caller's resume goes ahead as it would without the check.
bool claude_session_exists(const Target& target, std::string_view cwd, std::string_view uuid);

} // namespace tbk::session
