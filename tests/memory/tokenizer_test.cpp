// The WordPiece tokenizer over the fixture's small vocabulary (tests/data/embedder).
#include "memory/tokenizer.hpp"

#include "core/files.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::memory;

namespace {

TokenizerFiles fixture_tokenizer_files()
{
    const auto folder = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "embedder";
    TokenizerFiles files;
    files.tokenizer_json = read_file_text(folder / "tokenizer.json").value_or("");
    files.config_json = read_file_text(folder / "config.json").value_or("");
    files.special_tokens_map_json = read_file_text(folder / "special_tokens_map.json").value_or("");
    files.tokenizer_config_json = read_file_text(folder / "tokenizer_config.json").value_or("");
    return files;
}

WordPieceTokenizer fixture_tokenizer(std::size_t max_length = 512)
{
    auto tokenizer = WordPieceTokenizer::from_files(fixture_tokenizer_files(), max_length);
    EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error().text;
    return std::move(tokenizer).value();
}

std::string joined_tokens(const WordPieceTokenizer& tokenizer, std::string_view text)
{
    const auto encoded = tokenizer.encode(text);
    std::string joined;
    for (const auto& token : tokenizer.token_texts(encoded.ids)) joined += (joined.empty() ? "" : " ") + token;
    return joined;
}

struct TokenCase {
    const char* name;
    std::string text;
    const char* tokens;
};

class TokenizerTable : public ::testing::TestWithParam<TokenCase> {};

} // namespace

TEST_P(TokenizerTable, SplitsNormalisesAndFrames)
{
    const auto tokenizer = fixture_tokenizer();
    EXPECT_EQ(joined_tokens(tokenizer, GetParam().text), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTable,
    ::testing::ValuesIn(std::vector<TokenCase>{
        {"Empty", "", "[CLS] [SEP]"},
        {"LowerCaseAndPunctuation", "Hello, WORLD!", "[CLS] hello , world ! [SEP]"},
        {"OnlyPunctuation", "?!.", "[CLS] ? ! . [SEP]"},
        {"AccentsStripped", "Café naïve RÉSUMÉ", "[CLS] cafe naive resume [SEP]"},
        {"SharpSKeptAsIs", "Straße", "[CLS] straße [SEP]"},
        {"ContinuationPieces", "Building tests", "[CLS] build ##ing test ##s [SEP]"},
        {"LongestPieceFirst", "unbelievable", "[CLS] un ##believ ##able [SEP]"},
        {"RepeatedContinuation", "aaa", "[CLS] a ##a ##a [SEP]"},
        {"UnknownWordIsOneToken", "xyzzy hello", "[CLS] [UNK] hello [SEP]"},
        {"WordWithAnUnmatchedTailIsUnknown", "buildx", "[CLS] [UNK] [SEP]"},
        {"ApostropheSplits", "don't", "[CLS] don ' t [SEP]"},
        {"SpecialTokenInTheText", "hello [MASK] world", "[CLS] hello [MASK] world [SEP]"},
        {"SpecialTokenIsCaseSensitive", "hello [mask]", "[CLS] hello [UNK] [UNK] [UNK] [SEP]"},
        {"IdeographsAreWords", "中文", "[CLS] 中 文 [SEP]"},
        {"EmojiIsUnknown", "hello 🙂", "[CLS] hello [UNK] [SEP]"},
        {"WhiteSpaceOfAllKinds", "hello\t\n\u00a0\u3000world", "[CLS] hello world [SEP]"},
        {"ControlCharactersDropped", "hel\x01lo\x7f", "[CLS] hello [SEP]"},
        {"InvalidUtf8Dropped", "hello \xff\xfe world", "[CLS] hello world [SEP]"},
        {"TooLongWordIsUnknown", std::string(101, 'a'), "[CLS] [UNK] [SEP]"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, TruncatesAtTheMaximumLengthKeepingTheSpecialTokens)
{
    const auto tokenizer = fixture_tokenizer(6);
    EXPECT_EQ(joined_tokens(tokenizer, "hello world hello world hello world"), "[CLS] hello world hello world [SEP]");
    // A word's pieces are cut too when the limit falls inside it.
    EXPECT_EQ(joined_tokens(tokenizer, "the the the unbelievable"), "[CLS] the the the un [SEP]");
}

TEST(Tokenizer, AHugeTextGivesAtMost512Tokens)
{
    const auto tokenizer = fixture_tokenizer();
    std::string text;
    while (text.size() < 100'000) text += "Hello, world! ";
    const auto encoded = tokenizer.encode(text);
    ASSERT_EQ(encoded.ids.size(), 512U);
    EXPECT_EQ(encoded.ids.front(), 2); // [CLS]
    EXPECT_EQ(encoded.ids.back(), 3);  // [SEP]
    EXPECT_EQ(encoded.type_ids, std::vector<std::int64_t>(512, 0));
}

TEST(Tokenizer, TheModelsOwnLimitLowersTheMaximum)
{
    auto files = fixture_tokenizer_files();
    files.tokenizer_config_json = R"({"model_max_length": 4})";
    const auto tokenizer = WordPieceTokenizer::from_files(files, 512);
    ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error().text;
    EXPECT_EQ(tokenizer->max_length(), 4U);
    EXPECT_EQ(joined_tokens(*tokenizer, "hello world the"), "[CLS] hello world [SEP]");
}

TEST(Tokenizer, PadsABatchToItsLongestTextWithAMask)
{
    const auto tokenizer = fixture_tokenizer();
    const std::vector<TokenizedText> texts{tokenizer.encode("hello"), tokenizer.encode("hello world the")};
    const auto batch = pad_batch(texts, tokenizer.pad_id());
    ASSERT_EQ(batch.rows, 2U);
    ASSERT_EQ(batch.columns, 5U);
    EXPECT_EQ(batch.ids, (std::vector<std::int64_t>{2, 20, 3, 0, 0, 2, 20, 21, 5, 3}));
    EXPECT_EQ(batch.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(batch.type_ids, std::vector<std::int64_t>(10, 0));
}

TEST(Tokenizer, RefusesComponentsItDoesNotImplement)
{
    struct Change {
        const char* pointer;
        const char* value;
        const char* expected;
    };
    const std::vector<Change> changes{
        {"/normalizer", R"({"type": "NFKC"})", "normaliseur « NFKC »"},
        {"/pre_tokenizer", R"({"type": "ByteLevel"})", "pré-tokeniseur « ByteLevel »"},
        {"/pre_tokenizer", "null", "pré-tokeniseur « aucun »"},
        {"/model/type", R"("BPE")", "modèle « BPE »"},
        {"/model/unk_token", R"("<unk>")", "jeton inconnu « <unk> »"},
        {"/post_processor", R"({"type": "RobertaProcessing"})", "post-traitement « RobertaProcessing »"},
        {"/added_tokens/0/lstrip", "true", "« lstrip »"},
        {"/added_tokens/0/normalized", "true", "« normalized »"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.pointer);
        auto files = fixture_tokenizer_files();
        auto json = Json::parse(files.tokenizer_json);
        json[Json::json_pointer(change.pointer)] = Json::parse(change.value);
        files.tokenizer_json = json.dump();
        const auto tokenizer = WordPieceTokenizer::from_files(files, 512);
        ASSERT_FALSE(tokenizer.has_value());
        EXPECT_NE(tokenizer.error().text.find(change.expected), std::string::npos) << tokenizer.error().text;
    }
    auto files = fixture_tokenizer_files();
    files.tokenizer_json = "{not json";
    const auto broken = WordPieceTokenizer::from_files(files, 512);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().text.find("tokenizer.json illisible"), std::string::npos) << broken.error().text;
}
