// Project facts and links: the approved-fact search (its terms, its filters, its limits), the
// lists, creation and review of facts and links with their checks and the store's constraints,
// the summary of a store, and the one-row queries.
#include "memory/project_facts.hpp"

#include "memory/project_store.hpp"
#include "memory/sqlite_test_support.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::test_support;

namespace {

/// A data root with an in-memory registry and one local project.
struct FactsFixture {
    TempFolder root;
    Guarded<sqlite::Database> registry{project_memory::open_registry_in_memory().value()};
    ProjectRef project{"/srv/facts-app", LocalTarget{}};

    sqlite::Database store() { return project_memory::open_store_for_project(root.path(), registry, project).value().db; }

    bool store_exists() const { return std::filesystem::exists(project_memory::store_path_for_project(root.path(), project)); }

    std::int64_t registered_projects()
    {
        return registry.with([](sqlite::Database& db) { return query_int(db.get(), "SELECT COUNT(*) FROM projects").value(); });
    }
};

/// Inserts a fact row directly, with its status and update time; its id.
std::int64_t put_fact_row(sqlite3* db, std::string_view kind, std::string_view content, std::string_view status,
                          std::int64_t updated_at)
{
    auto insert = sqlite::Statement::prepare(
                      db, "INSERT INTO facts(kind, content, status, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4)")
                      .value();
    insert.bind(1, kind).bind(2, content).bind(3, status).bind(4, updated_at);
    EXPECT_TRUE(insert.run().has_value());
    return sqlite::last_insert_id(db);
}

std::vector<std::string> fact_contents(const std::vector<project_memory::ProjectFact>& facts)
{
    std::vector<std::string> contents;
    for (const auto& fact : facts) contents.push_back(fact.content);
    return contents;
}

project_memory::ProjectFactInput fact_input(const ProjectRef& project, std::string content,
                                            std::optional<std::string> status = std::nullopt)
{
    project_memory::ProjectFactInput input;
    input.project = project;
    input.kind = "project";
    input.content = std::move(content);
    input.status = std::move(status);
    return input;
}

} // namespace

TEST(ProjectFactTerms, QuoteEveryWordAndSplitAtUnicodeWhiteSpace)
{
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n ", {}},
        {"cargo build", {"\"cargo\"", "\"build\""}},
        {"  lead  trail  ", {"\"lead\"", "\"trail\""}},
        // No-break space, ideographic space, line separator, NEL and narrow no-break space split.
        {"a\u00A0b\u3000c\u2028d\u0085e\u202Ff", {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\"", "\"f\""}},
        // Quotes are removed inside a word; a word of quotes only is an empty phrase.
        {"say\"hi\"", {"\"sayhi\""}},
        {"\"\" x", {"\"\"", "\"x\""}},
        // Operators and case stay as plain text.
        {"NEAR(a b) OR c* -d ^e Été", {"\"NEAR(a\"", "\"b)\"", "\"OR\"", "\"c*\"", "\"-d\"", "\"^e\"", "\"Été\""}},
        // A zero-width space is not white space.
        {"a\u200Bb", {"\"a\u200Bb\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(project_memory::quoted_terms(c.query), c.terms);
    }
}

TEST(ProjectFactSearch, FindsApprovedContentWithEveryWordNewestFirst)
{
    FactsFixture fixture;
    auto store = fixture.store();
    sqlite3* db = store.get();
    put_fact_row(db, "project", "Le build passe par cargo et ninja", "approved", 10);
    put_fact_row(db, "project", "cargo seul", "approved", 30);
    put_fact_row(db, "project", "ninja et cargo encore", "approved", 20);
    put_fact_row(db, "project", "cargo ninja en attente", "pending", 40);
    put_fact_row(db, "project", "cargo ninja rejeté", "rejected", 41);
    put_fact_row(db, "project", "cargo ninja périmé", "stale", 42);
    const auto deleted = put_fact_row(db, "project", "cargo ninja supprimé", "approved", 43);
    ASSERT_TRUE(sqlite::exec(db, fmt::format("UPDATE facts SET deleted_at=1 WHERE id={}", deleted)).has_value());
    put_fact_row(db, "ninja", "un fait sans le mot", "approved", 50);

    struct Case {
        std::string query;
        std::vector<std::string> contents;
    };
    const std::vector<Case> cases = {
        {"cargo ninja", {"ninja et cargo encore", "Le build passe par cargo et ninja"}},
        {"CARGO", {"cargo seul", "ninja et cargo encore", "Le build passe par cargo et ninja"}},
        // Only the content is indexed: a word of the kind alone finds nothing new.
        {"ninja", {"ninja et cargo encore", "Le build passe par cargo et ninja"}},
        // Operators, quotes and syntax characters are words, never a query error.
        {"cargo OR seul", {}},
        {"\"cargo\" \"seul\"", {"cargo seul"}},
        {"NEAR(cargo", {}},
        // Inside quotes "*" and "-" are no operators: the tokenizer drops them as punctuation.
        {"cargo*", {"cargo seul", "ninja et cargo encore", "Le build passe par cargo et ninja"}},
        {"-cargo", {"cargo seul", "ninja et cargo encore", "Le build passe par cargo et ninja"}},
        {"seul^", {"cargo seul"}},
        {"\"\"", {}},
        {"\" cargo", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto found = project_memory::search_facts(db, c.query, 10);
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_EQ(fact_contents(*found), c.contents);
    }
}

TEST(ProjectFactSearch, BlankQueryGivesTheNewestApprovedAndTopKIsClamped)
{
    FactsFixture fixture;
    {
        auto store = fixture.store();
        ASSERT_TRUE(sqlite::exec(store.get(), "BEGIN").has_value());
        for (int index = 0; index < 130; ++index)
            put_fact_row(store.get(), "project", fmt::format("approved {}", index), "approved", 1000 + index);
        ASSERT_TRUE(sqlite::exec(store.get(), "COMMIT").has_value());
        put_fact_row(store.get(), "project", "pending newest", "pending", 9000);
    }
    struct Case {
        std::string query;
        std::optional<std::uint64_t> top_k;
        std::size_t count;
    };
    for (const auto& c : std::vector<Case>{{"", std::nullopt, 20},
                                          {" \u3000 ", std::nullopt, 20},
                                          {"", 0, 1},
                                          {"", 7, 7},
                                          {"", 500, 100},
                                          {"approved", 0, 1},
                                          {"approved", 500, 100},
                                          {"approved", std::nullopt, 20}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.query, c.top_k.value_or(999)));
        const auto found = project_memory::search_facts(fixture.root.path(), fixture.registry, fixture.project, c.query, c.top_k);
        ASSERT_TRUE(found.has_value()) << found.error().text;
        ASSERT_EQ(found->size(), c.count);
        EXPECT_EQ(found->front().content, "approved 129");
        EXPECT_EQ(found->back().content, fmt::format("approved {}", 130 - c.count));
    }
}

TEST(ProjectFactSearch, ARowThatDoesNotMapEndsTheSearchWithTheColumnError)
{
    FactsFixture fixture;
    auto store = fixture.store();
    ASSERT_TRUE(sqlite::exec(store.get(), "INSERT INTO facts(kind, content, status, created_at, updated_at) "
                                          "VALUES ('project', X'00ff', 'approved', 1, 1)")
                    .has_value());
    const auto found = project_memory::search_facts(store.get(), "", 5);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text, "Invalid column type Blob at index: 2, name: content");
}

TEST(ProjectFactLists, StatusIsCheckedBeforeAnythingOpensAndLimitsAreClamped)
{
    FactsFixture fixture;
    for (const std::string status : {"Approved", "approved ", "", "deleted"}) {
        SCOPED_TRACE(status);
        const auto facts = project_memory::list_facts(fixture.root.path(), fixture.registry, fixture.project, status, std::nullopt);
        ASSERT_FALSE(facts.has_value());
        EXPECT_EQ(facts.error().text, "statut de fait invalide: " + status);
        const auto links = project_memory::list_links(fixture.root.path(), fixture.registry, fixture.project, status);
        ASSERT_FALSE(links.has_value());
        EXPECT_EQ(links.error().text, "statut de fait invalide: " + status);
    }
    EXPECT_FALSE(fixture.store_exists());
    EXPECT_EQ(fixture.registered_projects(), 0);

    {
        auto store = fixture.store();
        ASSERT_TRUE(sqlite::exec(store.get(), "BEGIN").has_value());
        for (int index = 0; index < 1100; ++index)
            put_fact_row(store.get(), "project", fmt::format("fact {}", index), index % 2 ? "approved" : "pending", index);
        ASSERT_TRUE(sqlite::exec(store.get(), "COMMIT").has_value());
    }
    struct Case {
        std::optional<std::string> status;
        std::optional<std::uint64_t> limit;
        std::size_t count;
        std::string newest;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 200, "fact 1099"},
                                          {std::nullopt, 0, 1, "fact 1099"},
                                          {std::nullopt, 5000, 1000, "fact 1099"},
                                          {"pending", 5000, 550, "fact 1098"},
                                          {"approved", 3, 3, "fact 1099"},
                                          {"stale", std::nullopt, 0, ""}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.status.value_or("-"), c.limit.value_or(999)));
        const auto facts = project_memory::list_facts(fixture.root.path(), fixture.registry, fixture.project, c.status, c.limit);
        ASSERT_TRUE(facts.has_value()) << facts.error().text;
        ASSERT_EQ(facts->size(), c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(facts->front().content, c.newest);
        for (const auto& fact : *facts) {
            if (c.status) {
                EXPECT_EQ(fact.status, *c.status);
            }
        }
    }
}

TEST(ProjectFactCreate, ChecksContentThenStatusThenStoresTheTrimmedFact)
{
    FactsFixture fixture;
    struct Case {
        std::string content;
        std::optional<std::string> status;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{" \u00A0\n", "Bogus", "contenu du fait vide"},
                                          {"", std::nullopt, "contenu du fait vide"},
                                          {"ok", "Pending", "statut de fait invalide: Pending"},
                                          {"ok", "pending ", "statut de fait invalide: pending "}}) {
        SCOPED_TRACE(c.error);
        const auto created = project_memory::create_fact(fixture.root.path(), fixture.registry,
                                                         fact_input(fixture.project, c.content, c.status));
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().text, c.error);
    }
    EXPECT_FALSE(fixture.store_exists());

    auto input = fact_input(fixture.project, "\u3000 Les tests passent par ctest \n");
    input.kind = "  convention\t";
    input.sourceAgent = "claude";
    input.sourceRef = "";
    input.confidence = 0.75;
    const auto id = project_memory::create_fact(fixture.root.path(), fixture.registry, input);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    const auto listed = project_memory::list_facts(fixture.root.path(), fixture.registry, fixture.project, std::nullopt, std::nullopt).value();
    ASSERT_EQ(listed.size(), 1u);
    const auto& fact = listed.front();
    EXPECT_EQ(fact.id, *id);
    EXPECT_EQ(fact.kind, "convention");
    EXPECT_EQ(fact.content, "Les tests passent par ctest");
    EXPECT_EQ(fact.status, "pending");
    EXPECT_EQ(fact.sourceAgent, "claude");
    EXPECT_EQ(fact.sourceSessionId, std::nullopt);
    EXPECT_EQ(fact.sourceRef, ""); // Stored unchanged, not turned into NULL.
    EXPECT_EQ(fact.confidence, 0.75);
    EXPECT_GT(fact.createdAt, 0);
    EXPECT_EQ(fact.createdAt, fact.updatedAt);

    // The full-text index follows the insert, but only approved facts are found.
    EXPECT_TRUE(project_memory::search_facts(fixture.root.path(), fixture.registry, fixture.project, "ctest", std::nullopt)->empty());
    auto approved = fact_input(fixture.project, "ctest lance tout", "approved");
    approved.sourceDigest = "digest-1";
    ASSERT_TRUE(project_memory::create_fact(fixture.root.path(), fixture.registry, approved).has_value());
    EXPECT_EQ(fact_contents(project_memory::search_facts(fixture.root.path(), fixture.registry, fixture.project, "ctest", std::nullopt).value()),
              (std::vector<std::string>{"ctest lance tout"}));

    // A digest already stored is refused by the store.
    auto again = fact_input(fixture.project, "autre contenu");
    again.sourceDigest = "digest-1";
    const auto repeated = project_memory::create_fact(fixture.root.path(), fixture.registry, again);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().text, "UNIQUE constraint failed: facts.source_digest");
}

TEST(ProjectFactLinks, RelationIsCheckedFirstAndTheStoreRefusesMissingFactsAndRepeats)
{
    FactsFixture fixture;
    const auto make_link = [&](std::int64_t from, std::int64_t to, std::string relation) {
        project_memory::ProjectLinkInput input;
        input.project = fixture.project;
        input.fromFactId = from;
        input.toFactId = to;
        input.relation = std::move(relation);
        input.reason = "même sujet";
        return project_memory::create_link(fixture.root.path(), fixture.registry, input);
    };
    for (const std::string relation : {"refs", "References", "supersedes "}) {
        const auto refused = make_link(1, 2, relation);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "relation invalide: " + relation);
    }
    EXPECT_FALSE(fixture.store_exists());

    const auto first = project_memory::create_fact(fixture.root.path(), fixture.registry, fact_input(fixture.project, "un")).value();
    const auto second = project_memory::create_fact(fixture.root.path(), fixture.registry, fact_input(fixture.project, "deux")).value();
    const auto missing = make_link(first, second + 100, "references");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "FOREIGN KEY constraint failed");

    const auto link = make_link(first, second, "supersedes");
    ASSERT_TRUE(link.has_value()) << link.error().text;
    const auto repeated = make_link(first, second, "supersedes");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().text,
              "UNIQUE constraint failed: fact_links.from_fact_id, fact_links.to_fact_id, fact_links.relation");
    ASSERT_TRUE(make_link(second, first, "contradicts").has_value());

    auto links = project_memory::list_links(fixture.root.path(), fixture.registry, fixture.project, std::nullopt).value();
    ASSERT_EQ(links.size(), 2u);
    const auto stored = *std::ranges::find_if(links, [&](const auto& l) { return l.id == *link; });
    EXPECT_EQ(encode(stored), (Json{{"id", *link}, {"fromFactId", first}, {"toFactId", second}, {"relation", "supersedes"},
                                    {"status", "pending"}, {"reason", "même sujet"}, {"sourceAgent", nullptr},
                                    {"createdAt", stored.createdAt}, {"updatedAt", stored.createdAt}}));

    project_memory::ProjectLinkStatusInput change{fixture.project, *link, "approved"};
    EXPECT_EQ(project_memory::set_link_status(fixture.root.path(), fixture.registry, change), true);
    change.id = 999;
    EXPECT_EQ(project_memory::set_link_status(fixture.root.path(), fixture.registry, change), false);
    change.status = "Approved";
    EXPECT_EQ(project_memory::set_link_status(fixture.root.path(), fixture.registry, change).error().text,
              "statut de fait invalide: Approved");
    links = project_memory::list_links(fixture.root.path(), fixture.registry, fixture.project, "approved").value();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.front().id, *link);
}

TEST(ProjectFactStatus, ChangesOnlyLiveFactsAndAlwaysRefreshesTheUpdateTime)
{
    FactsFixture fixture;
    std::int64_t live = 0;
    std::int64_t deleted = 0;
    {
        auto store = fixture.store();
        live = put_fact_row(store.get(), "project", "vivant", "approved", 5);
        deleted = put_fact_row(store.get(), "project", "effacé", "pending", 5);
        ASSERT_TRUE(sqlite::exec(store.get(), fmt::format("UPDATE facts SET deleted_at=1 WHERE id={}", deleted)).has_value());
    }
    struct Case {
        std::int64_t id;
        std::string status;
        bool changed;
    };
    for (const auto& c : std::vector<Case>{{live, "approved", true}, {live, "stale", true}, {deleted, "approved", false},
                                          {424242, "approved", false}}) {
        SCOPED_TRACE(c.id);
        const auto changed = project_memory::set_fact_status(fixture.root.path(), fixture.registry,
                                                             {fixture.project, c.id, c.status});
        ASSERT_TRUE(changed.has_value()) << changed.error().text;
        EXPECT_EQ(*changed, c.changed);
    }
    auto store = fixture.store();
    EXPECT_EQ(query_text(store.get(), fmt::format("SELECT status FROM facts WHERE id={}", live)).value(), "stale");
    EXPECT_GT(query_int(store.get(), fmt::format("SELECT updated_at FROM facts WHERE id={}", live)).value(), 5);
    EXPECT_EQ(query_text(store.get(), fmt::format("SELECT status FROM facts WHERE id={}", deleted)).value(), "pending");
    EXPECT_EQ(query_int(store.get(), fmt::format("SELECT updated_at FROM facts WHERE id={}", deleted)).value(), 5);
}

TEST(ProjectFactStatus, StoreSummaryCountsEveryStatusLinksAndChunks)
{
    FactsFixture fixture;
    const auto fresh = project_memory::store_status(fixture.root.path(), fixture.registry, fixture.project);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
    const auto path = project_memory::store_path_for_project(fixture.root.path(), fixture.project).string();
    const auto record = fresh->project;
    EXPECT_EQ(encode(*fresh), (Json{{"project", encode(record)}, {"facts", 0}, {"pending", 0}, {"approved", 0},
                                    {"rejected", 0}, {"stale", 0}, {"links", 0}, {"chunks", 0}, {"databasePath", path}}));
    EXPECT_TRUE(std::filesystem::exists(path));
    {
        auto store = fixture.store();
        sqlite3* db = store.get();
        const auto a = put_fact_row(db, "k", "a", "pending", 1);
        const auto b = put_fact_row(db, "k", "b", "pending", 1);
        put_fact_row(db, "k", "c", "approved", 1);
        put_fact_row(db, "k", "d", "rejected", 1);
        const auto gone = put_fact_row(db, "k", "e", "stale", 1);
        ASSERT_TRUE(sqlite::exec(db, fmt::format("UPDATE facts SET deleted_at=1 WHERE id={}", gone)).has_value());
        ASSERT_TRUE(sqlite::exec(db, fmt::format("INSERT INTO fact_links(from_fact_id, to_fact_id, relation, status, "
                                                 "created_at, updated_at) VALUES ({0}, {1}, 'references', 'rejected', 1, 1)",
                                                 a, b))
                        .has_value());
        ASSERT_TRUE(sqlite::exec(db, "INSERT INTO kb_chunks(source_ref, kind, content, created_at) VALUES ('x', 'file', 'y', 1)")
                        .has_value());
    }
    const auto counted = project_memory::store_status(fixture.root.path(), fixture.registry, fixture.project).value();
    EXPECT_EQ(counted.facts, 4u);
    EXPECT_EQ(counted.pending, 2u);
    EXPECT_EQ(counted.approved, 1u);
    EXPECT_EQ(counted.rejected, 1u);
    EXPECT_EQ(counted.stale, 0u);
    EXPECT_EQ(counted.links, 1u);
    EXPECT_EQ(counted.chunks, 1u);
}

TEST(ProjectFactQueries, OneRowQueriesTellNoRowFromOtherFailures)
{
    FactsFixture fixture;
    auto store = fixture.store();
    ASSERT_TRUE(sqlite::exec(store.get(), "INSERT INTO kb_chunks(source_ref, kind, content, content_digest, created_at) "
                                          "VALUES ('a', 'file', 'x', 'abc', 1), ('b', 'file', 'y', NULL, 2)")
                    .has_value());
    auto digest = sqlite::Statement::prepare(store.get(), "SELECT content_digest FROM kb_chunks WHERE source_ref=?1").value();
    EXPECT_EQ(sqlite::query_first_column(digest, {"a"}).value(), "abc");
    const auto none = sqlite::query_first_column(digest, {"zzz"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, ErrorKind::NoRows);
    EXPECT_EQ(none.error().text, "Query returned no rows");
    const auto null_digest = sqlite::query_first_column(digest, {"b"});
    ASSERT_FALSE(null_digest.has_value());
    EXPECT_EQ(null_digest.error().kind, ErrorKind::NullValue);
    EXPECT_EQ(null_digest.error().text, "Invalid column type Null at index: 0, name: content_digest");
    const auto wrong_count = sqlite::query_first_column(digest, {});
    ASSERT_FALSE(wrong_count.has_value());
    EXPECT_EQ(wrong_count.error().text, "Wrong number of parameters passed to query. Got 0, needed 1");
    // The statement is usable again after each outcome.
    EXPECT_EQ(sqlite::query_first_column(digest, {"a"}).value(), "abc");

    auto scalar = sqlite::Statement::prepare(store.get(), "SELECT created_at FROM kb_chunks WHERE source_ref=?1").value();
    EXPECT_EQ(project_memory::query_scalar(scalar, {"b"}).value(), 2);
    EXPECT_EQ(project_memory::query_scalar(scalar, {"q"}).error().text, "Query returned no rows");
    auto text = sqlite::Statement::prepare(store.get(), "SELECT content FROM kb_chunks WHERE source_ref=?1").value();
    EXPECT_EQ(project_memory::query_scalar(text, {"a"}).error().text, "Invalid column type Text at index: 0, name: content");
}
