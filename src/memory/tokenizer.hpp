// The WordPiece tokenizer of the sentence-embedding model: reads what the model's tokenizer files
// declare (a BERT normaliser, the BERT pre-tokeniser, a WordPiece vocabulary with its
// continuation prefix and unknown token, the special tokens and the template that places them)
// and turns texts into token ids, truncated to a maximum length and padded into a batch with an
// attention mask. A component of another kind is refused with a text that names it, never
// approximated. Depends on core (json, unicode, utf8).
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tbk::memory {

/// The texts of the four tokenizer files of a model folder.
struct TokenizerFiles {
    std::string tokenizer_json;         ///< "tokenizer.json": the whole pipeline and the vocabulary.
    std::string config_json;            ///< "config.json": `pad_token_id`.
    std::string special_tokens_map_json; ///< "special_tokens_map.json": `pad_token`.
    std::string tokenizer_config_json;  ///< "tokenizer_config.json": `model_max_length`.
};

/// One text as model input, special tokens included.
struct TokenizedText {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
};

/// Texts padded to the longest one, row after row, as the model's three inputs take them.
struct PaddedBatch {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<std::int64_t> ids;            ///< rows x columns; padding is the pad id.
    std::vector<std::int64_t> attention_mask; ///< 1 for a token, 0 for padding.
    std::vector<std::int64_t> type_ids;       ///< the token type ids; 0 for padding.
};

/// Immutable once built. Thread: any (encode is const and keeps no state).
class WordPieceTokenizer {
public:
    /// Builds the tokenizer from the files' texts. `max_length` caps every encoding (special
    /// tokens included); the model's own `model_max_length` lowers it further. The error names
    /// the file and the component or key that is missing or not implemented.
    [[nodiscard]] static Result<WordPieceTokenizer> from_files(const TokenizerFiles& files, std::size_t max_length);

    /// The ids of `text`: its special tokens as written, the rest normalised, split and cut into
    /// vocabulary pieces, cut to the maximum length, then framed by the template's special
    /// tokens. Ill-formed UTF-8 is replaced first. Never fails.
    TokenizedText encode(std::string_view text) const;

    /// The vocabulary's texts of `ids` (for diagnostics and tests); "?" for an unknown id.
    std::vector<std::string> token_texts(std::span<const std::int64_t> ids) const;

    std::int64_t pad_id() const { return m_pad_id; }
    std::size_t max_length() const { return m_max_length; }

private:
    struct TemplatePiece {
        bool is_sequence = false; ///< The text's own tokens; else one special token.
        std::int64_t id = 0;      ///< The special token's id.
        std::int64_t type_id = 0;
    };
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };

    WordPieceTokenizer() = default;
    void append_word_pieces(std::string_view word, std::vector<std::int64_t>& ids, std::size_t limit) const;
    void append_text_ids(std::string_view text, std::vector<std::int64_t>& ids, std::size_t limit) const;

    std::unordered_map<std::string, std::int64_t> m_vocabulary;
    std::vector<std::string> m_id_texts;
    std::vector<AddedToken> m_added; ///< Longest first, so the longest match wins.
    std::vector<TemplatePiece> m_template;
    std::string m_prefix = "##";
    std::int64_t m_unknown_id = 0;
    std::size_t m_max_word_characters = 100;
    bool m_clean_text = true;
    bool m_chinese_characters = true;
    bool m_strip_accents = true;
    bool m_lowercase = true;
    std::int64_t m_pad_id = 0;
    std::size_t m_max_length = 512;
};

/// Pads `texts` to the longest of them with `pad_id`. Pure.
PaddedBatch pad_batch(std::span<const TokenizedText> texts, std::int64_t pad_id);

} // namespace tbk::memory
