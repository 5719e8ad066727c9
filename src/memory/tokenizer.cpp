#include "memory/tokenizer.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace tbk::memory {

namespace {

Result<Json> parse_tokenizer_file(std::string_view name, std::string_view text)
{
    auto value = parse_json(text);
    if (!value) return fail(fmt::format("{} illisible : {}", name, value.error().text));
    if (!value->is_object()) return fail(fmt::format("{} : un objet JSON est attendu", name));
    return std::move(*value);
}

/// `object[key]` when it is a boolean; `fallback` when absent or null.
Result<bool> boolean_field(const Json& object, std::string_view file, const char* key, bool fallback)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (!found->is_boolean()) return fail(fmt::format("{} : « {} » doit être un booléen", file, key));
    return found->get<bool>();
}

Result<std::string> text_field(const Json& object, std::string_view file, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return fail(fmt::format("{} : « {} » absent", file, key));
    return found->get<std::string>();
}

std::string component_type(const Json& component)
{
    const auto type = component.find("type");
    return type != component.end() && type->is_string() ? type->get<std::string>() : std::string("?");
}

/// The ideographs that the BERT normaliser sets apart with spaces, each one a word of its own.
bool is_cjk_ideograph(char32_t code)
{
    return (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0x3400 && code <= 0x4DBF)
        || (code >= 0x20000 && code <= 0x2A6DF) || (code >= 0x2A700 && code <= 0x2B73F)
        || (code >= 0x2B740 && code <= 0x2B81F) || (code >= 0x2B920 && code <= 0x2CEAF)
        || (code >= 0xF900 && code <= 0xFAFF) || (code >= 0x2F800 && code <= 0x2FA1F);
}

/// The BERT pre-tokeniser's punctuation: ASCII punctuation and symbols, and Unicode P*.
bool is_split_punctuation(char32_t code)
{
    if (code < 0x80) return (code >= 33 && code <= 47) || (code >= 58 && code <= 64) || (code >= 91 && code <= 96)
        || (code >= 123 && code <= 126);
    return unicode::is_punctuation(code);
}

} // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::from_files(const TokenizerFiles& files, std::size_t max_length)
{
    constexpr std::string_view file = "tokenizer.json";
    const auto root = TRY(parse_tokenizer_file(file, files.tokenizer_json));
    WordPieceTokenizer tokenizer;

    // The vocabulary and the WordPiece model.
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) return fail("tokenizer.json : « model » absent");
    if (component_type(*model) != "WordPiece")
        return fail(fmt::format("tokenizer.json : modèle « {} » non pris en charge (WordPiece attendu)", component_type(*model)));
    const auto vocabulary = model->find("vocab");
    if (vocabulary == model->end() || !vocabulary->is_object() || vocabulary->empty())
        return fail("tokenizer.json : vocabulaire WordPiece absent");
    for (const auto& [token, id] : vocabulary->items()) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0)
            return fail(fmt::format("tokenizer.json : identifiant invalide pour « {} »", token));
        const auto value = id.get<std::int64_t>();
        tokenizer.m_vocabulary.emplace(token, value);
        if (static_cast<std::size_t>(value) >= tokenizer.m_id_texts.size())
            tokenizer.m_id_texts.resize(static_cast<std::size_t>(value) + 1, "?");
        tokenizer.m_id_texts[static_cast<std::size_t>(value)] = token;
    }
    const auto unknown = TRY(text_field(*model, file, "unk_token"));
    const auto unknown_id = tokenizer.m_vocabulary.find(unknown);
    if (unknown_id == tokenizer.m_vocabulary.end())
        return fail(fmt::format("tokenizer.json : le jeton inconnu « {} » n'est pas dans le vocabulaire", unknown));
    tokenizer.m_unknown_id = unknown_id->second;
    if (const auto prefix = model->find("continuing_subword_prefix"); prefix != model->end() && prefix->is_string())
        tokenizer.m_prefix = prefix->get<std::string>();
    if (const auto limit = model->find("max_input_chars_per_word"); limit != model->end() && limit->is_number_unsigned())
        tokenizer.m_max_word_characters = limit->get<std::size_t>();

    // The normaliser: BERT's, or none.
    if (const auto normalizer = root.find("normalizer"); normalizer != root.end() && !normalizer->is_null()) {
        if (component_type(*normalizer) != "BertNormalizer")
            return fail(fmt::format("tokenizer.json : normaliseur « {} » non pris en charge", component_type(*normalizer)));
        tokenizer.m_clean_text = TRY(boolean_field(*normalizer, file, "clean_text", true));
        tokenizer.m_chinese_characters = TRY(boolean_field(*normalizer, file, "handle_chinese_chars", true));
        tokenizer.m_lowercase = TRY(boolean_field(*normalizer, file, "lowercase", true));
        // Without its own setting, accents go with lower-casing.
        tokenizer.m_strip_accents = TRY(boolean_field(*normalizer, file, "strip_accents", tokenizer.m_lowercase));
    } else {
        tokenizer.m_clean_text = tokenizer.m_chinese_characters = tokenizer.m_lowercase = tokenizer.m_strip_accents = false;
    }

    const auto pre_tokenizer = root.find("pre_tokenizer");
    if (pre_tokenizer == root.end() || !pre_tokenizer->is_object() || component_type(*pre_tokenizer) != "BertPreTokenizer")
        return fail(fmt::format("tokenizer.json : pré-tokeniseur « {} » non pris en charge (BertPreTokenizer attendu)",
                                pre_tokenizer == root.end() || pre_tokenizer->is_null() ? std::string("aucun")
                                                                                          : component_type(*pre_tokenizer)));

    // Added tokens are found in the raw text, before normalisation.
    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
        for (const auto& token : *added) {
            if (!token.is_object()) return fail("tokenizer.json : « added_tokens » mal formé");
            const auto content = TRY(text_field(token, file, "content"));
            const auto id = token.find("id");
            if (id == token.end() || !id->is_number_integer()) return fail("tokenizer.json : jeton ajouté sans « id »");
            for (const char* option : {"lstrip", "rstrip", "single_word", "normalized"}) {
                if (TRY(boolean_field(token, file, option, false)))
                    return fail(fmt::format("tokenizer.json : jeton ajouté « {} » avec « {} » non pris en charge", content, option));
            }
            if (content.empty()) continue;
            tokenizer.m_added.push_back({content, id->get<std::int64_t>()});
        }
        std::stable_sort(tokenizer.m_added.begin(), tokenizer.m_added.end(),
                         [](const AddedToken& left, const AddedToken& right) { return left.content.size() > right.content.size(); });
    }

    // The special tokens around a single text.
    const auto post = root.find("post_processor");
    if (post == root.end() || post->is_null()) {
        tokenizer.m_template.push_back({true, 0, 0});
    } else if (component_type(*post) == "TemplateProcessing") {
        const auto single = post->find("single");
        const auto specials = post->find("special_tokens");
        if (single == post->end() || !single->is_array()) return fail("tokenizer.json : gabarit « single » absent");
        for (const auto& piece : *single) {
            if (const auto sequence = piece.find("Sequence"); sequence != piece.end()) {
                tokenizer.m_template.push_back({true, 0, sequence->value("type_id", std::int64_t{0})});
                continue;
            }
            const auto special = piece.find("SpecialToken");
            if (special == piece.end() || !special->is_object()) return fail("tokenizer.json : pièce de gabarit inconnue");
            const auto name = TRY(text_field(*special, file, "id"));
            const auto type_id = special->value("type_id", std::int64_t{0});
            if (specials == post->end() || !specials->contains(name) || !(*specials)[name].contains("ids"))
                return fail(fmt::format("tokenizer.json : jeton spécial « {} » sans identifiant", name));
            for (const auto& id : (*specials)[name]["ids"]) {
                if (!id.is_number_integer()) return fail(fmt::format("tokenizer.json : jeton spécial « {} » mal formé", name));
                tokenizer.m_template.push_back({false, id.get<std::int64_t>(), type_id});
            }
        }
    } else if (component_type(*post) == "BertProcessing") {
        for (const char* key : {"cls", "sep"}) {
            const auto pair = post->find(key);
            if (pair == post->end() || !pair->is_array() || pair->size() != 2 || !(*pair)[1].is_number_integer())
                return fail(fmt::format("tokenizer.json : BertProcessing sans « {} »", key));
            if (std::string_view(key) == "sep") tokenizer.m_template.push_back({true, 0, 0});
            tokenizer.m_template.push_back({false, (*pair)[1].get<std::int64_t>(), 0});
        }
    } else {
        return fail(fmt::format("tokenizer.json : post-traitement « {} » non pris en charge", component_type(*post)));
    }
    if (std::count_if(tokenizer.m_template.begin(), tokenizer.m_template.end(), [](const auto& piece) { return piece.is_sequence; }) != 1)
        return fail("tokenizer.json : le gabarit « single » doit contenir une seule séquence");

    // The model's own limits and its padding token.
    const auto config = TRY(parse_tokenizer_file("config.json", files.config_json));
    const auto special_map = TRY(parse_tokenizer_file("special_tokens_map.json", files.special_tokens_map_json));
    const auto tokenizer_config = TRY(parse_tokenizer_file("tokenizer_config.json", files.tokenizer_config_json));
    tokenizer.m_max_length = max_length;
    if (const auto model_max = tokenizer_config.find("model_max_length"); model_max != tokenizer_config.end() && model_max->is_number()) {
        // Models without a limit write a huge float here.
        const double value = model_max->get<double>();
        if (value >= 1 && value < static_cast<double>(tokenizer.m_max_length))
            tokenizer.m_max_length = static_cast<std::size_t>(value);
    }
    if (const auto pad = config.find("pad_token_id"); pad != config.end() && pad->is_number_integer()) {
        tokenizer.m_pad_id = pad->get<std::int64_t>();
    } else {
        const auto pad_token = special_map.find("pad_token");
        std::string pad_text;
        if (pad_token != special_map.end() && pad_token->is_string()) pad_text = pad_token->get<std::string>();
        else if (pad_token != special_map.end() && pad_token->is_object()) pad_text = pad_token->value("content", "");
        const auto found = tokenizer.m_vocabulary.find(pad_text);
        if (found == tokenizer.m_vocabulary.end())
            return fail("config.json : « pad_token_id » absent et special_tokens_map.json sans « pad_token » connu");
        tokenizer.m_pad_id = found->second;
    }
    const auto specials = static_cast<std::size_t>(std::count_if(
        tokenizer.m_template.begin(), tokenizer.m_template.end(), [](const auto& piece) { return !piece.is_sequence; }));
    if (tokenizer.m_max_length <= specials)
        return fail(fmt::format("longueur maximale {} trop courte pour les jetons spéciaux", tokenizer.m_max_length));
    return tokenizer;
}

void WordPieceTokenizer::append_word_pieces(std::string_view word, std::vector<std::int64_t>& ids, std::size_t limit) const
{
    // Byte offsets of the word's characters, and one past the last.
    std::vector<std::size_t> offsets;
    for (std::size_t position = 0; position < word.size();) {
        offsets.push_back(position);
        position += std::max<std::size_t>(1, unicode::first_code_point(word.substr(position)).second);
    }
    offsets.push_back(word.size());
    const std::size_t characters = offsets.size() - 1;
    if (characters > m_max_word_characters) {
        ids.push_back(m_unknown_id);
        return;
    }
    // Greedy longest match from the left; one piece that matches nothing makes the whole word unknown.
    std::vector<std::int64_t> pieces;
    std::string candidate;
    for (std::size_t start = 0; start < characters;) {
        std::size_t end = characters;
        std::int64_t found = -1;
        for (; end > start; --end) {
            candidate.assign(start > 0 ? m_prefix : std::string());
            candidate.append(word.substr(offsets[start], offsets[end] - offsets[start]));
            if (const auto match = m_vocabulary.find(candidate); match != m_vocabulary.end()) {
                found = match->second;
                break;
            }
        }
        if (found < 0) {
            ids.push_back(m_unknown_id);
            return;
        }
        pieces.push_back(found);
        start = end;
    }
    for (const auto piece : pieces) {
        if (ids.size() >= limit) return;
        ids.push_back(piece);
    }
}

void WordPieceTokenizer::append_text_ids(std::string_view text, std::vector<std::int64_t>& ids, std::size_t limit) const
{
    // Normalise: drop controls, turn white space into spaces, set ideographs apart, take accents
    // off, lower-case; then split into words at white space and around each punctuation mark.
    std::string normalised;
    normalised.reserve(text.size());
    for (const char32_t code : unicode::code_points(text)) {
        if (m_clean_text) {
            if (code == 0 || code == 0xFFFD) continue;
            if (code != '\t' && code != '\n' && code != '\r' && unicode::is_other(code)) continue;
            if (unicode::is_white_space(code)) {
                normalised += ' ';
                continue;
            }
        }
        if (m_chinese_characters && is_cjk_ideograph(code)) {
            normalised += ' ';
            unicode::append_utf8(normalised, code);
            normalised += ' ';
            continue;
        }
        unicode::append_utf8(normalised, code);
    }
    if (m_strip_accents) {
        std::string stripped;
        for (const char32_t code : unicode::code_points(unicode::decompose_canonical(normalised)))
            if (!unicode::is_nonspacing_mark(code)) unicode::append_utf8(stripped, code);
        normalised = std::move(stripped);
    }
    if (m_lowercase) normalised = unicode::to_lower(normalised);

    std::string word;
    const auto close_word = [&] {
        if (!word.empty() && ids.size() < limit) append_word_pieces(word, ids, limit);
        word.clear();
    };
    for (std::size_t position = 0; position < normalised.size() && ids.size() < limit;) {
        const auto [code, length] = unicode::first_code_point(std::string_view(normalised).substr(position));
        const auto character = std::string_view(normalised).substr(position, std::max<std::size_t>(1, length));
        position += character.size();
        if (unicode::is_white_space(code)) {
            close_word();
        } else if (is_split_punctuation(code)) {
            close_word();
            word = character;
            close_word();
        } else {
            word += character;
        }
    }
    close_word();
}

TokenizedText WordPieceTokenizer::encode(std::string_view raw) const
{
    const std::string text = sanitised_utf8(raw);
    const std::size_t specials = static_cast<std::size_t>(
        std::count_if(m_template.begin(), m_template.end(), [](const auto& piece) { return !piece.is_sequence; }));
    // Truncation keeps the start of the text: room is left for the special tokens.
    const std::size_t limit = m_max_length - specials;

    std::vector<std::int64_t> sequence;
    std::size_t plain_start = 0;
    for (std::size_t position = 0; position < text.size() && sequence.size() < limit;) {
        const AddedToken* match = nullptr;
        for (const auto& token : m_added) {
            if (std::string_view(text).substr(position).starts_with(token.content)) {
                match = &token;
                break;
            }
        }
        if (!match) {
            ++position;
            continue;
        }
        append_text_ids(std::string_view(text).substr(plain_start, position - plain_start), sequence, limit);
        if (sequence.size() < limit) sequence.push_back(match->id);
        position += match->content.size();
        plain_start = position;
    }
    if (plain_start < text.size()) append_text_ids(std::string_view(text).substr(plain_start), sequence, limit);

    TokenizedText out;
    out.ids.reserve(sequence.size() + specials);
    for (const auto& piece : m_template) {
        if (piece.is_sequence) {
            out.ids.insert(out.ids.end(), sequence.begin(), sequence.end());
            out.type_ids.insert(out.type_ids.end(), sequence.size(), piece.type_id);
        } else {
            out.ids.push_back(piece.id);
            out.type_ids.push_back(piece.type_id);
        }
    }
    return out;
}

std::vector<std::string> WordPieceTokenizer::token_texts(std::span<const std::int64_t> ids) const
{
    std::vector<std::string> texts;
    for (const auto id : ids)
        texts.push_back(id >= 0 && static_cast<std::size_t>(id) < m_id_texts.size() ? m_id_texts[static_cast<std::size_t>(id)] : "?");
    return texts;
}

PaddedBatch pad_batch(std::span<const TokenizedText> texts, std::int64_t pad_id)
{
    PaddedBatch batch;
    batch.rows = texts.size();
    for (const auto& text : texts) batch.columns = std::max(batch.columns, text.ids.size());
    batch.ids.assign(batch.rows * batch.columns, pad_id);
    batch.attention_mask.assign(batch.rows * batch.columns, 0);
    batch.type_ids.assign(batch.rows * batch.columns, 0);
    for (std::size_t row = 0; row < batch.rows; ++row) {
        const auto& text = texts[row];
        const auto offset = row * batch.columns;
        std::copy(text.ids.begin(), text.ids.end(), batch.ids.begin() + static_cast<std::ptrdiff_t>(offset));
        std::copy(text.type_ids.begin(), text.type_ids.end(), batch.type_ids.begin() + static_cast<std::ptrdiff_t>(offset));
        std::fill_n(batch.attention_mask.begin() + static_cast<std::ptrdiff_t>(offset), text.ids.size(), 1);
    }
    return batch;
}

} // namespace tbk::memory
