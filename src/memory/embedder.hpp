// The text embedder: turns texts into the 384-value sentence embeddings of the local model, on the
// CPU, through ONNX Runtime (loaded from beside the programs at first use). One model per process,
// built on the first call that needs a vector and kept for the process's life; a construction
// that failed is never retried in the same process. Also the byte form in which an embedding is
// bound to the vector index. Depends on core, memory/tokenizer and memory/model_hub.
#pragma once

#include "core/result.hpp"
#include "memory/model_hub.hpp"
#include "memory/tokenizer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::memory {

/// The size of every embedding of the model.
inline constexpr std::size_t embedding_dimensions = 384;
/// The longest input, in tokens, special tokens included; longer texts are cut.
inline constexpr std::size_t embedding_max_tokens = 512;

using Embedding = std::vector<float>;

/// Something that turns texts into embeddings, one per text in the same order.
/// Thread: one call at a time (the slot below serialises them).
class TextEncoder {
public:
    virtual ~TextEncoder() = default;
    [[nodiscard]] virtual Result<std::vector<Embedding>> encode(std::span<const std::string> texts) = 0;
};

/// How the ONNX Runtime encoder runs.
struct OnnxEncoderOptions {
    /// The runtime library; empty means libonnxruntime.so beside the program, or $TBK_ONNXRUNTIME.
    std::filesystem::path runtime_library;
    std::size_t max_tokens = embedding_max_tokens;
    /// Threads of one run; 0 means one per hardware thread.
    std::size_t threads = 0;
};

/// Loads the runtime (once per process), the tokenizer and the model from `files`, and checks
/// the model by running it once: inputs input_ids and attention_mask (token_type_ids when it
/// declares it), first output [batch, tokens, 384] floats. The outputs are mean-pooled over the
/// attention mask and scaled to unit length. The error says what is missing or wrong.
[[nodiscard]] Result<std::unique_ptr<TextEncoder>> load_onnx_encoder(const ModelFiles& files,
                                                                     const OnnxEncoderOptions& options = {});

/// One lazily built encoder behind its own mutex. The first call runs the factory (callers that
/// arrive meanwhile wait for it) and keeps its outcome: the encoder, or its error text, which
/// every later call returns. An exception that leaves the encoder poisons the slot ("modèle
/// empoisonné"). Thread: any.
class EmbedderSlot {
public:
    using Factory = std::function<Result<std::unique_ptr<TextEncoder>>()>;
    explicit EmbedderSlot(Factory factory) : m_factory(std::move(factory)) {}
    EmbedderSlot(const EmbedderSlot&) = delete;
    EmbedderSlot& operator=(const EmbedderSlot&) = delete;

    /// One embedding per text, in order; the construction's error, "modèle empoisonné", or the
    /// encoder's error (nothing kept; the next call tries again).
    [[nodiscard]] Result<std::vector<Embedding>> embed_batch(std::span<const std::string> texts);
    /// The embedding of `text` as given (no trimming, no prefix); "embedding vide" when the
    /// encoder gives none.
    [[nodiscard]] Result<Embedding> embed_query(std::string_view text);

private:
    /// The built encoder, or the construction's stored error.
    Result<TextEncoder*> built();

    Factory m_factory;
    std::once_flag m_once;
    std::optional<Result<std::unique_ptr<TextEncoder>>> m_outcome;
    std::mutex m_mutex;    ///< Serialises every use of the encoder.
    bool m_poisoned = false; ///< Written and read under m_mutex.
};

/// Builds the process's model: the model cache folder, the model files downloaded from the
/// model hub when missing and checked against their digests, then the ONNX Runtime encoder.
[[nodiscard]] Result<std::unique_ptr<TextEncoder>> init_embedder();

/// The process's one slot, built by init_embedder at its first use.
EmbedderSlot& embedder();

/// embedder().embed_batch(texts).
[[nodiscard]] Result<std::vector<Embedding>> embed_batch(std::span<const std::string> texts);
/// embedder().embed_query(text).
[[nodiscard]] Result<Embedding> embed_query(std::string_view text);

/// Each value as its 4 IEEE-754 binary32 bytes, little-endian, in order: the form the vector
/// index binds. Pure.
std::string embedding_blob(std::span<const float> values);

} // namespace tbk::memory
