// The model cache and its download client. The embedding model's files are fetched once from the
// model hub into a private cache folder shared by both programs, and checked at every load: the
// files are code that ONNX Runtime runs, so the folder is the user's own (0700, refused when
// another user owns it), a download lands under a temporary name and is renamed only when
// complete, and the SHA-256 recorded at the first download must still match at every later load.
// Depends on core and platform/folders.
#pragma once

#include "core/result.hpp"
#include "memory/tokenizer.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::memory {

/// The name of the model cache folder, the same in both programs.
inline constexpr const char* model_cache_name = "embedding-models";
/// The environment variable that names the model hub (tests point it at a local stand-in).
inline constexpr const char* model_hub_variable = "TBK_MODEL_HUB";
/// The public model hub.
inline constexpr const char* default_model_hub = "https://huggingface.co";
/// The file that records the digest of every downloaded file, in the model's folder.
inline constexpr const char* model_digests_file = "sha256.json";

/// A model on the hub: its repository and the files the embedder needs.
struct ModelSource {
    std::string repository;
    std::string model_file; ///< The ONNX file, one of `files`.
    std::vector<std::string> files;
};

/// all-MiniLM-L6-v2 in its ONNX export, with its four tokenizer files.
ModelSource default_model();

/// The bytes of a model folder's files, checked against their recorded digests.
struct ModelFiles {
    std::string model_onnx;
    TokenizerFiles tokenizer;
};

/// The model hub's address: $TBK_MODEL_HUB when set and not empty, else the public hub.
std::string model_hub_address();

/// The cache folder: the user's cache folder (platform::cache_folder), then the model cache's
/// name; created 0700 with its parents. Fails with a text when no cache folder can be named, the
/// folder cannot be created, or it is not a folder of this user.
[[nodiscard]] Result<std::filesystem::path> model_cache_folder();

/// Makes `folder` (and its missing parents) and checks that it is a real folder (not a link)
/// owned by this user, with no access for others (0700). The error names the folder.
[[nodiscard]] Result<void> ensure_private_folder(const std::filesystem::path& folder);

/// The model's files from its folder under `cache`, each downloaded from `hub` when missing
/// (address "<hub>/<repository>/resolve/main/<file>"), its digest recorded then and checked at
/// every call. Only HTTPS is used, and plain HTTP to a loopback host (a local stand-in); a
/// redirect elsewhere is refused. A file whose digest changed is refused with a text naming it.
[[nodiscard]] Result<ModelFiles> fetch_model(const std::filesystem::path& cache, std::string_view hub,
                                             const ModelSource& model);

} // namespace tbk::memory
