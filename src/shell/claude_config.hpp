// The Claude user file (~/.claude.json) that Claude Code keeps, checked at every start before
// anything else: trailing junk after its first JSON value is cut when that makes it valid,
// a file beyond repair is put back from the copy of its last valid text
// (~/.claude.json.ide-bak), and a valid file refreshes that copy. Needs nothing of the rest of
// the program. Depends on core and platform.
#pragma once

#include <filesystem>

namespace tbk::claude_config {

/// Checks and repairs `home`/.claude.json as described above. Never fails: a file that cannot
/// be read or written ends the check quietly. Writes one line on standard error when it cut
/// junk or restored the copy. The copy keeps the file's permission bits (it holds account data).
/// Thread: any; start-up runs it on the main thread.
void repair_claude_json(const std::filesystem::path& home);

/// The same for the user's home folder (HOME); nothing at all when there is none.
void repair_claude_json();

} // namespace tbk::claude_config
