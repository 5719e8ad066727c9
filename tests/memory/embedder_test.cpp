// The text embedder: ONNX Runtime over the tiny test model (pooling, normalisation, padding,
// batches, bad model files), the once-per-process slot (sticky failure, concurrent first calls,
// poisoning), and the blob form of a vector. An opt-in test runs a real model folder named by
// TBK_EMBEDDER_MODEL_DIR.
#include "memory/embedder.hpp"

#include "memory/embedder_test_support.hpp"
#include "memory/sqlite_test_support.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

// ONNX Runtime keeps one small allocation of its process-wide environment (made once, never
// released: sessions refer to it until the exit) where the leak checker cannot see it. It is the
// runtime's, not ours; everything else stays checked.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libonnxruntime.so\n";
}

using namespace tbk;
using namespace tbk::memory;
using namespace tbk::test_support;

namespace {

double embedder_norm(const Embedding& vector)
{
    double sum = 0;
    for (const float value : vector) sum += static_cast<double>(value) * value;
    return std::sqrt(sum);
}

double embedder_cosine(const Embedding& left, const Embedding& right)
{
    double dot = 0;
    for (std::size_t index = 0; index < left.size(); ++index) dot += static_cast<double>(left[index]) * right[index];
    return dot / (embedder_norm(left) * embedder_norm(right));
}

std::unique_ptr<TextEncoder> tiny_encoder()
{
    auto encoder = load_onnx_encoder(read_model_files(tiny_model_folder()), {.threads = 2});
    EXPECT_TRUE(encoder.has_value()) << encoder.error().text;
    return encoder ? std::move(*encoder) : nullptr;
}

/// An encoder that answers a fixed result and counts its calls.
class ScriptedEncoder final : public TextEncoder {
public:
    explicit ScriptedEncoder(std::function<Result<std::vector<Embedding>>(std::span<const std::string>)> answer)
        : m_answer(std::move(answer))
    {
    }
    Result<std::vector<Embedding>> encode(std::span<const std::string> texts) override { return m_answer(texts); }

private:
    std::function<Result<std::vector<Embedding>>(std::span<const std::string>)> m_answer;
};

} // namespace

TEST(OnnxEncoder, MeanPoolsTheTokensAndScalesToUnitLength)
{
    auto encoder = tiny_encoder();
    ASSERT_TRUE(encoder);
    const std::vector<std::string> texts{"Hello, world!"};
    const auto embeddings = encoder->encode(texts);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().text;
    ASSERT_EQ(embeddings->size(), 1U);
    const auto& vector = embeddings->front();
    ASSERT_EQ(vector.size(), embedding_dimensions);
    // [CLS] hello , world ! [SEP]
    const auto expected = tiny_model_pooled({2, 20, 11, 21, 13, 3});
    for (std::size_t dimension = 0; dimension < vector.size(); ++dimension)
        ASSERT_NEAR(vector[dimension], expected[dimension], 1e-6) << "dimension " << dimension;
    EXPECT_NEAR(embedder_norm(vector), 1.0, 1e-6);
}

TEST(OnnxEncoder, AShortTextGivesTheSameVectorAloneAndBesideALongerOne)
{
    auto encoder = tiny_encoder();
    ASSERT_TRUE(encoder);
    const std::vector<std::string> alone{"cafe"};
    const std::vector<std::string> together{"the cafe test build hello world, naive resume!", "cafe"};
    const auto single = encoder->encode(alone);
    const auto batch = encoder->encode(together);
    ASSERT_TRUE(single.has_value() && batch.has_value());
    ASSERT_EQ(batch->size(), 2U);
    for (std::size_t dimension = 0; dimension < embedding_dimensions; ++dimension)
        ASSERT_NEAR((*batch)[1][dimension], single->front()[dimension], 1e-6) << "dimension " << dimension;
}

TEST(OnnxEncoder, KeepsTheOrderOfTheTextsAcrossSubBatches)
{
    auto encoder = tiny_encoder();
    ASSERT_TRUE(encoder);
    // Lengths in no order and more texts than one run takes, so sorting and splitting both show.
    const std::vector<std::string> words{"hello", "world", "cafe", "test", "build", "naive", "resume", "the"};
    std::vector<std::string> texts;
    for (int index = 0; index < 150; ++index) {
        std::string text;
        for (int count = 0; count <= (index * 7) % 11; ++count) text += words[static_cast<std::size_t>(index + count) % words.size()] + " ";
        texts.push_back(text);
    }
    const auto embeddings = encoder->encode(texts);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().text;
    ASSERT_EQ(embeddings->size(), texts.size());
    for (std::size_t index = 0; index < texts.size(); index += 13) {
        const auto alone = encoder->encode(std::span<const std::string>(&texts[index], 1));
        ASSERT_TRUE(alone.has_value());
        EXPECT_NEAR(embedder_cosine((*embeddings)[index], alone->front()), 1.0, 1e-6) << "text " << index;
    }
}

TEST(OnnxEncoder, EmbedsDifficultTexts)
{
    auto encoder = tiny_encoder();
    ASSERT_TRUE(encoder);
    std::string huge;
    while (huge.size() < 100'000) huge += "hello world ";
    const std::vector<std::string> texts{"", "?!...", "中文 中文", "Café ÉTÉ", "🙂🙂", "bad \xff\xfe bytes", huge};
    const auto embeddings = encoder->encode(texts);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().text;
    ASSERT_EQ(embeddings->size(), texts.size());
    for (const auto& vector : *embeddings) {
        ASSERT_EQ(vector.size(), embedding_dimensions);
        EXPECT_NEAR(embedder_norm(vector), 1.0, 1e-5);
    }
    // The empty text is [CLS] [SEP]: its vector is theirs.
    const auto framing = tiny_model_pooled({2, 3});
    EXPECT_NEAR((*embeddings)[0][0], framing[0], 1e-6);
}

TEST(OnnxEncoder, RefusesBadModelFilesWithAText)
{
    const auto good = read_model_files(tiny_model_folder());
    tbk::testing::TempFolder folder;
    ASSERT_TRUE(make_tiny_model(folder / "narrow.onnx", 8).has_value());
    struct BadModel {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    const std::vector<BadModel> cases{
        {"truncated", good.model_onnx.substr(0, good.model_onnx.size() / 2), "ONNX Runtime"},
        {"not ONNX", "this is not a model", "ONNX Runtime"},
        {"empty", "", "ONNX Runtime"},
        {"wrong output shape", read_text(folder / "narrow.onnx"), "au lieu de [lot, jetons, 384]"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        auto files = good;
        files.model_onnx = bad.bytes;
        const auto encoder = load_onnx_encoder(files, {.threads = 1});
        ASSERT_FALSE(encoder.has_value());
        EXPECT_NE(encoder.error().text.find(bad.expected), std::string::npos) << encoder.error().text;
    }
}

TEST(EmbedderSlot, BuildsOnceAndKeepsAFailureForTheProcess)
{
    int constructions = 0;
    EmbedderSlot slot([&]() -> Result<std::unique_ptr<TextEncoder>> {
        ++constructions;
        return fail("téléchargement de model.onnx : HTTP 404");
    });
    const std::vector<std::string> texts{"hello"};
    for (int call = 0; call < 3; ++call) {
        const auto batch = slot.embed_batch(texts);
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().text, "téléchargement de model.onnx : HTTP 404");
        const auto query = slot.embed_query("hello");
        ASSERT_FALSE(query.has_value());
        EXPECT_EQ(query.error().text, "téléchargement de model.onnx : HTTP 404");
    }
    EXPECT_EQ(constructions, 1);
}

TEST(EmbedderSlot, ConcurrentFirstCallsShareOneConstruction)
{
    std::atomic<int> constructions{0};
    std::atomic<int> arrived{0};
    constexpr int callers = 6;
    EmbedderSlot slot([&]() -> Result<std::unique_ptr<TextEncoder>> {
        ++constructions;
        // Give the other callers time to arrive while the construction runs.
        while (arrived.load() < callers) std::this_thread::yield();
        return tiny_encoder();
    });
    std::vector<std::thread> threads;
    std::vector<Result<Embedding>> results(callers, fail("not run"));
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            ++arrived;
            results[static_cast<std::size_t>(caller)] = slot.embed_query("hello world");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(constructions.load(), 1);
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(*result, results.front().value());
    }
}

TEST(EmbedderSlot, AnEmptyAnswerIsEmbeddingVide)
{
    EmbedderSlot slot([] {
        return Result<std::unique_ptr<TextEncoder>>(std::make_unique<ScriptedEncoder>(
            [](std::span<const std::string>) { return Result<std::vector<Embedding>>(std::vector<Embedding>{}); }));
    });
    const auto query = slot.embed_query("  spaces kept  ");
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().text, "embedding vide");
}

TEST(EmbedderSlot, QueriesAreEmbeddedUnchangedAndBatchFailuresAreRetried)
{
    std::vector<std::string> seen;
    int calls = 0;
    EmbedderSlot slot([&] {
        return Result<std::unique_ptr<TextEncoder>>(std::make_unique<ScriptedEncoder>(
            [&](std::span<const std::string> texts) -> Result<std::vector<Embedding>> {
                seen.assign(texts.begin(), texts.end());
                if (++calls == 1) return fail("lot refusé");
                return std::vector<Embedding>(texts.size(), Embedding(embedding_dimensions, 0.5f));
            }));
    });
    const auto first = slot.embed_query("  spaces kept  ");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "lot refusé");
    EXPECT_EQ(seen, std::vector<std::string>{"  spaces kept  "});
    const auto second = slot.embed_query("again");
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->size(), embedding_dimensions);
}

TEST(EmbedderSlot, AnExceptionPoisonsTheModel)
{
    EmbedderSlot slot([] {
        return Result<std::unique_ptr<TextEncoder>>(std::make_unique<ScriptedEncoder>(
            [](std::span<const std::string>) -> Result<std::vector<Embedding>> { throw std::runtime_error("boom"); }));
    });
    EXPECT_THROW((void)slot.embed_query("hello"), std::runtime_error);
    for (int call = 0; call < 2; ++call) {
        const auto after = slot.embed_query("hello");
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().text, "modèle empoisonné");
    }
}

TEST(EmbeddingBlob, IsLittleEndianBinary32InOrder)
{
    const std::vector<float> values{1.0f, -2.5f, 0.0f};
    const auto blob = embedding_blob(values);
    const std::string expected("\x00\x00\x80\x3f"
                               "\x00\x00\x20\xc0"
                               "\x00\x00\x00\x00",
                               12);
    EXPECT_EQ(blob, expected);
    EXPECT_EQ(embedding_blob(std::vector<float>(embedding_dimensions, 0.25f)).size(), 1536U);
    EXPECT_TRUE(embedding_blob({}).empty());
}

TEST(OnnxEncoder, RealModelFolderWhenGiven)
{
    const char* folder = std::getenv("TBK_EMBEDDER_MODEL_DIR");
    if (!folder || !folder[0]) GTEST_SKIP() << "set TBK_EMBEDDER_MODEL_DIR to a folder holding model.onnx and its tokenizer files";
    const auto encoder = load_onnx_encoder(read_model_files(folder));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().text;
    const std::vector<std::string> texts{"How do I build the project with CMake?", "Building the project using cmake",
                                         "The cat sleeps on the sofa."};
    const auto embeddings = (*encoder)->encode(texts);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().text;
    for (const auto& vector : *embeddings) EXPECT_NEAR(embedder_norm(vector), 1.0, 1e-5);
    EXPECT_GT(embedder_cosine((*embeddings)[0], (*embeddings)[1]), embedder_cosine((*embeddings)[0], (*embeddings)[2]));
}
