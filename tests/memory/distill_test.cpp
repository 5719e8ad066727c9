// Distillation runs: the files a run writes and the agent it asks for, the refusals before any
// file is touched, the two readers of a facts file, and collecting into memory.db and into a
// project's store (again without duplicates).
#include "memory/distill.hpp"

#include "memory/project_facts.hpp"
#include "memory/project_store.hpp"
#include "memory/sqlite_test_support.hpp"
#include "memory/store.hpp"
#include "memory/transcripts.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;
using tbk::testing::ScopedVariable;
namespace distill = tbk::memory::distill;

namespace {

using FactPairs = std::vector<std::pair<std::string, std::string>>;

/// A home with one Claude transcript for a project folder, and the launches asked for.
struct DistillFixture {
    TempFolder home;
    ScopedVariable home_variable{"HOME", home.path().string()};
    std::filesystem::path project = home.path() / "work" / "app";
    std::vector<distill::AgentStart> launches;
    distill::StartAgent start_agent = [this](const distill::AgentStart& start) -> Result<void> {
        launches.push_back(start);
        return {};
    };

    DistillFixture() { std::filesystem::create_directories(project); }

    std::filesystem::path transcript(const std::string& session) const
    {
        return *memory::claude_project_dir(project.string()) / (session + ".jsonl");
    }

    void write_transcript(const std::string& session, const std::string& lines) const { write_text(transcript(session), lines); }
};

constexpr const char* two_segment_transcript =
    R"({"type":"user","message":{"role":"user","content":"  Corrige le build ninja  "}})" "\n"
    R"({"type":"assistant","message":{"role":"assistant","content":"Je regarde."}})" "\n"
    R"({"type":"user","message":{"role":"user","content":"Et ajoute un test"}})" "\n";

} // namespace

TEST(DistillStart, WritesTheRunFilesAndStartsTheAgentOnThePrompt)
{
    DistillFixture fixture;
    fixture.write_transcript("S-1", two_segment_transcript);
    const auto run_folder = fixture.project / ".lorecask";
    const auto output = run_folder / "S-1.facts.md";
    write_text(output, "- [project] ancien\n"); // An earlier run's output must not look ready.

    const auto started = distill::start_session("S-1", fixture.project.string(), "claude", fixture.start_agent);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_TRUE(started->distillSessionId.starts_with("distill-S-1-"));
    EXPECT_EQ(started->outputPath, output.string());
    EXPECT_EQ(started->inputSegments, 2u);
    EXPECT_FALSE(std::filesystem::exists(output));

    const auto input = run_folder / "S-1.input.md";
    EXPECT_EQ(read_text(input), "# Extraits pré-filtrés d'une session de travail\n\n"
                                "## [userMsg]\nCorrige le build ninja\n\n"
                                "## [userMsg]\nEt ajoute un test\n\n");
    const auto prompt = run_folder / (started->distillSessionId + ".prompt.md");
    const auto prompt_text = read_text(prompt);
    EXPECT_TRUE(prompt_text.starts_with("Tu es un distillateur de mémoire. Lis INTÉGRALEMENT le fichier " + input.string()
                                        + " : ce sont des extraits"));
    EXPECT_NE(prompt_text.find("Ta mission UNIQUE : écrire dans le fichier " + output.string() + " (UTF-8) une liste"),
              std::string::npos);
    EXPECT_NE(prompt_text.find("\n\nFormat STRICT, une ligne par fait :\n- [kind] le fait, concis et factuel\n"
                               "où kind est exactement l'un de : user, feedback, project, reference.\n"),
              std::string::npos);
    EXPECT_TRUE(prompt_text.ends_with("L'écriture du fichier " + output.string() + " termine ta mission."));

    ASSERT_EQ(fixture.launches.size(), 1u);
    const auto& launch = fixture.launches.front();
    EXPECT_EQ(launch.session_id, started->distillSessionId);
    EXPECT_EQ(launch.project, fixture.project.string());
    EXPECT_EQ(launch.provider, "claude");
    EXPECT_EQ(launch.prompt_file, prompt.string());
}

TEST(DistillStart, RefusesBeforeWritingAnything)
{
    DistillFixture fixture;
    fixture.write_transcript("assistant-only", R"({"type":"assistant","message":{"role":"assistant","content":"Bonjour"}})" "\n");
    fixture.write_transcript("ok", two_segment_transcript);
    struct Case {
        std::string session;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "identifiant de session invalide : "},
        {"..", "identifiant de session invalide : .."},
        {"../../etc/x", "identifiant de session invalide : ../../etc/x"},
        {"a\\b", "identifiant de session invalide : a\\b"},
        {std::string("a\0b", 3), "identifiant de session invalide : " + std::string("a\0b", 3)},
        {"missing", "transcript introuvable : " + fixture.transcript("missing").string()},
        {"assistant-only", "rien à distiller (session vide après pré-filtre)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        const auto started = distill::start_session(c.session, fixture.project.string(), "claude", fixture.start_agent);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().text, c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(fixture.project / ".lorecask"));
    EXPECT_TRUE(fixture.launches.empty());

    // The launch's failure is the run's; the files written before it stay.
    const auto failed = distill::start_session("ok", fixture.project.string(), "claude",
                                               [](const distill::AgentStart&) -> Result<void> { return fail("provider inconnu : zz"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "provider inconnu : zz");
    EXPECT_TRUE(std::filesystem::exists(fixture.project / ".lorecask" / "ok.input.md"));

    ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_EQ(distill::start_session("ok", fixture.project.string(), "claude", fixture.start_agent).error().text,
              "store Claude introuvable");
}

TEST(DistillFacts, TheTwoReadersTakeTheirOwnLineForms)
{
    const std::string text = "- [user] Préfère le français\r\n"
                             "* [feedback]   Toujours lancer ctest  \n"
                             "[reference] https://example.invalid/doc\n"
                             "-  [project] deux espaces\n"
                             "- [User] Majuscule\n"
                             "- [project]\n"
                             "- [] sans genre\n"
                             "- project] sans crochet ouvrant\n"
                             "- [project sans crochet fermant\n"
                             "texte libre\n"
                             "\n"
                             "  - [ Project ] ] crochet en trop";
    EXPECT_EQ(distill::memory_lines(text), (FactPairs{{"user", "Préfère le français"},
                                                      {"feedback", "Toujours lancer ctest"},
                                                      {"reference", "https://example.invalid/doc"},
                                                      {"project", "deux espaces"},
                                                      {"User", "Majuscule"},
                                                      {"", "sans genre"},
                                                      {"Project", "] crochet en trop"}}));
    EXPECT_EQ(distill::project_lines(text), (FactPairs{{"user", "Préfère le français"},
                                                       {"feedback", "Toujours lancer ctest"},
                                                       {"User", "Majuscule"},
                                                       {"Project", "] crochet en trop"}}));
}

TEST(DistillFacts, OutputPathsAreCheckedAfterResolving)
{
    TempFolder root;
    const auto project = root.path() / "app";
    std::filesystem::create_directories(project / ".lorecask");
    std::filesystem::create_directories(root.path() / "elsewhere" / ".lorecask");
    std::filesystem::create_directory_symlink(root.path() / "elsewhere", project / ".lorecask" / "escape");
    struct Case {
        std::filesystem::path output;
        bool in_run_folder;
        bool facts_file;
    };
    const std::vector<Case> cases = {
        {project / ".lorecask" / "s.facts.md", true, true},
        {project / ".lorecask" / "notes.txt", true, false},
        {project / ".lorecask" / ".." / ".lorecask" / "s.facts.md", true, true},
        {project / ".lorecask" / ".." / "s.facts.md", false, false},
        {project / ".lorecask" / "escape" / "x.facts.md", false, false},
        {project / ".lorecask" / "escape" / ".lorecask" / "x.facts.md", false, true},
        {project / ".lorecask", false, false},
        {project / ".lorecask" / ".facts.md", true, false},
        {"/etc/passwd", false, false},
        {".lorecask/s.facts.md", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.string());
        EXPECT_EQ(distill::lies_in_run_folder(c.output, project), c.in_run_folder);
        EXPECT_EQ(distill::is_facts_file_path(c.output), c.facts_file);
    }

    const auto output = project / ".lorecask" / "s.facts.md";
    EXPECT_FALSE(distill::output_ready(output));
    write_text(output, "");
    EXPECT_FALSE(distill::output_ready(output));
    write_text(output, "x");
    EXPECT_TRUE(distill::output_ready(output));
    EXPECT_FALSE(distill::output_ready(project / ".lorecask"));
}

TEST(DistillCollect, MemoriesOfASessionAreReplacedNotDuplicated)
{
    TempFolder root;
    memory::MemoryDb memory_db;
    memory_db.replace(memory::open(root.path() / "memory.db").value());
    const auto output = root.path() / "app" / ".lorecask" / "S.facts.md";
    write_text(output, "- [user] Parle français\n- [Feedback] Petits commits\n[reference] doc interne\n- [project]\n");
    // An approved memory of the same session stays; pending ones of another session too.
    {
        auto store = memory::lock_store(memory_db).value();
        memory::RememberInput kept{"/app", memory::MemoryKind::User, "approuvée", Json{{"source", "S"}}};
        ASSERT_TRUE(memory::store::insert(store.db(), kept).has_value());
        memory::RememberInput other{"/app", memory::MemoryKind::User, "autre session", Json{{"source", "T"}}};
        ASSERT_TRUE(memory::store::insert_with_status(store.db(), other, "pending").has_value());
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto inserted = distill::collect(memory_db, output, "/app", "S");
        ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
        EXPECT_EQ(*inserted, 3u);
        auto store = memory::lock_store(memory_db).value();
        EXPECT_EQ(query_column(store.db(), "SELECT kind || ':' || content || ':' || status FROM memories "
                                           "WHERE json_extract(metadata,'$.source')='S' ORDER BY id")
                      .value(),
                  (std::vector<std::string>{"user:approuvée:approved", "user:Parle français:pending",
                                            "project:Petits commits:pending", "reference:doc interne:pending"}));
        EXPECT_EQ(query_int(store.db(), "SELECT COUNT(*) FROM memories WHERE content='autre session'").value(), 1);
    }
    write_text(output, "- [user] \xFF\n");
    EXPECT_EQ(distill::collect(memory_db, output, "/app", "S").error().text, "stream did not contain valid UTF-8");
    EXPECT_FALSE(distill::collect(memory_db, root.path() / "missing.facts.md", "/app", "S").has_value());
}

TEST(DistillCollect, ProjectFactsAreKeyedByTheirDigestAndPathsOutsideTheRunFolderAreRefused)
{
    TempFolder root;
    Guarded<sqlite::Database> registry(project_memory::open_registry_in_memory().value());
    const auto project_folder = root.path() / "app";
    const ProjectRef project{project_folder.string(), LocalTarget{}};
    const auto output = project_folder / ".lorecask" / "S.facts.md";
    write_text(output, "- [User] Majuscule gardée\n* [convention] Tests sous ctest\n[project] sans puce\n");

    project_memory::ProjectDistillCollectInput input{project, output.string(), "S", "claude"};
    EXPECT_EQ(project_memory::collect_distill(root.path(), registry, input).value(), 2u);
    EXPECT_EQ(project_memory::collect_distill(root.path(), registry, input).value(), 0u);
    const auto facts = project_memory::list_facts(root.path(), registry, project, std::nullopt, std::nullopt).value();
    ASSERT_EQ(facts.size(), 2u);
    for (const auto& fact : facts) {
        EXPECT_EQ(fact.status, "pending");
        EXPECT_EQ(fact.sourceAgent, "claude");
        EXPECT_EQ(fact.sourceSessionId, "S");
        EXPECT_EQ(fact.sourceRef, output.string());
        EXPECT_EQ(fact.sourceDigest->size(), 64u);
    }
    std::vector<std::string> kinds = {facts[0].kind, facts[1].kind};
    std::ranges::sort(kinds);
    EXPECT_EQ(kinds, (std::vector<std::string>{"User", "convention"}));

    // A rejected fact stays rejected when the same file is collected again.
    ASSERT_TRUE(project_memory::set_fact_status(root.path(), registry, {project, facts[0].id, "rejected"}).value());
    EXPECT_EQ(project_memory::collect_distill(root.path(), registry, input).value(), 0u);
    EXPECT_EQ(project_memory::list_facts(root.path(), registry, project, "rejected", std::nullopt)->size(), 1u);

    write_text(root.path() / "secret.txt", "- [user] volé\n");
    for (const auto& outside : {root.path() / "secret.txt", project_folder / ".lorecask" / ".." / ".." / "secret.txt"}) {
        input.outputPath = outside.string();
        const auto refused = project_memory::collect_distill(root.path(), registry, input);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, distill::refused_output_text(outside.string()));
    }
}
