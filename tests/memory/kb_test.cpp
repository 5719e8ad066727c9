// The knowledge base on a real memory.db with sqlite-vec, and an encoder that maps known texts
// to chosen vectors, so that both halves of the search have known rankings.
#include "memory/kb.hpp"

#include "memory/sqlite_test_support.hpp"
#include "memory/memories.hpp"
#include "memory/store.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sqlite3.h>

using namespace tbk;
using namespace tbk::memory;
using namespace tbk::test_support;

namespace {

/// A unit vector along `axis`, or a mix of two axes.
Embedding kb_axis(std::size_t axis, double weight = 1.0, std::size_t other = 0, double other_weight = 0.0)
{
    Embedding vector(embedding_dimensions, 0.0f);
    vector[axis] = static_cast<float>(weight);
    vector[other] += static_cast<float>(other_weight);
    return vector;
}

/// Maps texts to vectors: a text that contains a key gets that key's vector (first key in map
/// order), any other text the far-away vector. Counts its calls and the texts it saw.
class KeywordEncoder final : public TextEncoder {
public:
    std::map<std::string, Embedding> vectors;
    int calls = 0;
    std::vector<std::size_t> batch_sizes;
    bool failing = false;

    Result<std::vector<Embedding>> encode(std::span<const std::string> texts) override
    {
        ++calls;
        batch_sizes.push_back(texts.size());
        if (failing) return fail("modèle indisponible");
        std::vector<Embedding> out;
        for (const auto& text : texts) {
            Embedding chosen = kb_axis(embedding_dimensions - 1, -1.0);
            for (const auto& [key, vector] : vectors) {
                if (text.find(key) != std::string::npos) {
                    chosen = vector;
                    break;
                }
            }
            out.push_back(chosen);
        }
        return out;
    }
};

SegmentedTranscript kb_transcript(const std::vector<std::pair<std::string, SegmentKind>>& segments, std::string source = "/t/s.jsonl")
{
    SegmentedTranscript transcript;
    transcript.source = std::move(source);
    std::int64_t offset = 0;
    for (const auto& [content, kind] : segments) {
        transcript.segments.push_back({content, offset, offset + 10, kind});
        offset += 100;
    }
    return transcript;
}

class KnowledgeBase : public ::testing::Test {
protected:
    KnowledgeBase()
    {
        auto opened = memory::open(folder / "memory.db");
        EXPECT_TRUE(opened.has_value()) << opened.error().text;
        db = std::move(*opened);
        auto owned = std::make_unique<KeywordEncoder>();
        encoder = owned.get();
        slot = std::make_unique<EmbedderSlot>([&owned]() mutable { return Result<std::unique_ptr<TextEncoder>>(std::move(owned)); });
        // The slot takes the encoder at its first use; build it now, while `owned` lives.
        (void)slot->embed_batch({});
    }

    /// A dozen unrelated chunks: full-text ranking needs rows beside the ones a test looks for.
    void add_fillers(std::string_view project = "/p")
    {
        std::vector<std::pair<std::string, SegmentKind>> segments;
        for (int index = 0; index < 12; ++index) segments.emplace_back(fmt::format("filler text number {}", index), SegmentKind::Command);
        ASSERT_TRUE(kb::replace_session_chunks(db.get(), project, "fillers", kb_transcript(segments)).has_value());
    }

    std::int64_t count(std::string_view sql) { return query_int(db.get(), sql).value_or(-1); }

    TempFolder folder;
    sqlite::Database db;
    KeywordEncoder* encoder = nullptr;
    std::unique_ptr<EmbedderSlot> slot;
};

/// A connection to `file` whose vec0 module was removed after it opened, as in a program that
/// could not load sqlite-vec; the schema is applied afterwards.
sqlite::Database kb_connection_without_vectors(const std::string& file)
{
    auto db = sqlite::open_database(file, nullptr, sqlite::Journal::Default);
    EXPECT_TRUE(db.has_value());
    EXPECT_EQ(sqlite3_create_module(db->get(), "vec0", nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(memory::apply_schema(db->get()).has_value());
    return std::move(*db);
}

} // namespace

TEST_F(KnowledgeBase, StoresASessionAndReplacesItWhole)
{
    const auto stored = kb::replace_session_chunks(
        db.get(), "/p", "s1",
        kb_transcript({{"fix the build", SegmentKind::UserMsg}, {"edited main.cpp", SegmentKind::FileEdit}, {"make failed", SegmentKind::Error}}));
    ASSERT_TRUE(stored.has_value()) << stored.error().text;
    EXPECT_EQ(*stored, 3);
    EXPECT_EQ(query_column(db.get(), "SELECT project || '|' || session_id || '|' || segment_kind || '|' || content || '|' || source || '|' "
                                     "|| source_start || '|' || source_end FROM kb_chunks ORDER BY id")
                  .value(),
              (std::vector<std::string>{"/p|s1|userMsg|fix the build|/t/s.jsonl|0|10", "/p|s1|fileEdit|edited main.cpp|/t/s.jsonl|100|110",
                                        "/p|s1|error|make failed|/t/s.jsonl|200|210"}));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM kb_chunks"), 1);

    // The same session from another project replaces it; ids are never reused.
    const auto again = kb::replace_session_chunks(db.get(), "/q", "s1", kb_transcript({{"second take", SegmentKind::Command}}));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 1);
    EXPECT_EQ(query_column(db.get(), "SELECT id || ':' || project || ':' || content FROM kb_chunks").value(),
              std::vector<std::string>{"4:/q:second take"});

    // No segments: the session's chunks are gone and nothing is stored.
    EXPECT_EQ(kb::replace_session_chunks(db.get(), "/q", "s1", kb_transcript({})).value_or(-1), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kb_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH 'take'"), 0);
}

TEST_F(KnowledgeBase, ReplacingASessionDeletesItsVectors)
{
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1", kb_transcript({{"one", SegmentKind::UserMsg}, {"two", SegmentKind::UserMsg}}))
                    .has_value());
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s2", kb_transcript({{"other", SegmentKind::UserMsg}})).has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());
    ASSERT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 3);

    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1", kb_transcript({{"one again", SegmentKind::UserMsg}})).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 1);
    const auto status = kb::kb_status(db.get());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->total, 2);
    EXPECT_EQ(status->vectors, 1);
    EXPECT_EQ(status->vectorsPending, 1);
}

TEST_F(KnowledgeBase, SearchFusesTheFullTextAndTheVectorLists)
{
    add_fillers();
    encoder->vectors = {{"zeta", kb_axis(0)}, {"omega", kb_axis(0, 0.8, 1, 0.6)}, {"psi", kb_axis(0, 0.3, 1, 0.95)}};
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1",
                                           kb_transcript({{"psi far", SegmentKind::UserMsg},
                                                          {"omega near", SegmentKind::UserMsg},
                                                          {"zeta exact", SegmentKind::UserMsg}}))
                    .has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());

    const auto hits = kb::search(db.get(), std::nullopt, "zeta", 3, *slot);
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    ASSERT_EQ(hits->size(), 3U);
    // First in both lists: 1/61 twice; then the vector list's second and third.
    EXPECT_EQ((*hits)[0].content, "zeta exact");
    EXPECT_DOUBLE_EQ((*hits)[0].score, 2.0 / 61.0);
    EXPECT_EQ((*hits)[1].content, "omega near");
    EXPECT_DOUBLE_EQ((*hits)[1].score, 1.0 / 62.0);
    EXPECT_EQ((*hits)[2].content, "psi far");
    EXPECT_DOUBLE_EQ((*hits)[2].score, 1.0 / 63.0);

    const auto json = encode((*hits)[0]);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "sessionId", "segmentKind", "content", "source", "createdAt", "score"}));
    EXPECT_EQ(json["sessionId"], "s1");
    EXPECT_EQ(json["segmentKind"], "userMsg");
}

TEST_F(KnowledgeBase, TheFullTextHalfRanksExactlyAsBm25)
{
    // Hundreds of chunks of varied lengths in two projects, a common word in most of them with
    // one to four occurrences, at varied places: far more matches than the 64 kept, so that most
    // are ranked out without their length.
    std::mt19937 random(7);
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    for (int session = 0; session < 8; ++session) {
        std::vector<std::pair<std::string, SegmentKind>> segments;
        for (int index = 0; index < 60; ++index) {
            std::string text;
            const auto length = std::uniform_int_distribution<int>(1, 40)(random);
            for (int token = 0; token < length; ++token) {
                const auto pick = std::uniform_int_distribution<int>(0, 99)(random);
                const auto& word = pick < 12 ? words[0] : pick < 16 ? words[1] : pick < 18 ? words[2]
                                                       : words[3 + static_cast<std::size_t>(pick % 5)];
                text += (text.empty() ? "" : " ") + word + (pick >= 18 && pick % 3 == 0 ? std::to_string(pick) : "");
            }
            segments.emplace_back(text, SegmentKind::Command);
        }
        ASSERT_TRUE(kb::replace_session_chunks(db.get(), session % 2 ? "/odd" : "/even", fmt::format("s{}", session),
                                               kb_transcript(segments))
                        .has_value());
    }
    struct Case {
        std::string text;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {"alpha", std::nullopt}, {"alpha beta", std::nullopt}, {"gamma alpha alpha", std::nullopt},
        {"beta", "/odd"},        {"alpha gamma", "/even"},     {"delta epsilon zeta eta theta alpha", std::nullopt},
        {"gamma", std::nullopt}, {"absent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.project.value_or("no project"));
        // Every match with its bm25 score, best first.
        auto reference = sqlite::Statement::prepare(db.get(), "SELECT c.id, bm25(kb_fts) FROM kb_fts f JOIN kb_chunks c ON c.id = f.rowid "
                                                              "WHERE kb_fts MATCH ?1 AND (?2 IS NULL OR c.project = ?2) "
                                                              "ORDER BY bm25(kb_fts)")
                             .value();
        reference.bind(1, fts_query(c.text).value());
        if (c.project) reference.bind(2, *c.project);
        else reference.bind_null(2);
        std::vector<double> expected_scores;
        std::map<std::int64_t, double> score_of;
        while (reference.step().value()) {
            score_of[reference.column_int(0)] = reference.column_double(1);
            if (expected_scores.size() < 64) expected_scores.push_back(reference.column_double(1));
        }
        const auto ids = kb::full_text_matches(db.get(), c.project, c.text);
        ASSERT_TRUE(ids.has_value()) << ids.error().text;
        // The same scores in the same order, bit for bit; rows that tie may trade places.
        std::vector<double> scores;
        for (const auto id : *ids) {
            ASSERT_TRUE(score_of.contains(id)) << id;
            scores.push_back(score_of[id]);
        }
        EXPECT_EQ(scores, expected_scores);
        if (c.text == "alpha") {
            EXPECT_EQ(ids->size(), 64u);
        }
        if (c.text == "absent") {
            EXPECT_TRUE(ids->empty());
        }
    }
}

TEST_F(KnowledgeBase, SearchCountsAndFilters)
{
    add_fillers();
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/other", "o", kb_transcript({{"filler from another project", SegmentKind::UserMsg}})).has_value());
    auto global = kb_transcript({{"filler without a project", SegmentKind::UserMsg}});
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "", "g", global).has_value());
    ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE kb_chunks SET project = NULL WHERE session_id = 'g'").has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());

    struct CountCase {
        const char* name;
        std::optional<std::string> project;
        std::uint64_t top_k;
        std::size_t hits;
    };
    const std::vector<CountCase> cases{
        {"topK 0 gives one", std::nullopt, 0, 1},
        {"topK 5", std::nullopt, 5, 5},
        {"huge topK gives every match", std::nullopt, std::numeric_limits<std::uint64_t>::max(), 14},
        {"project only", "/p", 100, 12},
        {"unknown project", "/nowhere", 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hits = kb::search(db.get(), c.project, "filler", c.top_k, *slot);
        ASSERT_TRUE(hits.has_value()) << hits.error().text;
        EXPECT_EQ(hits->size(), c.hits);
        for (const auto& hit : *hits) {
            if (c.project) {
                EXPECT_EQ(hit.project, c.project);
            }
        }
    }
}

TEST_F(KnowledgeBase, ABlankTextNeverReachesTheEmbedder)
{
    add_fillers();
    const auto calls_before = encoder->calls;
    for (const char* text : {"", "   ", "\t\n"}) {
        const auto hits = kb::search(db.get(), std::nullopt, text, 10, *slot);
        ASSERT_TRUE(hits.has_value());
        EXPECT_TRUE(hits->empty());
    }
    EXPECT_EQ(encoder->calls, calls_before);
    // Punctuation alone makes no full-text query, but the vector half still answers.
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());
    const auto punctuation = kb::search(db.get(), std::nullopt, "?!", 3, *slot);
    ASSERT_TRUE(punctuation.has_value());
    EXPECT_EQ(punctuation->size(), 3U);
}

TEST_F(KnowledgeBase, AFailingEmbedderLeavesTheFullTextHalf)
{
    add_fillers();
    encoder->failing = true;
    const auto hits = kb::search(db.get(), std::nullopt, "filler number 3", 2, *slot);
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    ASSERT_EQ(hits->size(), 2U);
    EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0 / 61.0);
}

TEST_F(KnowledgeBase, BackfillsInBatches)
{
    std::vector<std::pair<std::string, SegmentKind>> segments;
    for (int index = 0; index < 600; ++index) segments.emplace_back(fmt::format("chunk {}", index), SegmentKind::Command);
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s", kb_transcript(segments)).has_value());

    struct Step {
        std::uint64_t batch;
        std::int64_t encoded;
        std::int64_t remaining;
    };
    for (const auto& step : std::vector<Step>{{0, 0, 600}, {2, 2, 598}, {std::numeric_limits<std::uint64_t>::max(), 598, 0}, {256, 0, 0}}) {
        SCOPED_TRACE(step.batch);
        const auto result = kb::backfill_embeddings(db.get(), step.batch, *slot);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(result->encoded, step.encoded);
        EXPECT_EQ(result->remaining, step.remaining);
    }
    // The big batch went to the embedder in bounded pieces.
    EXPECT_EQ(encoder->batch_sizes, (std::vector<std::size_t>{2, 256, 256, 86}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 600);
    EXPECT_EQ(encode(BackfillResult{2, 3}).dump(), R"({"encoded":2,"remaining":3})");
}

TEST_F(KnowledgeBase, ABackfillWhoseEmbedderFailsStoresNothing)
{
    add_fillers();
    encoder->failing = true;
    const auto result = kb::backfill_embeddings(db.get(), 256, *slot);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "modèle indisponible");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 0);
}

TEST_F(KnowledgeBase, StatusCountsKindsSessionsAndPendingVectors)
{
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1",
                                           kb_transcript({{"a", SegmentKind::UserMsg}, {"b", SegmentKind::Error}, {"c", SegmentKind::Error}}))
                    .has_value());
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s2", kb_transcript({{"d", SegmentKind::FileEdit}})).has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 3, *slot).has_value());
    const auto status = kb::kb_status(db.get());
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_EQ(encode(*status).dump(),
              R"({"byKind":{"error":2,"fileEdit":1,"userMsg":1},"sessions":2,"total":4,"vectorEnabled":true,"vectors":3,"vectorsPending":1})");
}

TEST_F(KnowledgeBase, ClearDeletesChunksWithTheirVectors)
{
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1", kb_transcript({{"a", SegmentKind::UserMsg}, {"b", SegmentKind::UserMsg}})).has_value());
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/q", "s2", kb_transcript({{"c", SegmentKind::UserMsg}})).has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());

    EXPECT_EQ(kb::clear(db.get(), std::string("/p")).value_or(-1), 2);
    EXPECT_EQ(query_column(db.get(), "SELECT content FROM kb_chunks").value(), std::vector<std::string>{"c"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 1);
    EXPECT_EQ(kb::clear(db.get(), std::string("/nowhere")).value_or(-1), 0);
    EXPECT_EQ(kb::clear(db.get(), std::nullopt).value_or(-1), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kb_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 0);
}

TEST_F(KnowledgeBase, ReadsOneChunkById)
{
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1", kb_transcript({{"a", SegmentKind::UserMsg}})).has_value());
    const auto found = query_kb_chunk_by_id(db.get(), 1);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->content, "a");
    EXPECT_EQ((*found)->score, 0.0);
    const auto missing = query_kb_chunk_by_id(db.get(), 99);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(KnowledgeBase, VectorsLeftByAConnectionWithoutTheModuleAreRemovedByTheNextBackfill)
{
    ASSERT_TRUE(kb::replace_session_chunks(db.get(), "/p", "s1", kb_transcript({{"a", SegmentKind::UserMsg}, {"b", SegmentKind::UserMsg}})).has_value());
    ASSERT_TRUE(kb::backfill_embeddings(db.get(), 256, *slot).has_value());
    {
        // The file already has vec_kb, so the index counts as there, but the module is not.
        auto other = kb_connection_without_vectors((folder / "memory.db").string());
        const auto replaced = kb::replace_session_chunks(other.get(), "/p", "s1", kb_transcript({{"c", SegmentKind::UserMsg}}));
        ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
        EXPECT_EQ(kb::clear(other.get(), std::string("/none")).value_or(-1), 0);
    }
    ASSERT_TRUE(memory::apply_schema(db.get()).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_kb"), 2); // the dead vectors of a and b

    const auto result = kb::backfill_embeddings(db.get(), 256, *slot);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->encoded, 1);
    EXPECT_EQ(result->remaining, 0);
    const auto status = kb::kb_status(db.get());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->vectors, 1);
    EXPECT_EQ(status->vectorsPending, 0);
}

TEST_F(KnowledgeBase, WithoutTheVectorIndexSearchIsFullTextAndBackfillRefuses)
{
    add_fillers();
    auto bare = kb_connection_without_vectors(":memory:");
    ASSERT_FALSE(vector_index_available());
    ASSERT_TRUE(kb::replace_session_chunks(bare.get(), "/p", "s", kb_transcript({{"zeta one", SegmentKind::UserMsg}, {"other", SegmentKind::Command}}))
                    .has_value());

    const auto hits = kb::search(bare.get(), std::nullopt, "zeta", 10, *slot);
    ASSERT_TRUE(hits.has_value()) << hits.error().text;
    ASSERT_EQ(hits->size(), 1U);
    EXPECT_DOUBLE_EQ(hits->front().score, 1.0 / 61.0);
    EXPECT_EQ(encoder->calls, 0);

    const auto backfill = kb::backfill_embeddings(bare.get(), 256, *slot);
    ASSERT_FALSE(backfill.has_value());
    EXPECT_EQ(backfill.error().text, "vectoriel indisponible (sqlite-vec non chargé)");
    const auto status = kb::kb_status(bare.get());
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->vectorEnabled);
    EXPECT_EQ(status->vectors, 0);
    EXPECT_EQ(status->vectorsPending, 2);
    EXPECT_EQ(kb::clear(bare.get(), std::nullopt).value_or(-1), 2);

    // Later tests of this process expect the vector index again.
    ASSERT_TRUE(memory::apply_schema(db.get()).has_value());
    EXPECT_TRUE(vector_index_available());
}

TEST(KnowledgeBaseVectorCandidates, StaysWithinTheIndexLimit)
{
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases{
        {0, 40}, {10, 40}, {15, 60}, {20, 80}, {1000, 4000}, {1024, 4096}, {1025, 4096}, {std::numeric_limits<std::uint64_t>::max(), 4096}};
    for (const auto& [top_k, k] : cases) {
        SCOPED_TRACE(top_k);
        EXPECT_EQ(vector_candidates(top_k), k);
    }
}
