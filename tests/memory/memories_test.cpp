#include "memory/memories.hpp"

#include "core/json_variants.hpp"
#include "memory/sqlite_test_support.hpp"
#include "memory/store.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

using namespace tbk;
using namespace tbk::test_support;
using memory::MemoryKind;

namespace {

class MemoriesTest : public ::testing::Test {
protected:
    MemoriesTest() : m_db(memory::open_in_memory().value()) {}

    sqlite3* db() { return m_db.get(); }

    std::int64_t remember(std::optional<std::string> project, MemoryKind kind, std::string content,
                          Json metadata = nullptr)
    {
        const auto id = memory::store::insert(db(), {std::move(project), kind, std::move(content), std::move(metadata)});
        EXPECT_TRUE(id.has_value()) << id.error().text;
        return id.value_or(-1);
    }

    std::int64_t remember_pending(std::optional<std::string> project, std::string content)
    {
        const auto id =
            memory::store::insert_with_status(db(), {std::move(project), MemoryKind::Project, std::move(content), nullptr}, "pending");
        EXPECT_TRUE(id.has_value()) << id.error().text;
        return id.value_or(-1);
    }

    /// Ids of a search, best first.
    std::vector<std::int64_t> search_ids(memory::Query query)
    {
        const auto hits = memory::store::search(db(), query);
        EXPECT_TRUE(hits.has_value()) << hits.error().text;
        std::vector<std::int64_t> ids;
        for (const auto& hit : hits.value_or(std::vector<memory::ScoredMemory>{})) ids.push_back(hit.memory.id);
        return ids;
    }

    std::vector<std::int64_t> pending_ids(const std::optional<std::string>& project)
    {
        const auto records = memory::store::list_pending(db(), project);
        EXPECT_TRUE(records.has_value()) << records.error().text;
        std::vector<std::int64_t> ids;
        for (const auto& record : records.value_or(std::vector<memory::MemoryRecord>{})) ids.push_back(record.id);
        return ids;
    }

    /// Rows that never match the test words, so that bm25 ranks them by what they hold.
    void add_filler(int count)
    {
        for (int index = 0; index < count; ++index)
            remember(std::nullopt, MemoryKind::Reference, fmt::format("filler row number {}", index));
    }

private:
    sqlite::Database m_db;
};

std::vector<std::int64_t> sorted(std::vector<std::int64_t> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

TEST(FtsTerms, QuotesEveryWordAndDropsEverythingElse)
{
    const struct {
        std::string text;
        std::vector<std::string> terms;
    } cases[] = {
        {"fix the build-script!", {"\"fix\"", "\"the\"", "\"build\"", "\"script\""}},
        {"", {}},
        {"  ?!... --- \"\" ''  ", {}},
        // Operators and syntax of the full-text language are plain words or are dropped.
        {"a AND b OR NOT c NEAR(d e, 3) f* ^g \"h i\" col:j {k} + -l", {"\"a\"", "\"AND\"", "\"b\"", "\"OR\"", "\"NOT\"",
                                                                    "\"c\"", "\"NEAR\"", "\"d\"", "\"e\"", "\"3\"", "\"f\"",
                                                                    "\"g\"", "\"h\"", "\"i\"", "\"col\"", "\"j\"", "\"k\"",
                                                                    "\"l\""}},
        // Case is kept, nothing is shortened or removed twice.
        {"Café café CAFÉ", {"\"Café\"", "\"café\"", "\"CAFÉ\""}},
        {"東京タワー, ½ and Ⅻ x²", {"\"東京タワー\"", "\"½\"", "\"and\"", "\"Ⅻ\"", "\"x²\""}},
        // A vowel sign stays inside its word.
        {"हिन्दी भाषा", {"\"हिन्दी\"", "\"भाषा\""}},
        // Ill-formed bytes are replaced, and the replacement character separates words.
        {"ab\xFF" "cd\xC3", {"\"ab\"", "\"cd\""}},
        {std::string("nul\0byte", 8), {"\"nul\"", "\"byte\""}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(memory::fts_terms(item.text), item.terms);
    }
}

TEST(FtsQuery, JoinsTermsWithOrAndHasNoneWithoutWords)
{
    EXPECT_EQ(memory::fts_query("fix the build-script!"), "\"fix\" OR \"the\" OR \"build\" OR \"script\"");
    EXPECT_EQ(memory::fts_query("word"), "\"word\"");
    EXPECT_EQ(memory::fts_query(" .,;:!? "), std::nullopt);
}

TEST(FtsQuery, KeepsTheFirstTermsOfALongText)
{
    std::string text;
    for (int index = 0; index < 1000; ++index) text += fmt::format("w{} ", index);
    const auto query = memory::fts_query(text);
    ASSERT_TRUE(query.has_value());
    EXPECT_TRUE(query->starts_with("\"w0\" OR \"w1\" OR "));
    EXPECT_TRUE(query->ends_with(fmt::format("\"w{}\"", memory::max_query_terms - 1)));
    std::size_t terms = 1;
    for (std::size_t at = query->find(" OR "); at != std::string::npos; at = query->find(" OR ", at + 1)) ++terms;
    EXPECT_EQ(terms, memory::max_query_terms);
}

TEST(RrfFuse, SumsReciprocalRanksBestFirst)
{
    const auto single = memory::rrf_fuse({{30, 10, 20}});
    ASSERT_EQ(single.size(), 3U);
    const double expected_single[] = {1.0 / 61, 1.0 / 62, 1.0 / 63};
    const std::int64_t expected_ids[] = {30, 10, 20};
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(single[index].first, expected_ids[index]);
        EXPECT_DOUBLE_EQ(single[index].second, expected_single[index]);
    }

    // 7 is second in one list and first in the other: it beats 5, first of one list only.
    const auto fused = memory::rrf_fuse({{5, 7, 9}, {7, 11}});
    ASSERT_EQ(fused.size(), 4U);
    EXPECT_EQ(fused[0].first, 7);
    EXPECT_DOUBLE_EQ(fused[0].second, 1.0 / 62 + 1.0 / 61);
    EXPECT_EQ(fused[1].first, 5);
    EXPECT_DOUBLE_EQ(fused[1].second, 1.0 / 61);
    // 11 and 9 are both at position 1 or 2 of one list.
    EXPECT_EQ(fused[2].first, 11);
    EXPECT_DOUBLE_EQ(fused[2].second, 1.0 / 62);
    EXPECT_EQ(fused[3].first, 9);
    EXPECT_DOUBLE_EQ(fused[3].second, 1.0 / 63);

    EXPECT_TRUE(memory::rrf_fuse({}).empty());
    EXPECT_TRUE(memory::rrf_fuse({{}, {}}).empty());
}

TEST(MemoryKindReading, StrictFromJsonLenientFromStoredText)
{
    const struct {
        const char* text;
        MemoryKind stored;
        std::optional<MemoryKind> json;
    } cases[] = {
        {"user", MemoryKind::User, MemoryKind::User},
        {"feedback", MemoryKind::Feedback, MemoryKind::Feedback},
        {"project", MemoryKind::Project, MemoryKind::Project},
        {"reference", MemoryKind::Reference, MemoryKind::Reference},
        {"Project", MemoryKind::Project, std::nullopt},
        {"User", MemoryKind::Project, std::nullopt},
        {"misc", MemoryKind::Project, std::nullopt},
        {"", MemoryKind::Project, std::nullopt},
        {"user ", MemoryKind::Project, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(memory::store::kind_from_str(item.text), item.stored);
        MemoryKind decoded = MemoryKind::Feedback;
        const auto result = memory::decode(Json(item.text), decoded);
        if (item.json) {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            EXPECT_EQ(decoded, *item.json);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text, fmt::format("unknown variant `{}`, expected one of `user`, `feedback`, "
                                                       "`project`, `reference`",
                                                       item.text));
        }
    }
    MemoryKind decoded{};
    EXPECT_EQ(memory::decode(Json(2), decoded).error().text, "invalid type: integer `2`, expected enum MemoryKind");
}

TEST_F(MemoriesTest, StoredKindTextsReadBackLeniently)
{
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO memories(project, kind, content, created_at, updated_at) VALUES "
                                   "(NULL, 'Project', 'capital kind', 1, 1), (NULL, 'misc', 'other kind', 1, 1), "
                                   "(NULL, 'reference', 'ref kind', 1, 1)"));
    const auto pending = memory::store::list_approved(db(), std::nullopt, 10);
    ASSERT_TRUE(pending.has_value()) << pending.error().text;
    ASSERT_EQ(pending->size(), 3U);
    std::map<std::string, std::string> kinds;
    for (const auto& record : *pending) kinds[record.content] = std::string(memory::kind_name(record.kind));
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                         {"capital kind", "project"}, {"other kind", "project"}, {"ref kind", "reference"}}));

    // The counts keep the texts as stored.
    const auto status = memory::store::counts_by_kind(db());
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_EQ(encode(*status), Json::parse(R"({"total":3,"byKind":{"Project":1,"misc":1,"reference":1},"vectorEnabled":false})"));
}

TEST_F(MemoriesTest, MetadataIsStoredCompactAndNullWhenAbsent)
{
    const auto without = remember(std::nullopt, MemoryKind::User, "no metadata");
    const auto with = remember("/p", MemoryKind::User, "some metadata", Json::parse(R"({"a": [1, 2], "b": "x y"})"));
    EXPECT_EQ(query_text(db(), fmt::format("SELECT metadata FROM memories WHERE id = {}", without)).value(), "null");
    EXPECT_EQ(query_text(db(), fmt::format("SELECT metadata FROM memories WHERE id = {}", with)).value(),
              R"({"a":[1,2],"b":"x y"})");
    EXPECT_EQ(query_text(db(), fmt::format("SELECT status FROM memories WHERE id = {}", with)).value(), "approved");

    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO memories(project, kind, content, metadata, created_at, updated_at) "
                                   "VALUES (NULL, 'user', 'broken metadata', '{oops', 5, 6)"));
    const auto broken = sqlite::last_insert_id(db());

    const struct {
        std::int64_t id;
        Json metadata;
    } cases[] = {{without, nullptr}, {with, Json::parse(R"({"a":[1,2],"b":"x y"})")}, {broken, Json::object()}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.id);
        const auto record = memory::query_memory_by_id(db(), item.id);
        ASSERT_TRUE(record.has_value() && record->has_value());
        EXPECT_EQ((*record)->metadata, item.metadata);
    }
    const auto record = memory::query_memory_by_id(db(), broken).value().value();
    EXPECT_EQ(encode(record), Json::parse(fmt::format(R"({{"id":{},"project":null,"kind":"user","content":"broken metadata",
        "metadata":{{}},"createdAt":5,"updatedAt":6,"deletedAt":null}})", broken)));
}

TEST_F(MemoriesTest, SearchScopeIsTheProjectAndTheGlobalMemories)
{
    add_filler(20);
    const auto mine = remember("/work/a", MemoryKind::Project, "deploy with the blue pipeline");
    const auto global = remember(std::nullopt, MemoryKind::User, "the user likes the pipeline green");
    const auto other = remember("/work/b", MemoryKind::Project, "pipeline of another project");
    const auto other_case = remember("/WORK/A", MemoryKind::Project, "pipeline of a project spelled otherwise");

    const struct {
        std::optional<std::string> project;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"/work/a", {mine, global}},
        {"/work/b", {global, other}},
        {"/work/c", {global}},
        {std::nullopt, {mine, global, other, other_case}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.project.value_or("(all)"));
        EXPECT_EQ(sorted(search_ids({item.project, "pipeline", 8, {}})), sorted(item.ids));
    }
}

TEST_F(MemoriesTest, SearchRanksByRelevanceWithFusedScores)
{
    add_filler(20);
    const auto weak = remember(std::nullopt, MemoryKind::User, "a long note that mentions gradle once among many other words here");
    const auto strong = remember(std::nullopt, MemoryKind::User, "gradle gradle gradle");
    const auto hits = memory::store::search(db(), {std::nullopt, "gradle", 8, {}});
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    ASSERT_EQ(hits->size(), 2U);
    EXPECT_EQ((*hits)[0].memory.id, strong);
    EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0 / 61);
    EXPECT_EQ((*hits)[1].memory.id, weak);
    EXPECT_DOUBLE_EQ((*hits)[1].score, 1.0 / 62);
    EXPECT_EQ(encode((*hits)[0]).begin().key(), "memory");
}

TEST_F(MemoriesTest, TopKStopsAfterTheAppendAndNeverSizesAnything)
{
    add_filler(20);
    for (int index = 0; index < 5; ++index) remember(std::nullopt, MemoryKind::User, fmt::format("kotlin note {}", index));
    const struct {
        std::uint64_t top_k;
        std::size_t hits;
    } cases[] = {
        {0, 1}, // the count test follows the first append
        {1, 1},
        {3, 3},
        {5, 5},
        {8, 5},
        {std::numeric_limits<std::uint64_t>::max(), 5},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.top_k);
        EXPECT_EQ(search_ids({std::nullopt, "kotlin", item.top_k, {}}).size(), item.hits);
    }
}

TEST_F(MemoriesTest, KindsAreFilteredAfterTheCandidateCap)
{
    add_filler(200);
    // 64 short, strong matches of kind project outrank the one long, weak user memory.
    for (int index = 0; index < 64; ++index)
        remember(std::nullopt, MemoryKind::Project, fmt::format("zephyr zephyr zephyr {}", index));
    const auto user = remember(std::nullopt, MemoryKind::User,
                               "zephyr appears once in this much longer user memory with a great many other words in it");
    const auto second_user = remember(std::nullopt, MemoryKind::User, "a user memory about quartz");

    EXPECT_EQ(search_ids({std::nullopt, "zephyr", 1000, {MemoryKind::User}}), std::vector<std::int64_t>{});
    const auto all = search_ids({std::nullopt, "zephyr", 1000, {}});
    EXPECT_EQ(all.size(), 64U);
    EXPECT_EQ(std::find(all.begin(), all.end(), user), all.end());
    // Within the cap the filter keeps the kinds asked for.
    EXPECT_EQ(search_ids({std::nullopt, "zephyr quartz", 1000, {MemoryKind::User, MemoryKind::Feedback}}),
              std::vector<std::int64_t>{second_user});
    EXPECT_EQ(search_ids({std::nullopt, "quartz", 8, {MemoryKind::Project}}), std::vector<std::int64_t>{});
}

TEST_F(MemoriesTest, HostileQueriesNeverFailTheSearch)
{
    add_filler(20);
    const auto target = remember(std::nullopt, MemoryKind::User, "and near the star of the build");
    const std::string long_text = [] {
        std::string text;
        while (text.size() < 100 * 1024) text += "star \"quoted\" AND (near* ^build) OR: ";
        return text;
    }();
    const struct {
        std::string text;
        bool finds_target;
    } cases[] = {
        {"\"", false},
        {"\"\"\"", false},
        {"AND", true},
        {"OR NOT", false},
        {"NEAR(star build, 1)", true},
        {"star*", true},
        {"^build", true},
        {"*", false},
        {"content:star", true},
        {"memories_fts", false},
        {"'); DROP TABLE memories; --", false},
        {"...!!!???", false},
        {"\xFF\xFE star \xC0", true},
        {"\xCC\x81 \xCC\x81\xCC\x81", false}, // combining marks alone: a term the tokenizer empties
        {std::string("star\0build", 10), true},
        {long_text, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text.substr(0, 40));
        const auto ids = search_ids({std::nullopt, item.text, 8, {}});
        EXPECT_EQ(std::find(ids.begin(), ids.end(), target) != ids.end(), item.finds_target);
    }
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM memories").value(), 21);
}

TEST_F(MemoriesTest, PendingMemoriesAreSearchableButNotApproved)
{
    add_filler(20);
    const auto pending = remember_pending("/p", "pending about rust");
    const auto approved = remember("/p", MemoryKind::Project, "approved about rust");
    EXPECT_EQ(sorted(search_ids({"/p", "rust", 8, {}})), sorted({pending, approved}));
    const auto listed = memory::store::list_approved(db(), "/p", std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    std::vector<std::int64_t> ids;
    for (const auto& record : *listed) ids.push_back(record.id);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), pending), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), approved), ids.end());
    EXPECT_EQ(pending_ids("/p"), std::vector<std::int64_t>{pending});
}

TEST_F(MemoriesTest, ForgetAndRestoreAreSoftAndAnswerWhetherTheyChangedARow)
{
    add_filler(20);
    const auto id = remember("/p", MemoryKind::Feedback, "always run clang-format");

    EXPECT_EQ(memory::store::restore(db(), id).value(), false); // alive: nothing to bring back
    EXPECT_EQ(memory::store::forget(db(), id).value(), true);
    EXPECT_EQ(memory::store::forget(db(), id).value(), false);
    EXPECT_EQ(memory::store::forget(db(), 999999).value(), false);
    // Gone from every reader, but the row and its text stay.
    EXPECT_TRUE(search_ids({std::nullopt, "clang", 8, {}}).empty());
    EXPECT_EQ(memory::query_memory_by_id(db(), id).value(), std::nullopt);
    EXPECT_EQ(memory::store::counts_by_kind(db()).value().total, 20U);
    EXPECT_EQ(query_int(db(), fmt::format("SELECT COUNT(*) FROM memories WHERE id = {} AND deleted_at IS NOT NULL", id)).value(), 1);

    EXPECT_EQ(memory::store::restore(db(), id).value(), true);
    EXPECT_EQ(memory::store::restore(db(), id).value(), false);
    // The full-text entry still matches after the updates.
    EXPECT_EQ(search_ids({std::nullopt, "clang", 8, {}}), std::vector<std::int64_t>{id});
    EXPECT_EQ(memory::query_memory_by_id(db(), id).value()->deletedAt, std::nullopt);
}

TEST_F(MemoriesTest, ApproveAndRejectFollowTheReviewCycle)
{
    add_filler(20);
    const auto first = remember_pending("/p", "first pending");
    const auto second = remember_pending(std::nullopt, "second pending");
    const auto elsewhere = remember_pending("/q", "pending elsewhere");
    EXPECT_EQ(sorted(pending_ids("/p")), sorted({first, second}));
    EXPECT_EQ(sorted(pending_ids(std::nullopt)), sorted({first, second, elsewhere}));

    EXPECT_EQ(memory::store::set_status(db(), first, "approved").value(), true);
    EXPECT_EQ(pending_ids("/p"), std::vector<std::int64_t>{second});
    EXPECT_EQ(memory::store::set_status(db(), 424242, "approved").value(), false);

    // Rejecting is the soft delete; restoring brings the memory back still pending.
    EXPECT_EQ(memory::store::forget(db(), second).value(), true);
    EXPECT_TRUE(pending_ids("/p").empty());
    EXPECT_EQ(memory::store::restore(db(), second).value(), true);
    EXPECT_EQ(pending_ids("/p"), std::vector<std::int64_t>{second});

    // Approving a deleted memory answers true and leaves it deleted.
    ASSERT_EQ(memory::store::forget(db(), elsewhere).value(), true);
    EXPECT_EQ(memory::store::set_status(db(), elsewhere, "approved").value(), true);
    EXPECT_EQ(memory::query_memory_by_id(db(), elsewhere).value(), std::nullopt);
    EXPECT_EQ(query_text(db(), fmt::format("SELECT status FROM memories WHERE id = {}", elsewhere)).value(), "approved");
    EXPECT_TRUE(search_ids({std::nullopt, "elsewhere", 8, {}}).empty());
}

TEST_F(MemoriesTest, ListsPutTheLatestChangeFirst)
{
    ASSERT_TRUE(sqlite::exec(db(), "INSERT INTO memories(project, kind, content, status, created_at, updated_at) VALUES "
                                   "('/p', 'user', 'old', 'pending', 1, 100), ('/p', 'user', 'new', 'pending', 1, 300), "
                                   "(NULL, 'user', 'middle', 'pending', 1, 200)"));
    const auto records = memory::store::list_pending(db(), "/p").value();
    std::vector<std::string> contents;
    for (const auto& record : records) contents.push_back(record.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"new", "middle", "old"}));
    // An update moves a memory to the top.
    ASSERT_TRUE(memory::store::set_status(db(), records.back().id, "pending").value());
    EXPECT_EQ(memory::store::list_pending(db(), "/p").value().front().content, "old");
}

TEST(ScoredByPosition, ScoresOneOverThePositionPlusOne)
{
    std::vector<memory::MemoryRecord> records(3);
    for (std::size_t index = 0; index < records.size(); ++index) records[index].id = static_cast<std::int64_t>(10 + index);
    const auto scored = memory::store::scored_by_position(records);
    ASSERT_EQ(scored.size(), 3U);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(scored[index].memory.id, static_cast<std::int64_t>(10 + index));
        EXPECT_DOUBLE_EQ(scored[index].score, 1.0 / static_cast<double>(index + 1));
    }
}

TEST(MemoryDbGuard, AnExceptionWhileHeldPoisonsItForGood)
{
    memory::MemoryDb store;
    store.replace(memory::open_in_memory().value());
    {
        auto locked = memory::lock_store(store);
        ASSERT_TRUE(locked.has_value()) << locked.error().text;
        EXPECT_NE(locked->db(), nullptr);
    }
    // A normal release leaves it usable.
    ASSERT_TRUE(memory::lock_store(store).has_value());
    try {
        auto locked = memory::lock_store(store);
        throw std::runtime_error("failure while holding the store");
    } catch (const std::runtime_error&) {
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto locked = memory::lock_store(store);
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error().text, "verrou mémoire empoisonné");
    }
}

TEST(MemoryDbGuard, WithPoisonsOnAnEscapingException)
{
    memory::MemoryDb store;
    store.replace(memory::open_in_memory().value());
    EXPECT_THROW(store.with([](sqlite::Database&) { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_TRUE(store.poisoned());
    EXPECT_EQ(memory::lock_store(store).error().text, "verrou mémoire empoisonné");
}

TEST(MemoryStoreOpen, RefusesADatabaseThatCanOnlyBeRead)
{
    TempFolder folder;
    ASSERT_TRUE(memory::open(folder.path() / "memory.db").has_value());
    // A read-only URI stands for a file the user may not write (the tests run as root, which
    // file modes do not stop). A relative name keeps the opener from making a folder of it.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const auto read_only = memory::open("file:memory.db?mode=ro");
    const auto writable = memory::open("file:memory.db?mode=rw");
    std::filesystem::current_path(previous);
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().text, "attempt to write a readonly database");
    EXPECT_TRUE(writable.has_value()) << writable.error().text;
}

// The stand-in database registers no sqlite-vec itself. These run in a fresh process each (the
// extension, once registered, stays for the process's life).
TEST(MemoryInMemoryFallback, WithoutAnEarlierRegistrationHasNoVectorIndex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto db = memory::open_in_memory();
            if (!db) std::_Exit(2);
            const auto tables = object_names(db->get(), "table").value();
            const bool has_vec = std::find(tables.begin(), tables.end(), "vec_kb") != tables.end();
            const bool has_memories = std::find(tables.begin(), tables.end(), "memories") != tables.end();
            std::_Exit(!has_vec && has_memories && !memory::vector_index_available() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryInMemoryFallback, AfterAFailedFileOpenHasTheVectorIndex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempFolder folder;
            write_text(folder.path() / "memory.db", garbage_bytes());
            if (memory::open(folder.path() / "memory.db")) std::_Exit(3);
            auto db = memory::open_in_memory();
            if (!db) std::_Exit(2);
            const auto tables = object_names(db->get(), "table").value();
            const bool has_vec = std::find(tables.begin(), tables.end(), "vec_kb") != tables.end();
            std::_Exit(has_vec && memory::vector_index_available() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryInMemoryFallback, AFolderThatCannotBeMadeRegistersNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempFolder folder;
            write_text(folder.path() / "occupied", "a file");
            if (memory::open(folder.path() / "occupied" / "memory.db")) std::_Exit(3);
            auto db = memory::open_in_memory();
            if (!db) std::_Exit(2);
            const auto tables = object_names(db->get(), "table").value();
            const bool has_vec = std::find(tables.begin(), tables.end(), "vec_kb") != tables.end();
            std::_Exit(!has_vec && !memory::vector_index_available() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
