// Units and outputs of a campaign: the units enumerated afresh from its source on every use
// (never stored), the file paths of each unit's output, acknowledgement and decisions inside the
// project, whether a unit is done (its file exists now), which unit a worker takes next, the
// progress counts, the session UUIDs and two look-ups of the spool. Depends on core and
// heartbeat/spool, heartbeat/turns (for the id sequence).
#pragma once

#include "core/result.hpp"
#include "heartbeat/spool.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::spool {

/// Most units one enumeration yields; a source with more gives its first ones.
inline constexpr std::size_t unit_limit = 100'000;

/// One work unit of a campaign, in memory only.
struct Unit {
    std::string name;                 ///< Its identity in the campaign; fills {unit}.
    std::optional<std::string> path;  ///< The file it is about; fills {unit_path}.
    std::optional<std::string> brief; ///< Its instructions from a brief; fills {brief}.

    friend bool operator==(const Unit&, const Unit&) = default;
};

/// The units of the campaign's source, read from disk now. Unreadable files and folders give
/// fewer or no units; never fails.
std::vector<Unit> enumerate_units(const Campaign& campaign);

/// {unit} by the name, {brief} by the trimmed brief (empty when none), {unit_path} by the path
/// (the name when none), every occurrence of each.
std::string render_unit_vars(std::string_view template_text, const Unit& unit);

/// `path` unchanged when absolute, else joined to `project`.
std::filesystem::path resolve_in_project(const std::filesystem::path& project, const std::filesystem::path& path);

/// The output folder joined with the rendered name template.
std::filesystem::path unit_output_path(const Campaign& campaign, const Unit& unit);

/// For "ack_or_file" campaigns, the output folder joined with the rendered acknowledgement
/// template ("ack/{unit}.ok" when none); nothing for other kinds.
std::optional<std::filesystem::path> unit_ack_path(const Campaign& campaign, const Unit& unit);

/// Creates the output folder and, for "ack_or_file", the folder part of each template (as
/// written, before rendering). The first failure stops it; its text is the OS message. With
/// `made`, folders already in it are taken as made and the folders made are added to it, so
/// that turns fired together into one project do not make its folders again.
Result<void> ensure_output_dirs(const Campaign& campaign, std::set<std::filesystem::path>* made = nullptr);

/// Whether the unit's result exists now: the output file (or, for "ack_or_file", the
/// acknowledgement file) as a regular file; for "dir", a folder with at least one entry.
bool unit_is_done(const Campaign& campaign, const Unit& unit);

/// The first enumerated unit named `name`, or a bare unit of that name.
Unit find_unit(const Campaign& campaign, std::string_view name);

bool is_unit_done(const Campaign& campaign, std::string_view name);

/// The first enumerated unit that is not claimed, not done, not failed and not abandoned.
std::optional<Unit> next_pending_unit(const Campaign& campaign, const std::set<std::string>& claimed);

struct Progress {
    std::uint64_t total = 0; ///< Units less the abandoned ones that are not done.
    std::uint64_t done = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

Progress campaign_progress(const Campaign& campaign);

/// A text of the form of a version-4 UUID, derived from the clock and the id sequence: two calls
/// never give the same text within a run. Thread: any.
std::string new_uuid_v4();

/// The form of new_uuid_v4 for a given clock reading and sequence value. Pure.
std::string uuid_v4_from(std::int64_t now_ms, std::uint64_t sequence_value);

/// The campaign id of the worker whose id is `session_id`. Locks the workers list.
std::optional<std::string> campaign_id_for_session(Spool& spool, std::string_view session_id);

/// A copy of the first campaign with that id. Locks the campaigns list.
std::optional<Campaign> find_campaign(Guarded<std::vector<Campaign>>& campaigns, std::string_view id);

/// The slug of a brief heading: letters and numbers lower-cased, every other run one "-" (none
/// before the first letter or number, none at the end); "unit" when empty.
std::string heading_slug(std::string_view heading);

/// Whether `name` matches `pattern` whole: "*" any run, "?" one character, the rest itself.
bool glob_matches(std::string_view pattern, std::string_view name);

} // namespace tbk::spool
