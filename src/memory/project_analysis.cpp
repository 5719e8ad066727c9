#include "memory/project_analysis.hpp"

#include "core/digest.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "core/workspace.hpp"
#include "extensions/agent_catalog.hpp"
#include "memory/project_facts.hpp"
#include "memory/project_ingest.hpp"
#include "memory/project_store.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <utility>

namespace tbk::project_memory {

namespace {

/// The part of each file the analysis reads.
constexpr std::size_t analysis_bytes_limit = 32768;
constexpr std::size_t headings_per_file = 8;
constexpr std::size_t root_folders_listed = 20;
constexpr std::size_t content_characters_limit = 600;
constexpr std::size_t excerpt_characters_limit = 1000;

struct LanguageRow {
    std::string_view extension;
    std::string_view name;
};
constexpr std::array<LanguageRow, 6> language_table = {{{"php", "PHP"},
                                                         {"ts", "TypeScript"},
                                                         {"tsx", "TypeScript/TSX"},
                                                         {"js", "JavaScript"},
                                                         {"rs", "Rust"},
                                                         {"vue", "Vue"}}};

/// The extension of a file name as the language count sees it: after the last dot, none when
/// the only dot is the first character.
std::optional<std::string> counted_extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return unicode::to_lower_ascii(name.substr(dot + 1));
}

bool is_documentation_name(std::string_view lower)
{
    return lower.starts_with("readme") || lower == "agents.md" || lower == "claude.md" || lower == "gemini.md";
}

void push_headings(std::vector<FactCandidate>& candidates, std::set<std::string>& seen, std::string_view text,
                   std::string_view source)
{
    std::size_t found = 0;
    std::size_t start = 0;
    while (start <= text.size() && found < headings_per_file) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.starts_with('#')) {
            ++found;
            const auto heading = trim_white_space(line.substr(line.find_first_not_of('#') == std::string_view::npos
                                                                  ? line.size()
                                                                  : line.find_first_not_of('#')));
            push_candidate(candidates, seen, "reference", fmt::format("Documentation du projet : {}", heading), source,
                           heading);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

void push_cargo_name(std::vector<FactCandidate>& candidates, std::set<std::string>& seen, std::string_view text,
                     std::string_view source)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto line = trim_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (line.starts_with("name =")) {
            auto value = trim_white_space(line.substr(6));
            while (value.starts_with('"')) value.remove_prefix(1);
            while (value.ends_with('"')) value.remove_suffix(1);
            push_candidate(candidates, seen, "project", fmt::format("Nom déclaré du package Rust : {}", value), source,
                           fmt::format("name = {}", value));
            return;
        }
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

void push_package_members(std::vector<FactCandidate>& candidates, std::set<std::string>& seen, std::string_view text,
                          std::string_view source)
{
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return;
    if (const auto name = parsed->find("name"); name != parsed->end() && name->is_string()) {
        const auto value = name->get<std::string>();
        push_candidate(candidates, seen, "project", fmt::format("Nom déclaré du projet : {}", value), source,
                       fmt::format("name: {}", value));
    }
    if (const auto description = parsed->find("description"); description != parsed->end() && description->is_string()) {
        const auto value = description->get<std::string>();
        push_candidate(candidates, seen, "project", fmt::format("Description déclarée : {}", value), source,
                       fmt::format("description: {}", value));
    }
}

/// The root's folders as the root-folder finding lists them: links followed, neither skipped
/// nor hidden, sorted by their bytes.
std::vector<std::string> root_folder_names(const std::filesystem::path& root)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator listing(root, error);
    if (error) return names;
    for (auto entry = std::filesystem::begin(listing); entry != std::filesystem::end(listing); entry.increment(error)) {
        if (error) break;
        std::error_code status_error;
        if (!entry->is_directory(status_error) || status_error) continue;
        auto name = sanitised_utf8(entry->path().filename().string());
        if (is_skipped_dir(name) || name.starts_with('.')) continue;
        names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    return names;
}

/// Writes one finding: its fact unless the digest is known, its evidence unless the fact
/// already has one from the same source.
Result<void> write_candidate(sqlite3* db, std::string_view canonical, const FactCandidate& candidate,
                             ProjectAnalyzeReport& report)
{
    const auto digest =
        sha256_hex(fmt::format("bootstrap:{}:{}:{}", canonical, candidate.source_ref, candidate.content));
    const auto now = now_ms();
    auto insert = TRY(sqlite::prepare_cached(
        db, "INSERT OR IGNORE INTO facts(kind, content, status, source_ref, source_digest, created_at, updated_at) "
            "VALUES (?1, ?2, 'pending', ?3, ?4, ?5, ?5)"));
    insert->bind(1, std::string_view(candidate.kind))
        .bind(2, std::string_view(candidate.content))
        .bind(3, std::string_view(candidate.source_ref))
        .bind(4, std::string_view(digest))
        .bind(5, now);
    TRY_VOID(insert->run());
    if (sqlite::changes(db) == 1) ++report.candidatesCreated;
    else ++report.alreadyKnown;

    auto select = TRY(sqlite::prepare_cached(db, "SELECT id FROM facts WHERE source_digest=?1"));
    const auto fact_id = TRY(query_scalar(*select, {digest}));

    auto evidence = TRY(sqlite::prepare_cached(
        db, "INSERT INTO fact_evidence(fact_id, source_type, source_ref, excerpt, created_at) "
            "SELECT ?1, 'bootstrap', ?2, ?3, ?4 "
            "WHERE NOT EXISTS (SELECT 1 FROM fact_evidence WHERE fact_id=?1 AND source_ref=?2)"));
    evidence->bind(1, fact_id)
        .bind(2, std::string_view(candidate.source_ref))
        .bind(3, std::string_view(candidate.excerpt))
        .bind(4, now);
    TRY_VOID(evidence->run());
    if (sqlite::changes(db) == 1) ++report.evidenceCreated;
    return {};
}

} // namespace

Json encode(const ProjectAnalyzeReport& report)
{
    Json json = Json::object();
    json["filesScanned"] = report.filesScanned;
    json["candidatesCreated"] = report.candidatesCreated;
    json["alreadyKnown"] = report.alreadyKnown;
    json["evidenceCreated"] = report.evidenceCreated;
    return json;
}

void push_candidate(std::vector<FactCandidate>& candidates, std::set<std::string>& seen, std::string_view kind,
                    std::string_view content, std::string_view source, std::string_view excerpt)
{
    const auto trimmed = trim_white_space(content);
    if (trimmed.empty()) return;
    if (first_characters(trimmed, content_characters_limit).size() < trimmed.size()) return;
    if (!seen.insert(fmt::format("{}:{}", kind, trimmed)).second) return;
    candidates.push_back({std::string(kind), std::string(trimmed), std::string(source),
                          std::string(first_characters(excerpt, excerpt_characters_limit))});
}

Result<ProjectAnalyzeReport> analyze_project(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                             const ProjectRef& project)
{
    auto opened = TRY(open_store_for_project(data_root, registry, project));
    const auto root_text = workspace::host_path(project.target, project.path);
    const auto root = walkable_folder(project.target, project.path);

    std::vector<std::filesystem::path> files;
    if (root) collect_files(*root, files);

    std::vector<FactCandidate> candidates;
    std::set<std::string> seen;
    std::map<std::string, std::uint64_t> extension_counts;
    for (const auto& file : files) {
        const auto name_bytes = file.filename().string();
        if (const auto extension = counted_extension(name_bytes)) ++extension_counts[*extension];
        const std::string name = is_valid_utf8(name_bytes) ? name_bytes : std::string();
        const auto lower = unicode::to_lower_ascii(name);
        const auto source = sanitised_utf8(file.string());
        auto bytes = read_file_prefix(file, analysis_bytes_limit, SpecialFiles::Refuse);
        if (!bytes) continue;
        const auto text = sanitised_utf8(*bytes);
        if (is_documentation_name(lower)) push_headings(candidates, seen, text, source);
        else if (lower == "cargo.toml") push_cargo_name(candidates, seen, text, source);
        else if (lower == "package.json" || lower == "composer.json") push_package_members(candidates, seen, text, source);
        else if (lower == "docker-compose.yml" || lower == "docker-compose.yaml")
            push_candidate(candidates, seen, "project", fmt::format("Point d'entrée ou infrastructure détecté : {}", name),
                           source, name);
    }

    const auto structure_source = sanitised_utf8((std::filesystem::path(root_text) / "<analyse de la structure>").string());
    for (const auto& row : language_table) {
        const auto count = extension_counts.find(std::string(row.extension));
        if (count == extension_counts.end()) continue;
        push_candidate(candidates, seen, "project",
                       fmt::format("Langage détecté : {} ({} fichiers analysés)", row.name, count->second),
                       structure_source, fmt::format("extension .{}: {}", row.extension, count->second));
    }
    if (root) {
        auto folders = root_folder_names(*root);
        if (!folders.empty()) {
            if (folders.size() > root_folders_listed) folders.resize(root_folders_listed);
            std::string listed;
            for (const auto& folder : folders) listed += (listed.empty() ? "" : ", ") + folder;
            push_candidate(candidates, seen, "project", fmt::format("Dossiers racine détectés : {}", listed),
                           structure_source, "structure des dossiers racine");
        }
    }

    ProjectAnalyzeReport report;
    report.filesScanned = files.size();
    for (const auto& candidate : candidates) TRY_VOID(write_candidate(opened.db.get(), opened.project.canonicalKey, candidate, report));
    return report;
}

} // namespace tbk::project_memory
