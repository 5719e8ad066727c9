// The project analysis on fixture projects: which findings each kind of file gives, the
// structure findings (languages, root folders), the candidate rules, and reruns that add nothing.
#include "memory/project_analysis.hpp"
#include "core/digest.hpp"

#include "extensions/agent_catalog.hpp"
#include "memory/project_facts.hpp"
#include "memory/project_store.hpp"
#include "memory/sqlite_test_support.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

struct AnalysisFixture {
    TempFolder root;
    Guarded<sqlite::Database> registry{project_memory::open_registry_in_memory().value()};
    std::filesystem::path folder = root.path() / "proj";
    ProjectRef project{folder.string(), LocalTarget{}};

    Result<project_memory::ProjectAnalyzeReport> analyze()
    {
        return project_memory::analyze_project(root.path() / "data", registry, project);
    }

    /// "kind|content|source_ref relative to the project" of every fact, in insertion order.
    std::vector<std::string> facts()
    {
        auto db = project_memory::open_store_for_project(root.path() / "data", registry, project).value().db;
        auto rows = query_column(db.get(), "SELECT kind || '|' || content || '|' || source_ref || '|' || status "
                                           "FROM facts ORDER BY id")
                        .value();
        for (auto& row : rows) replace_prefix(row, folder.string() + "/");
        return rows;
    }

    std::vector<std::string> evidence()
    {
        auto db = project_memory::open_store_for_project(root.path() / "data", registry, project).value().db;
        auto rows = query_column(db.get(), "SELECT fact_id || '|' || source_type || '|' || source_ref || '|' || excerpt "
                                           "FROM fact_evidence ORDER BY id")
                        .value();
        for (auto& row : rows) replace_prefix(row, folder.string() + "/");
        return rows;
    }

    static void replace_prefix(std::string& row, const std::string& prefix)
    {
        for (auto at = row.find(prefix); at != std::string::npos; at = row.find(prefix)) row.erase(at, prefix.size());
    }
};

void expect_analysis(const Result<project_memory::ProjectAnalyzeReport>& report, std::uint64_t scanned,
                     std::uint64_t created, std::uint64_t known, std::uint64_t evidence)
{
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_EQ(encode(*report), (Json{{"filesScanned", scanned}, {"candidatesCreated", created}, {"alreadyKnown", known},
                                     {"evidenceCreated", evidence}}));
}

} // namespace

TEST(ProjectAnalysis, ReadsHeadingsPackagesComposeFilesLanguagesAndRootFolders)
{
    AnalysisFixture fixture;
    const auto& folder = fixture.folder;
    std::string readme = "Intro\n";
    for (int index = 1; index <= 12; ++index) readme += fmt::format("{} Titre {}\r\n", std::string(index % 3 + 1, '#'), index);
    write_text(folder / "README.md", "  ###   \n" + readme);
    write_text(folder / "docs" / "README.md", "# Titre 1\n# Autre titre\n");
    write_text(folder / "CLAUDE.md", "# Consignes\n");
    write_text(folder / "Cargo.toml", "[package]\nname=\"no-space\"\n  name = \"tallow-core\"  \nname = \"second\"\n");
    write_text(folder / "package.json", R"({"name": 42, "description": "Un IDE pour agents"})");
    write_text(folder / "sub" / "composer.json", R"({"name": "vendor/app", "description": ["pas", "un texte"]})");
    write_text(folder / "docker-compose.yml", "services: {}\n");
    for (const char* file : {"src/a.ts", "src/b.ts", "src/c.ts", "src/d.tsx", "src/e.tsx", "src/f.jsx"}) write_text(folder / file, "x");
    std::filesystem::create_directories(folder / "node_modules");
    std::filesystem::create_directories(folder / ".github");
    std::filesystem::create_directories(folder / "Docs");

    const auto first = fixture.analyze();
    const auto structure = "<analyse de la structure>";
    // "Titre 1" is in README.md and docs/README.md: one fact, sourced at the file the walk met
    // first (the system's listing order decides), with one evidence row.
    auto facts = fixture.facts();
    const auto title_one = std::ranges::find_if(facts, [](const std::string& row) { return row.find(": Titre 1|") != std::string::npos; });
    ASSERT_NE(title_one, facts.end());
    const auto title_source = title_one->substr(title_one->find('|', title_one->find(": Titre 1")) + 1);
    EXPECT_TRUE(title_source == "README.md|pending" || title_source == "docs/README.md|pending") << *title_one;
    const std::vector<std::string> expected = {
        "reference|Documentation du projet :|README.md|pending",
        "reference|Documentation du projet : Titre 2|README.md|pending",
        "reference|Documentation du projet : Titre 3|README.md|pending",
        "reference|Documentation du projet : Titre 4|README.md|pending",
        "reference|Documentation du projet : Titre 5|README.md|pending",
        "reference|Documentation du projet : Titre 6|README.md|pending",
        "reference|Documentation du projet : Titre 7|README.md|pending",
        "reference|Documentation du projet : Autre titre|docs/README.md|pending",
        "reference|Documentation du projet : Consignes|CLAUDE.md|pending",
        "project|Nom déclaré du package Rust : tallow-core|Cargo.toml|pending",
        "project|Description déclarée : Un IDE pour agents|package.json|pending",
        "project|Nom déclaré du projet : vendor/app|sub/composer.json|pending",
        "project|Point d'entrée ou infrastructure détecté : docker-compose.yml|docker-compose.yml|pending",
        std::string("project|Langage détecté : TypeScript (3 fichiers analysés)|") + structure + "|pending",
        std::string("project|Langage détecté : TypeScript/TSX (2 fichiers analysés)|") + structure + "|pending",
        std::string("project|Dossiers racine détectés : Docs, docs, src, sub|") + structure + "|pending",
    };
    // The structure findings come last, in this order; the others in the walk's order.
    EXPECT_EQ(std::vector<std::string>(facts.end() - 3, facts.end()), std::vector<std::string>(expected.end() - 3, expected.end()));
    facts.erase(title_one);
    auto sorted_expected = expected;
    std::ranges::sort(facts);
    std::ranges::sort(sorted_expected);
    EXPECT_EQ(facts, sorted_expected);
    const auto candidates = expected.size() + 1;
    const auto scanned = 13u;
    expect_analysis(first, scanned, candidates, 0, candidates);

    const auto evidence = fixture.evidence();
    EXPECT_EQ(std::ranges::count_if(evidence, [](const std::string& row) { return row.ends_with("|Titre 1"); }), 1);
    EXPECT_NE(std::ranges::find_if(evidence, [](const std::string& row) { return row.ends_with("|bootstrap|Cargo.toml|name = tallow-core"); }),
              evidence.end());
    EXPECT_NE(std::ranges::find_if(evidence, [](const std::string& row) { return row.ends_with("|extension .tsx: 2"); }),
              evidence.end());

    // The digest ties a finding to the project, its source and its content.
    auto db = project_memory::open_store_for_project(fixture.root.path() / "data", fixture.registry, fixture.project).value().db;
    const auto digest = query_text(db.get(), "SELECT source_digest FROM facts WHERE content LIKE 'Nom déclaré du package%'").value();
    EXPECT_EQ(digest, tbk::sha256_hex(fmt::format("bootstrap:{}:{}:{}", project_memory::canonical_key(fixture.project),
                                                            (folder / "Cargo.toml").string(),
                                                            "Nom déclaré du package Rust : tallow-core")));

    // A second run finds the same and creates nothing; a rejected fact stays rejected.
    ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE facts SET status='rejected' WHERE kind='reference'").has_value());
    expect_analysis(fixture.analyze(), scanned, 0, candidates, 0);
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM facts WHERE status='rejected'").value(), 10);

    // One more .ts file: a new language fact beside the old one, and its evidence.
    write_text(folder / "src" / "g.ts", "x");
    expect_analysis(fixture.analyze(), scanned + 1, 1, candidates - 1, 1);
    EXPECT_EQ(fixture.facts().back(), std::string("project|Langage détecté : TypeScript (4 fichiers analysés)|") + structure + "|pending");
}

TEST(ProjectAnalysis, CutOrBrokenPackageFilesAndAMissingRootGiveNothing)
{
    AnalysisFixture fixture;
    std::string long_json = R"({"name": "big", "description": ")" + std::string(40000, 'x') + "\"}";
    write_text(fixture.folder / "package.json", long_json);
    write_text(fixture.folder / "a" / "package.json", R"({"name": "broken")");
    write_text(fixture.folder / "b" / "composer.json", R"(["name", "desc"])");
    write_text(fixture.folder / "c" / "package.json", R"({"description": ")" + std::string(700, 'd') + "\"}");
    write_text(fixture.folder / "only.jsx", "x");
    expect_analysis(fixture.analyze(), 5, 1, 0, 1);
    EXPECT_EQ(fixture.facts(), (std::vector<std::string>{"project|Dossiers racine détectés : a, b, c|<analyse de la structure>|pending"}));

    AnalysisFixture missing;
    expect_analysis(missing.analyze(), 0, 0, 0, 0);
}

TEST(ProjectAnalysis, CandidatesAreTrimmedBoundedAndDeduplicated)
{
    std::vector<project_memory::FactCandidate> candidates;
    std::set<std::string> seen;
    const std::string six_hundred = std::string(598, 'a') + "éé";
    project_memory::push_candidate(candidates, seen, "project", "  \u3000 ", "s", "e");
    project_memory::push_candidate(candidates, seen, "project", six_hundred + "\u00A0", "s1", std::string(1200, 'x'));
    project_memory::push_candidate(candidates, seen, "project", six_hundred + "b", "s2", "e");
    project_memory::push_candidate(candidates, seen, "project", " " + six_hundred, "s3", "other source");
    project_memory::push_candidate(candidates, seen, "reference", six_hundred, "s4", std::string(999, 'y') + "éz");
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], (project_memory::FactCandidate{"project", six_hundred, "s1", std::string(1000, 'x')}));
    EXPECT_EQ(candidates[1], (project_memory::FactCandidate{"reference", six_hundred, "s4", std::string(999, 'y') + "é"}));
}
