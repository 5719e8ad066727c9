#include "heartbeat/units.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "heartbeat/turns.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>

namespace tbk::spool {

namespace {

constexpr std::string_view default_ack_template = "ack/{unit}.ok";

std::string encode_utf8(char32_t character)
{
    std::string out;
    if (character < 0x80) {
        out.push_back(static_cast<char>(character));
    } else if (character < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (character >> 6)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    } else if (character < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (character >> 12)));
        out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (character >> 18)));
        out.push_back(static_cast<char>(0x80 | ((character >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    }
    return out;
}

bool matches_from(const std::u32string& pattern, std::size_t pattern_at, const std::u32string& name, std::size_t name_at)
{
    // Iterative wildcard match with one back-tracking point: the last "*" seen.
    std::optional<std::size_t> star;
    std::size_t star_name = 0;
    while (name_at < name.size()) {
        if (pattern_at < pattern.size() && pattern[pattern_at] == U'*') {
            star = pattern_at++;
            star_name = name_at;
        } else if (pattern_at < pattern.size() && (pattern[pattern_at] == U'?' || pattern[pattern_at] == name[name_at])) {
            ++pattern_at;
            ++name_at;
        } else if (star) {
            pattern_at = *star + 1;
            name_at = ++star_name;
        } else {
            return false;
        }
    }
    while (pattern_at < pattern.size() && pattern[pattern_at] == U'*') ++pattern_at;
    return pattern_at == pattern.size();
}

std::string stem_of(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool is_existing_file(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::filesystem::path output_folder(const Campaign& campaign)
{
    return resolve_in_project(campaign.project, campaign.output.dir);
}

std::vector<Unit> glob_units(const Campaign& campaign, const GlobSource& source)
{
    std::vector<Unit> units;
    const auto folder = resolve_in_project(campaign.project, source.root);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return units;
    const auto pattern = unicode::code_points(source.pattern);
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error) continue;
        auto name = sanitised_utf8(it->path().filename().native());
        if (!matches_from(pattern, 0, unicode::code_points(name), 0)) continue;
        units.push_back(Unit{stem_of(name), sanitised_utf8(it->path().native()), std::nullopt});
        if (units.size() == unit_limit) break;
    }
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.name < b.name; });
    return units;
}

std::optional<std::string> read_utf8(const std::filesystem::path& file)
{
    auto text = read_file_text(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::vector<Unit> file_units(const Campaign& campaign, const FileSource& source)
{
    std::vector<Unit> units;
    const auto text = read_utf8(resolve_in_project(campaign.project, source.path));
    if (!text) return units;
    for (auto& line : trimmed_lines(*text)) {
        units.push_back(Unit{std::move(line), std::nullopt, std::nullopt});
        if (units.size() == unit_limit) break;
    }
    return units;
}

std::vector<Unit> range_units(const RangeSource& source)
{
    std::vector<Unit> units;
    if (source.start > source.end) return units;
    for (std::uint64_t number = source.start;; ++number) {
        units.push_back(Unit{fmt::format("{:0{}}", number, source.pad), std::nullopt, std::nullopt});
        if (number == source.end || units.size() == unit_limit) break;
    }
    return units;
}

std::string_view without_leading_white_space(std::string_view line)
{
    const auto trimmed = trim_white_space(line);
    if (trimmed.empty()) return {};
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

std::vector<Unit> brief_units(const Campaign& campaign, const BriefSource& source)
{
    std::vector<Unit> units;
    const auto file = resolve_in_project(campaign.project, source.path);
    const auto text = read_utf8(file);
    if (!text) return units;
    const auto path_text = sanitised_utf8(file.native());

    bool in_units = false;
    std::optional<std::string> open_name;
    std::string buffer;
    const auto close = [&] {
        if (open_name && units.size() < unit_limit)
            units.push_back(Unit{std::move(*open_name), path_text, std::string(trim_white_space(buffer))});
        open_name.reset();
        buffer.clear();
    };

    std::string_view rest = *text;
    while (true) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const auto trimmed = without_leading_white_space(line);
        if (trimmed.starts_with("# ")) {
            close();
            const auto heading = unicode::to_lower(trim_white_space(trimmed.substr(2)));
            in_units = heading.starts_with("unit");
        } else if (in_units && trimmed.starts_with("## ")) {
            close();
            open_name = heading_slug(trim_white_space(trimmed.substr(3)));
        } else if (in_units && open_name) {
            buffer.append(line).push_back('\n');
        }
        if (end == std::string_view::npos || units.size() == unit_limit) break;
        rest.remove_prefix(end + 1);
    }
    close();
    return units;
}

bool folder_has_entry(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return false;
    std::filesystem::directory_iterator entries(path, error);
    return !error && entries != std::filesystem::directory_iterator();
}

Result<void> create_folder_tree(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return {};
}

} // namespace

bool glob_matches(std::string_view pattern, std::string_view name)
{
    return matches_from(unicode::code_points(pattern), 0, unicode::code_points(name), 0);
}

std::string heading_slug(std::string_view heading)
{
    std::string slug;
    bool pending_dash = false;
    for (const auto character : unicode::code_points(heading)) {
        if (unicode::is_letter_or_number(character)) {
            if (pending_dash && !slug.empty()) slug.push_back('-');
            pending_dash = false;
            slug += unicode::to_lower(encode_utf8(character));
        } else {
            pending_dash = true;
        }
    }
    return slug.empty() ? "unit" : slug;
}

std::vector<Unit> enumerate_units(const Campaign& campaign)
{
    return std::visit(
        [&](const auto& source) -> std::vector<Unit> {
            using Source = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<Source, GlobSource>) return glob_units(campaign, source);
            else if constexpr (std::is_same_v<Source, FileSource>) return file_units(campaign, source);
            else if constexpr (std::is_same_v<Source, RangeSource>) return range_units(source);
            else return brief_units(campaign, source);
        },
        campaign.source);
}

std::string render_unit_vars(std::string_view template_text, const Unit& unit)
{
    std::string text(template_text);
    replace_all(text, "{unit}", unit.name);
    replace_all(text, "{brief}", unit.brief ? trim_white_space(*unit.brief) : std::string_view());
    replace_all(text, "{unit_path}", unit.path ? *unit.path : unit.name);
    return text;
}

std::filesystem::path resolve_in_project(const std::filesystem::path& project, const std::filesystem::path& path)
{
    if (path.is_absolute()) return path;
    return project / path;
}

std::filesystem::path unit_output_path(const Campaign& campaign, const Unit& unit)
{
    return output_folder(campaign) / render_unit_vars(campaign.output.name_template, unit);
}

std::optional<std::filesystem::path> unit_ack_path(const Campaign& campaign, const Unit& unit)
{
    if (campaign.output.kind != "ack_or_file") return std::nullopt;
    const std::string_view ack = campaign.output.ack_template ? *campaign.output.ack_template : default_ack_template;
    return output_folder(campaign) / render_unit_vars(ack, unit);
}

Result<void> ensure_output_dirs(const Campaign& campaign, std::set<std::filesystem::path>* made)
{
    const auto create_folders = [made](const std::filesystem::path& folder) -> Result<void> {
        if (made && made->contains(folder)) return {};
        TRY_VOID(create_folder_tree(folder));
        if (made) made->insert(folder);
        return {};
    };
    const auto folder = output_folder(campaign);
    TRY_VOID(create_folders(folder));
    if (campaign.output.kind != "ack_or_file") return {};
    std::vector<std::string_view> templates{campaign.output.name_template};
    templates.push_back(campaign.output.ack_template ? std::string_view(*campaign.output.ack_template)
                                                     : default_ack_template);
    if (campaign.output.decisions_template) templates.push_back(*campaign.output.decisions_template);
    for (const auto template_text : templates) {
        const auto parent = std::filesystem::path(template_text).parent_path();
        if (!parent.empty()) TRY_VOID(create_folders(folder / parent));
    }
    return {};
}

bool unit_is_done(const Campaign& campaign, const Unit& unit)
{
    const auto output = unit_output_path(campaign, unit);
    if (campaign.output.kind == "ack_or_file") {
        if (is_existing_file(output)) return true;
        const auto ack = unit_ack_path(campaign, unit);
        return ack && is_existing_file(*ack);
    }
    if (campaign.output.kind == "dir") return folder_has_entry(output);
    return is_existing_file(output);
}

Unit find_unit(const Campaign& campaign, std::string_view name)
{
    auto units = enumerate_units(campaign);
    const auto found = std::find_if(units.begin(), units.end(), [&](const Unit& unit) { return unit.name == name; });
    if (found != units.end()) return std::move(*found);
    return Unit{std::string(name), std::nullopt, std::nullopt};
}

bool is_unit_done(const Campaign& campaign, std::string_view name)
{
    return unit_is_done(campaign, find_unit(campaign, name));
}

std::optional<Unit> next_pending_unit(const Campaign& campaign, const std::set<std::string>& claimed)
{
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (auto& unit : enumerate_units(campaign)) {
        if (claimed.contains(unit.name) || listed(campaign.failed_units, unit.name) ||
            listed(campaign.abandoned, unit.name))
            continue;
        if (unit_is_done(campaign, unit)) continue;
        return std::move(unit);
    }
    return std::nullopt;
}

Progress campaign_progress(const Campaign& campaign)
{
    const auto units = enumerate_units(campaign);
    if (units.empty()) return {};
    std::uint64_t done = 0;
    std::uint64_t abandoned_pending = 0;
    for (const auto& unit : units) {
        const bool is_done = unit_is_done(campaign, unit);
        if (is_done) ++done;
        else if (std::find(campaign.abandoned.begin(), campaign.abandoned.end(), unit.name) != campaign.abandoned.end())
            ++abandoned_pending;
    }
    const std::uint64_t count = units.size();
    return {count > abandoned_pending ? count - abandoned_pending : 0, done};
}

std::string uuid_v4_from(std::int64_t now_ms, std::uint64_t sequence_value)
{
    __extension__ typedef unsigned __int128 Wide;
    const Wide n = sequence_value;
    const Wide a = static_cast<std::uint64_t>(now_ms);
    const Wide value = (n * Wide{0x9E3779B97F4A7C15ULL}) ^ (a << 32) ^ ((n + 1) * a);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) out.push_back('-');
        out += fmt::format("{:02x}", bytes[index]);
    }
    return out;
}

std::string new_uuid_v4()
{
    const auto now = tbk::now_ms();
    return uuid_v4_from(now, heartbeat::next_sequence_value());
}

std::optional<std::string> campaign_id_for_session(Spool& spool, std::string_view session_id)
{
    return spool.workers.with([&](const std::vector<Worker>& workers) -> std::optional<std::string> {
        for (const auto& worker : workers)
            if (worker.id == session_id) return worker.campaign_id;
        return std::nullopt;
    });
}

std::optional<Campaign> find_campaign(Guarded<std::vector<Campaign>>& campaigns, std::string_view id)
{
    return campaigns.with([&](const std::vector<Campaign>& list) -> std::optional<Campaign> {
        for (const auto& campaign : list)
            if (campaign.id == id) return campaign;
        return std::nullopt;
    });
}

} // namespace tbk::spool
