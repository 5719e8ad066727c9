#include "memory/distill.hpp"

#include "core/digest.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "extensions/agent_catalog.hpp"
#include "memory/kb.hpp"
#include "memory/project_ingest.hpp"
#include "memory/project_store.hpp"
#include "memory/transcripts.hpp"

#include <fmt/format.h>
#include <limits>
#include <utility>

namespace tbk::memory::distill {

namespace {

/// The newest part of a transcript that goes into one run's input.
constexpr std::size_t transcript_budget = 262144;

std::string input_text(const SegmentedTranscript& transcript)
{
    std::string text = "# Extraits pré-filtrés d'une session de travail\n\n";
    for (const auto& segment : transcript.segments)
        text += fmt::format("## [{}]\n{}\n\n", segment_kind_name(segment.kind), trim_white_space(segment.content));
    return text;
}

std::string prompt_text(std::string_view input, std::string_view output)
{
    return fmt::format(
        "Tu es un distillateur de mémoire. Lis INTÉGRALEMENT le fichier {0} : ce sont des extraits d'une session de "
        "travail (messages de l'utilisateur, éditions de fichiers, commandes et leurs sorties, erreurs).\n\n"
        "Ta mission UNIQUE : écrire dans le fichier {1} (UTF-8) une liste Markdown des FAITS DURABLES à retenir pour les "
        "prochaines sessions — décisions d'architecture, correctifs (erreur précise -> solution), préférences de "
        "l'utilisateur, conventions, pièges rencontrés. Ignore le bavardage, les détails jetables et tout ce qui n'a pas "
        "de valeur à long terme.\n\n"
        "Format STRICT, une ligne par fait :\n- [kind] le fait, concis et factuel\n"
        "où kind est exactement l'un de : user, feedback, project, reference.\n"
        "(user = qui est l'utilisateur ; feedback = comment travailler/consignes ; project = décisions/architecture du "
        "projet ; reference = ressources/URLs.)\n\n"
        "N'écris RIEN d'autre que ce fichier, ne pose aucune question, ne demande aucune confirmation. L'écriture du "
        "fichier {1} termine ta mission.",
        input, output);
}

/// The lines of `text`: split at LF, a CR just before it dropped.
std::vector<std::string_view> facts_file_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

/// "[kind] fact" at the start of `rest`: the kind and the fact, both trimmed; nothing without
/// the brackets.
std::optional<std::pair<std::string, std::string>> bracketed_fact(std::string_view rest)
{
    if (!rest.starts_with('[')) return std::nullopt;
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trim_white_space(rest.substr(1, close - 1))),
                     std::string(trim_white_space(rest.substr(close + 1)))};
}

} // namespace

Json encode(const DistillStarted& started)
{
    Json json = Json::object();
    json["distillSessionId"] = started.distillSessionId;
    json["outputPath"] = started.outputPath;
    json["inputSegments"] = started.inputSegments;
    return json;
}

bool is_plain_session_id(std::string_view id)
{
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<DistillStarted> start_session(std::string_view session_id, std::string_view project, std::string_view provider,
                                     const StartAgent& start_agent)
{
    // The id becomes part of file names in two folders: only a plain name may reach them.
    if (!is_plain_session_id(session_id)) return fail(fmt::format("identifiant de session invalide : {}", session_id));
    const auto folder = claude_project_dir(project);
    if (!folder) return fail("store Claude introuvable");
    const auto transcript_file = *folder / fmt::format("{}.jsonl", session_id);
    std::error_code error;
    (void)std::filesystem::status(transcript_file, error);
    if (error || !std::filesystem::exists(transcript_file, error))
        return fail(fmt::format("transcript introuvable : {}", sanitised_utf8(transcript_file.string())));
    const auto transcript = TRY(parse_claude_transcript(transcript_file, transcript_budget));
    if (transcript.segments.empty()) return fail("rien à distiller (session vide après pré-filtre)");

    const auto run_folder = std::filesystem::path(project) / run_folder_name;
    TRY_VOID(create_folder(run_folder));
    const auto now = now_ms();
    const auto input_file = run_folder / fmt::format("{}.input.md", session_id);
    TRY_VOID(write_file_atomically(input_file, input_text(transcript)));
    const auto output_file = run_folder / fmt::format("{}{}", session_id, facts_file_suffix);
    std::filesystem::remove(output_file, error); // A file that stays would look ready at once; best effort.
    const auto distill_id = fmt::format("{}{}-{}", session_prefix, session_id, now);
    const auto prompt_file = run_folder / fmt::format("{}.prompt.md", distill_id);
    const auto output_text = sanitised_utf8(output_file.string());
    TRY_VOID(write_file_atomically(prompt_file, prompt_text(sanitised_utf8(input_file.string()), output_text)));
    TRY_VOID(start_agent(AgentStart{distill_id, std::string(project), std::string(provider), sanitised_utf8(prompt_file.string())}));
    return DistillStarted{distill_id, output_text, transcript.segments.size()};
}

bool is_facts_file_path(const std::filesystem::path& output)
{
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(output, error);
    if (error) return false;
    const auto name = resolved.filename().string();
    return name.size() > facts_file_suffix.size() && name.ends_with(facts_file_suffix)
        && resolved.parent_path().filename() == run_folder_name;
}

bool lies_in_run_folder(const std::filesystem::path& output, const std::filesystem::path& project_folder)
{
    std::error_code error;
    const auto folder = std::filesystem::weakly_canonical(project_folder / run_folder_name, error);
    if (error) return false;
    const auto resolved = std::filesystem::weakly_canonical(output, error);
    if (error || !output.is_absolute()) return false;
    const auto relative = resolved.lexically_relative(folder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

std::string refused_output_text(std::string_view output)
{
    return fmt::format("chemin de sortie refusé (hors du dossier .lorecask du projet) : {}", output);
}

bool output_ready(const std::filesystem::path& output)
{
    std::error_code error;
    const auto status = std::filesystem::status(output, error);
    if (error || status.type() == std::filesystem::file_type::directory || !std::filesystem::exists(status)) return false;
    const auto size = std::filesystem::file_size(output, error);
    return !error && size > 0;
}

std::vector<std::pair<std::string, std::string>> memory_lines(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> facts;
    for (auto line : facts_file_lines(text)) {
        line = trim_white_space(line);
        if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) line.remove_prefix(2);
        auto fact = bracketed_fact(trim_white_space(line));
        if (!fact || fact->second.empty()) continue;
        facts.push_back(std::move(*fact));
    }
    return facts;
}

std::vector<std::pair<std::string, std::string>> project_lines(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> facts;
    for (auto line : facts_file_lines(text)) {
        line = trim_white_space(line);
        if (!line.starts_with("- [") && !line.starts_with("* [")) continue;
        auto fact = bracketed_fact(line.substr(2));
        if (!fact || fact->first.empty() || fact->second.empty()) continue;
        facts.push_back(std::move(*fact));
    }
    return facts;
}

Result<std::string> read_facts_file(const std::filesystem::path& output)
{
    auto text = TRY(read_file_prefix(output, std::numeric_limits<std::size_t>::max(), SpecialFiles::Refuse));
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<std::uint64_t> collect(MemoryDb& memory_db, const std::filesystem::path& output, std::string_view project,
                              std::string_view source)
{
    const auto text = TRY(read_facts_file(output));
    auto store = TRY(lock_store(memory_db));
    sqlite3* db = store.db();
    if (!db) return fail("memory.db n'est pas ouverte");
    auto remove = TRY(sqlite::Statement::prepare(
        db, "DELETE FROM memories WHERE status='pending' AND json_extract(metadata,'$.source')=?1"));
    remove.bind(1, source);
    TRY_VOID(remove.run());
    std::uint64_t inserted = 0;
    for (const auto& [kind, fact] : memory_lines(text)) {
        RememberInput input;
        input.project = std::string(project);
        input.kind = store::kind_from_str(kind);
        input.content = fact;
        input.metadata = Json{{"source", source}};
        TRY(store::insert_with_status(db, input, "pending"));
        ++inserted;
    }
    return inserted;
}

} // namespace tbk::memory::distill

namespace tbk::project_memory {

Result<void> decode(const Json& value, ProjectDistillCollectInput& out)
{
    constexpr std::string_view record = "ProjectDistillCollectInput";
    // The array form carries all four values or is refused.
    if (value.is_array() && value.size() != 4)
        return fail(fmt::format("invalid length {}, expected struct {} with 4 elements", value.size(), record));
    auto reader = TRY(FieldReader::of(value, record, Positional::Allowed));
    TRY_VOID(reader.required("project", out.project));
    TRY_VOID(reader.required("outputPath", out.outputPath));
    TRY_VOID(reader.field("sessionId", out.sessionId));
    TRY_VOID(reader.field("provider", out.provider));
    return reader.finish();
}

Result<std::uint64_t> collect_distill(const std::filesystem::path& data_root, Guarded<sqlite::Database>& registry,
                                      const ProjectDistillCollectInput& input)
{
    const std::filesystem::path output(input.outputPath);
    const auto project_folder = walkable_folder(input.project.target, input.project.path);
    if (!project_folder || !memory::distill::lies_in_run_folder(output, *project_folder))
        return fail(memory::distill::refused_output_text(input.outputPath));
    const auto text = TRY(memory::distill::read_facts_file(output));
    const auto facts = memory::distill::project_lines(text);
    auto opened = TRY(open_store_for_project(data_root, registry, input.project));
    sqlite3* db = opened.db.get();
    auto insert = TRY(sqlite::Statement::prepare(
        db, "INSERT OR IGNORE INTO facts(kind, content, status, source_agent, source_session_id, source_ref, "
            "source_digest, created_at, updated_at) VALUES (?1, ?2, 'pending', ?3, ?4, ?5, ?6, ?7, ?7)"));
    std::uint64_t inserted = 0;
    for (const auto& [kind, fact] : facts) {
        const auto digest = sha256_hex(fmt::format("{}:{}:{}", input.outputPath, kind, fact));
        insert.reset();
        insert.bind(1, std::string_view(kind)).bind(2, std::string_view(fact));
        if (input.provider) insert.bind(3, std::string_view(*input.provider));
        else insert.bind_null(3);
        if (input.sessionId) insert.bind(4, std::string_view(*input.sessionId));
        else insert.bind_null(4);
        insert.bind(5, std::string_view(input.outputPath)).bind(6, std::string_view(digest)).bind(7, now_ms());
        TRY_VOID(insert.run());
        if (sqlite::changes(db) == 1) ++inserted;
    }
    return inserted;
}

} // namespace tbk::project_memory
