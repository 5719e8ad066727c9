#include "heartbeat/turns.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <array>
#include <atomic>
#include <system_error>

namespace tbk::heartbeat {

namespace {

std::atomic<std::uint64_t> sequence{1};

// The texts of every language, in the order English, French, Spanish.
using Texts = std::array<std::string_view, 3>;

constexpr Texts checklists{
    "Checklist to evaluate:\n{scratch}\n\nRules:\n"
    "- If NOTHING needs action: create the empty file {ack} and stop. Do not write a report.\n"
    "- Otherwise: do the work, then write your report to {report}.\n"
    "- Ask NO questions. If something is ambiguous, pick the least destructive option, record the assumption in "
    "{decisions}, and continue.\n",
    "Checklist à évaluer :\n{scratch}\n\nRègles :\n"
    "- Si RIEN ne nécessite d'action : crée le fichier vide {ack} et arrête-toi. N'écris pas de rapport.\n"
    "- Sinon : fais le travail, puis écris ton compte rendu dans {report}.\n"
    "- Ne pose AUCUNE question. En cas d'ambiguïté, choisis l'option la moins destructrice, consigne l'hypothèse "
    "dans {decisions}, et continue.\n",
    "Lista de control a evaluar:\n{scratch}\n\nReglas:\n"
    "- Si NADA requiere acción: crea el archivo vacío {ack} y detente. No escribas informe.\n"
    "- Si no: haz el trabajo y escribe tu informe en {report}.\n"
    "- No hagas NINGUNA pregunta. Ante una ambigüedad, elige la opción menos destructiva, anota la hipótesis en "
    "{decisions} y continúa.\n",
};

constexpr Texts delegation_lines{
    "- Delegate this work to the {agent} sub-agent.\n",
    "- Confie ce travail au sous-agent {agent}.\n",
    "- Encarga este trabajo al subagente {agent}.\n",
};

// The same words in every language, and no line feed after them.
constexpr std::string_view skill_sentence = "\n\nUse the installed project skill {skill} for this work.";

constexpr Texts recall_lines{
    "- Before acting, query the project memory for what previous turns already found or decided. Do not redo work "
    "already done.\n",
    "- Avant d'agir, interroge la mémoire du projet pour retrouver ce que les tours précédents ont déjà constaté ou "
    "décidé. Ne refais pas un travail déjà fait.\n",
    "- Antes de actuar, consulta la memoria del proyecto para recuperar lo que los turnos anteriores ya constataron "
    "o decidieron. No repitas un trabajo ya hecho.\n",
};

constexpr Texts note_lines{
    "- Record this turn in the Obsidian vault, using the vault tools: APPEND a dated entry to the note \u201c{note}"
    "\u201d. Do not create a new note, do not replace its content. If the note does not exist, create it with that "
    "title.\n",
    "- Consigne ce tour dans le vault Obsidian, via les outils du vault : AJOUTE une entrée datée à la note « {note} "
    "». Ne crée pas de nouvelle note, ne remplace pas son contenu. Si la note n'existe pas, crée-la avec ce seul "
    "titre.\n",
    "- Registra este turno en el vault de Obsidian, con las herramientas del vault: AÑADE una entrada fechada a la "
    "nota «{note}». No crees una nota nueva ni reemplaces su contenido. Si no existe, créala con ese título.\n",
};

constexpr Texts git_guard_lines{
    "- NEVER run git push. Stay on the current branch: do not create or switch branches.\n",
    "- Ne fais JAMAIS git push. Reste sur la branche courante : ne crée pas de branche, n'en change pas.\n",
    "- NUNCA hagas git push. Quédate en la rama actual: no crees ninguna rama ni cambies de rama.\n",
};

std::string_view pick(const Texts& texts, std::string_view locale)
{
    return texts[static_cast<std::size_t>(prompt_language(locale))];
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool has_content(const std::optional<std::string>& value)
{
    return value && !trim_white_space(*value).empty();
}

std::string_view trim_dots(std::string_view text)
{
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

std::string skill_for_provider(const std::string& provider, const std::string& skill)
{
    if (provider == "claude") return "/" + skill;
    if (provider == "codex") return "$" + skill;
    return skill;
}

} // namespace

std::uint64_t next_sequence_value()
{
    return sequence.fetch_add(1);
}

PromptLanguage prompt_language(std::string_view locale)
{
    if (locale == "fr") return PromptLanguage::French;
    if (locale == "es") return PromptLanguage::Spanish;
    return PromptLanguage::English;
}

std::string_view checklist_template(std::string_view locale)
{
    return pick(checklists, locale);
}

bool is_builtin_template(std::string_view text)
{
    const auto trimmed = trim_white_space(text);
    if (trimmed.empty()) return false;
    for (const auto locale : {"fr", "en", "es"})
        if (trimmed == trim_white_space(checklist_template(locale))) return true;
    return false;
}

std::string vault_safe_name(std::string_view text)
{
    constexpr std::string_view unsafe = "\\/:*?\"<>|#^[]";
    std::string out(text);
    for (auto& character : out)
        if (unsafe.find(character) != std::string_view::npos) character = '-';
    return out;
}

std::string note_title(const Schedule& schedule)
{
    const auto safe = vault_safe_name(schedule.label);
    const auto name = trim_white_space(trim_dots(trim_white_space(safe)));
    return "TBK " + std::string(name.empty() ? std::string_view(schedule.id) : name);
}

bool is_git_repo(const std::filesystem::path& project)
{
    std::error_code error;
    return std::filesystem::exists(project / ".git", error) && !error;
}

std::string assemble_turn_prompt(const Schedule& schedule, std::int64_t turn_ms, std::string_view locale,
                                 bool git_repo)
{
    const bool builtin_base =
        trim_white_space(schedule.prompt_template).empty() || is_builtin_template(schedule.prompt_template);
    std::string text = builtin_base ? std::string(checklist_template(locale)) : schedule.prompt_template;

    if (has_content(schedule.agent) && !contains(text, "{agent}")) text += pick(delegation_lines, locale);
    if (has_content(schedule.skill) && !contains(text, "{skill}")) text += skill_sentence;
    if (schedule.recall_memory) text += pick(recall_lines, locale);
    if (schedule.obsidian_note && !contains(text, "{note}")) text += pick(note_lines, locale);

    const bool guard = schedule.git_guard.value_or(git_repo);
    if (guard && !contains(unicode::to_lower(text), "git push")) text += pick(git_guard_lines, locale);

    replace_all(text, "{scratch}", trim_white_space(schedule.scratch));
    replace_all(text, "{note}", note_title(schedule));
    replace_all(text, "{unit}", std::to_string(turn_ms));
    return text;
}

spool::Campaign build_turn_campaign(const Schedule& schedule, std::int64_t turn_ms, std::string_view locale,
                                    const IdInUse& id_in_use)
{
    // The probe is made only when its answer is needed.
    const bool git_repo = !schedule.git_guard.has_value() && is_git_repo(schedule.project);

    spool::Campaign campaign;
    do {
        campaign.id = "hbc" + std::to_string(next_sequence_value());
    } while (id_in_use && id_in_use(campaign.id));
    campaign.label = schedule.label;
    campaign.project = schedule.project;
    campaign.target = schedule.target;
    campaign.provider = schedule.provider;
    campaign.agent = schedule.agent;
    if (schedule.skill) campaign.skill = skill_for_provider(schedule.provider, *schedule.skill);
    campaign.prompt_template = assemble_turn_prompt(schedule, turn_ms, locale, git_repo);
    // A turn time before 1970 cannot come from the clock; it is kept at 0 rather than wrapped.
    const auto unit = static_cast<std::uint64_t>(std::max<std::int64_t>(turn_ms, 0));
    campaign.source = spool::RangeSource{unit, unit, 0};
    campaign.output.dir = schedule.output_dir;
    campaign.output.name_template = "report/" + schedule.id + "-{unit}.md";
    campaign.output.tmp_suffix = ".part";
    campaign.output.kind = "ack_or_file";
    campaign.output.ack_template = "ack/" + schedule.id + "-{unit}.ok";
    campaign.output.decisions_template = "decisions/" + schedule.id + "-{unit}.md";
    campaign.priority = schedule.priority;
    campaign.max_attempts = 1;
    campaign.max_sessions = 1;
    campaign.status = spool::CampaignStatus::Running;
    campaign.created_at = turn_ms;
    campaign.total_hint = 1;
    campaign.schedule_id = schedule.id;
    return campaign;
}

} // namespace tbk::heartbeat

namespace tbk::scheduler {

std::string file_instruction(std::string_view locale, std::string_view path)
{
    using heartbeat::PromptLanguage;
    std::string_view before = "Read the ENTIRE file ";
    std::string_view after = " then do exactly what it asks, without asking questions. This file is your only instruction.";
    switch (heartbeat::prompt_language(locale)) {
    case PromptLanguage::French:
        before = "Lis INTÉGRALEMENT le fichier ";
        after = " puis exécute exactement ce qu'il demande, sans poser de question. Ce fichier est ta seule consigne.";
        break;
    case PromptLanguage::Spanish:
        before = "Lee ÍNTEGRAMENTE el archivo ";
        after = " y luego ejecuta exactamente lo que pide, sin hacer preguntas. Este archivo es tu única consigna.";
        break;
    case PromptLanguage::English: break;
    }
    std::string out;
    out.reserve(before.size() + path.size() + after.size());
    out.append(before).append(path).append(after);
    return out;
}

} // namespace tbk::scheduler
