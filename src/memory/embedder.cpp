#include "memory/embedder.hpp"

#include "memory/model_hub.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <fmt/format.h>
#include <numeric>
#include <onnxruntime_c_api.h>
#include <thread>

namespace tbk::memory {

namespace {

/// The runtime: the library, its API table and the process's one environment. Loaded once;
/// kept until the process ends (sessions of every encoder refer to the environment).
struct OrtRuntime {
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
};

std::filesystem::path program_folder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : self.parent_path();
}

Result<OrtRuntime> load_runtime_once(const std::filesystem::path& requested)
{
    std::filesystem::path library = requested;
    if (library.empty()) {
        const char* override_path = std::getenv("TBK_ONNXRUNTIME");
        library = override_path && override_path[0] ? std::filesystem::path(override_path)
                                                    : program_folder() / "libonnxruntime.so";
    }
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(fmt::format("ONNX Runtime introuvable ({})", ::dlerror()));
    using GetApiBase = const OrtApiBase* (*)();
    const auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api)
        return fail(fmt::format("ONNX Runtime {} ne fournit pas l'API {} attendue",
                                base ? base->GetVersionString() : "?", ORT_API_VERSION));
    OrtRuntime runtime{api, nullptr};
    // The runtime's own log would go to standard error; every failure reaches us as a status.
    if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "tallowbrook-embedder", &runtime.env)) {
        std::string text = api->GetErrorMessage(status);
        api->ReleaseStatus(status);
        return fail("ONNX Runtime : " + text);
    }
    return runtime;
}

/// The runtime, loaded at the first call; the first call's outcome stays for the process.
Result<OrtRuntime> runtime(const std::filesystem::path& library)
{
    static std::once_flag once;
    static std::optional<Result<OrtRuntime>> outcome;
    std::call_once(once, [&] { outcome = load_runtime_once(library); });
    return *outcome;
}

/// Owners of the runtime's objects.
template <class T>
struct OrtOwned {
    const OrtApi* api = nullptr;
    T* object = nullptr;
    void (*release)(T*) = nullptr;
    OrtOwned() = default;
    OrtOwned(const OrtApi* api_, void (*release_)(T*)) : api(api_), release(release_) {}
    OrtOwned(const OrtOwned&) = delete;
    OrtOwned& operator=(const OrtOwned&) = delete;
    OrtOwned(OrtOwned&& other) noexcept
        : api(other.api), object(std::exchange(other.object, nullptr)), release(other.release)
    {
    }
    ~OrtOwned()
    {
        if (object) release(object);
    }
};

class OnnxEncoder final : public TextEncoder {
public:
    OnnxEncoder(const OrtApi* api, WordPieceTokenizer tokenizer)
        : m_api(api), m_tokenizer(std::move(tokenizer)), m_session(api, api->ReleaseSession),
          m_memory(api, api->ReleaseMemoryInfo)
    {
    }

    Result<void> open(const OrtEnv* env, const std::string& model, const OnnxEncoderOptions& options)
    {
        OrtOwned<OrtSessionOptions> session_options(m_api, m_api->ReleaseSessionOptions);
        TRY_VOID(check(m_api->CreateSessionOptions(&session_options.object)));
        TRY_VOID(check(m_api->SetSessionGraphOptimizationLevel(session_options.object, ORT_ENABLE_ALL)));
        const auto threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        TRY_VOID(check(m_api->SetIntraOpNumThreads(session_options.object, static_cast<int>(threads))));
        // A desktop program: idle threads sleep instead of spinning on every core between runs.
        TRY_VOID(check(m_api->AddSessionConfigEntry(session_options.object, "session.intra_op.allow_spinning", "0")));
        TRY_VOID(check(m_api->AddSessionConfigEntry(session_options.object, "session.inter_op.allow_spinning", "0")));
        // The runtime picks the device itself, favouring efficiency (the CPU here).
        TRY_VOID(check(m_api->SessionOptionsSetEpSelectionPolicy(session_options.object,
                                                                 OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)));
        TRY_VOID(check(m_api->CreateSessionFromArray(env, model.data(), model.size(), session_options.object,
                                                     &m_session.object)));
        TRY_VOID(check(m_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m_memory.object)));
        TRY_VOID(read_signature());
        // One run proves that the model takes our inputs and gives 384 values per token.
        const std::string probe = "ok";
        TRY(encode(std::span<const std::string>(&probe, 1)));
        return {};
    }

    Result<std::vector<Embedding>> encode(std::span<const std::string> texts) override
    {
        std::vector<TokenizedText> tokenized;
        tokenized.reserve(texts.size());
        for (const auto& text : texts) tokenized.push_back(m_tokenizer.encode(text));
        // Shortest first, in runs that bound the padded batch: similar lengths waste little on
        // padding, and a huge list never becomes one huge tensor.
        std::vector<std::size_t> order(texts.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
            return tokenized[left].ids.size() < tokenized[right].ids.size();
        });
        std::vector<Embedding> embeddings(texts.size());
        std::vector<TokenizedText> run;
        std::vector<std::size_t> run_indexes;
        for (std::size_t position = 0; position < order.size();) {
            run.clear();
            run_indexes.clear();
            // Sorted ascending, so the last text added is the longest of the run.
            while (position < order.size() && run.size() < max_run_texts
                   && (run.size() + 1) * tokenized[order[position]].ids.size() <= max_run_tokens) {
                run.push_back(std::move(tokenized[order[position]]));
                run_indexes.push_back(order[position]);
                ++position;
            }
            if (run.empty()) { // one text longer than the token budget runs alone
                run.push_back(std::move(tokenized[order[position]]));
                run_indexes.push_back(order[position]);
                ++position;
            }
            auto pooled = TRY(run_batch(pad_batch(run, m_tokenizer.pad_id())));
            for (std::size_t row = 0; row < run_indexes.size(); ++row) embeddings[run_indexes[row]] = std::move(pooled[row]);
        }
        return embeddings;
    }

private:
    static constexpr std::size_t max_run_texts = 64;
    static constexpr std::size_t max_run_tokens = 16384;

    Result<void> check(OrtStatus* status) const
    {
        if (!status) return {};
        std::string text = fmt::format("ONNX Runtime : {}", m_api->GetErrorMessage(status));
        m_api->ReleaseStatus(status);
        return fail(std::move(text));
    }

    Result<std::vector<std::string>> names(bool inputs)
    {
        OrtAllocator* allocator = nullptr;
        TRY_VOID(check(m_api->GetAllocatorWithDefaultOptions(&allocator)));
        std::size_t count = 0;
        TRY_VOID(check(inputs ? m_api->SessionGetInputCount(m_session.object, &count)
                              : m_api->SessionGetOutputCount(m_session.object, &count)));
        std::vector<std::string> out;
        for (std::size_t index = 0; index < count; ++index) {
            char* name = nullptr;
            TRY_VOID(check(inputs ? m_api->SessionGetInputName(m_session.object, index, allocator, &name)
                                  : m_api->SessionGetOutputName(m_session.object, index, allocator, &name)));
            out.emplace_back(name);
            // A failed free leaves only its status to release.
            if (OrtStatus* status = m_api->AllocatorFree(allocator, name)) m_api->ReleaseStatus(status);
        }
        return out;
    }

    Result<void> read_signature()
    {
        const auto inputs = TRY(names(true));
        const auto outputs = TRY(names(false));
        for (const char* required : {"input_ids", "attention_mask"})
            if (std::find(inputs.begin(), inputs.end(), required) == inputs.end())
                return fail(fmt::format("modèle d'embedding sans entrée « {} »", required));
        for (const auto& input : inputs) {
            if (input == "token_type_ids") m_uses_type_ids = true;
            else if (input != "input_ids" && input != "attention_mask")
                return fail(fmt::format("modèle d'embedding : entrée « {} » inconnue", input));
        }
        if (outputs.empty()) return fail("modèle d'embedding sans sortie");
        const auto hidden = std::find(outputs.begin(), outputs.end(), "last_hidden_state");
        m_output = hidden != outputs.end() ? *hidden : outputs.front();
        return {};
    }

    /// Runs one padded batch and pools each row into a unit vector.
    Result<std::vector<Embedding>> run_batch(PaddedBatch batch)
    {
        const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.columns)};
        std::vector<OrtOwned<OrtValue>> inputs;
        std::vector<const char*> input_names;
        const auto add_input = [&](const char* name, std::vector<std::int64_t>& values) -> Result<void> {
            inputs.emplace_back(m_api, m_api->ReleaseValue);
            TRY_VOID(check(m_api->CreateTensorWithDataAsOrtValue(m_memory.object, values.data(), values.size() * sizeof(std::int64_t),
                                                                 shape.data(), shape.size(),
                                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs.back().object)));
            input_names.push_back(name);
            return {};
        };
        inputs.reserve(3);
        TRY_VOID(add_input("input_ids", batch.ids));
        TRY_VOID(add_input("attention_mask", batch.attention_mask));
        if (m_uses_type_ids) TRY_VOID(add_input("token_type_ids", batch.type_ids));
        std::vector<const OrtValue*> input_values;
        for (const auto& input : inputs) input_values.push_back(input.object);

        OrtOwned<OrtValue> output(m_api, m_api->ReleaseValue);
        const char* output_name = m_output.c_str();
        TRY_VOID(check(m_api->Run(m_session.object, nullptr, input_names.data(), input_values.data(), input_values.size(),
                                  &output_name, 1, &output.object)));

        OrtOwned<OrtTensorTypeAndShapeInfo> info(m_api, m_api->ReleaseTensorTypeAndShapeInfo);
        TRY_VOID(check(m_api->GetTensorTypeAndShape(output.object, &info.object)));
        ONNXTensorElementDataType type{};
        TRY_VOID(check(m_api->GetTensorElementType(info.object, &type)));
        std::size_t rank = 0;
        TRY_VOID(check(m_api->GetDimensionsCount(info.object, &rank)));
        std::vector<std::int64_t> dimensions(rank);
        TRY_VOID(check(m_api->GetDimensions(info.object, dimensions.data(), rank)));
        const bool expected_shape = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && rank == 3
            && dimensions[0] == shape[0] && dimensions[1] == shape[1]
            && dimensions[2] == static_cast<std::int64_t>(embedding_dimensions);
        if (!expected_shape) {
            std::string described;
            for (const auto dimension : dimensions) described += (described.empty() ? "" : ", ") + std::to_string(dimension);
            return fail(fmt::format("modèle d'embedding : sortie « {} » de forme [{}] au lieu de [lot, jetons, {}] en float",
                                    m_output, described, embedding_dimensions));
        }
        float* hidden = nullptr;
        TRY_VOID(check(m_api->GetTensorMutableData(output.object, reinterpret_cast<void**>(&hidden))));

        // Mean over the tokens the mask keeps, then unit length.
        std::vector<Embedding> pooled(batch.rows, Embedding(embedding_dimensions, 0.0f));
        for (std::size_t row = 0; row < batch.rows; ++row) {
            auto& vector = pooled[row];
            std::vector<double> sum(embedding_dimensions, 0.0);
            double kept = 0;
            for (std::size_t column = 0; column < batch.columns; ++column) {
                if (!batch.attention_mask[row * batch.columns + column]) continue;
                kept += 1;
                const float* token = hidden + (row * batch.columns + column) * embedding_dimensions;
                for (std::size_t dimension = 0; dimension < embedding_dimensions; ++dimension) sum[dimension] += token[dimension];
            }
            double norm = 0;
            for (auto& value : sum) {
                value /= std::max(kept, 1e-9);
                norm += value * value;
            }
            norm = std::max(std::sqrt(norm), 1e-12);
            for (std::size_t dimension = 0; dimension < embedding_dimensions; ++dimension)
                vector[dimension] = static_cast<float>(sum[dimension] / norm);
        }
        return pooled;
    }

    const OrtApi* m_api;
    WordPieceTokenizer m_tokenizer;
    OrtOwned<OrtSession> m_session;
    OrtOwned<OrtMemoryInfo> m_memory;
    bool m_uses_type_ids = false;
    std::string m_output;
};

} // namespace

Result<std::unique_ptr<TextEncoder>> load_onnx_encoder(const ModelFiles& files, const OnnxEncoderOptions& options)
{
    auto tokenizer = TRY(WordPieceTokenizer::from_files(files.tokenizer, options.max_tokens));
    const auto loaded = TRY(runtime(options.runtime_library));
    auto encoder = std::make_unique<OnnxEncoder>(loaded.api, std::move(tokenizer));
    TRY_VOID(encoder->open(loaded.env, files.model_onnx, options));
    return std::unique_ptr<TextEncoder>(std::move(encoder));
}

Result<TextEncoder*> EmbedderSlot::built()
{
    std::call_once(m_once, [this] { m_outcome = m_factory(); });
    if (!m_outcome->has_value()) return fail(m_outcome->error().text);
    return m_outcome->value().get();
}

Result<std::vector<Embedding>> EmbedderSlot::embed_batch(std::span<const std::string> texts)
{
    auto* encoder = TRY(built());
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return fail("modèle empoisonné");
    struct PoisonOnThrow {
        bool& poisoned;
        int exceptions = std::uncaught_exceptions();
        ~PoisonOnThrow()
        {
            if (std::uncaught_exceptions() > exceptions) poisoned = true;
        }
    } guard{m_poisoned};
    if (texts.empty()) return std::vector<Embedding>{};
    return encoder->encode(texts);
}

Result<Embedding> EmbedderSlot::embed_query(std::string_view text)
{
    const std::string owned(text);
    auto embeddings = TRY(embed_batch(std::span<const std::string>(&owned, 1)));
    if (embeddings.empty() || embeddings.front().empty()) return fail("embedding vide");
    return std::move(embeddings.front());
}

Result<std::unique_ptr<TextEncoder>> init_embedder()
{
    const auto cache = TRY(model_cache_folder());
    const auto files = TRY(fetch_model(cache, model_hub_address(), default_model()));
    return load_onnx_encoder(files);
}

EmbedderSlot& embedder()
{
    // Kept until the process ends and never destroyed: a session released during the exit
    // sequence could outlive the runtime library's own state.
    static auto* slot = new EmbedderSlot(init_embedder);
    return *slot;
}

Result<std::vector<Embedding>> embed_batch(std::span<const std::string> texts)
{
    return embedder().embed_batch(texts);
}

Result<Embedding> embed_query(std::string_view text)
{
    return embedder().embed_query(text);
}

std::string embedding_blob(std::span<const float> values)
{
    std::string blob;
    blob.reserve(values.size() * 4);
    for (const float value : values) {
        auto bits = std::bit_cast<std::uint32_t>(value);
        for (int byte = 0; byte < 4; ++byte) {
            blob.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
        }
    }
    return blob;
}

} // namespace tbk::memory
