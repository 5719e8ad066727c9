// The tiny embedding model of the embedder's tests: made once per test process with Debian's
// Python and its onnx package (tests/data/embedder/make_tiny_model.py), beside the fixture's small
// tokenizer files. Every token's hidden state is a row of a fixed table, so the pooled vector of
// any text can be computed here by hand.
#pragma once

#include "core/files.hpp"
#include "memory/embedder.hpp"
#include "support/temp_folder.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tbk::test_support {

inline const std::filesystem::path& embedder_fixture_sources()
{
    static const auto folder = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "data" / "embedder";
    return folder;
}

/// Runs the model maker into `output`; the error holds its command line.
inline Result<void> make_tiny_model(const std::filesystem::path& output, int hidden = 384)
{
    const auto command = fmt::format("/usr/bin/python3 '{}' '{}' {} 2>&1", (embedder_fixture_sources() / "make_tiny_model.py").string(),
                                     output.string(), hidden);
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(output))
        return fail("the tiny model could not be made (is python3-onnx installed?): " + command);
    return {};
}

/// A folder holding the tiny model and the four tokenizer files, made once per process.
inline const std::filesystem::path& tiny_model_folder()
{
    static tbk::testing::TempFolder folder;
    static const bool made = [] {
        for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"})
            std::filesystem::copy_file(embedder_fixture_sources() / name, folder.path() / name);
        const auto model = make_tiny_model(folder.path() / "model.onnx");
        EXPECT_TRUE(model.has_value()) << model.error().text;
        return model.has_value();
    }();
    (void)made;
    return folder.path();
}

/// The bytes of a model folder's files, as the cache hands them to the encoder.
inline memory::ModelFiles read_model_files(const std::filesystem::path& folder)
{
    memory::ModelFiles files;
    files.model_onnx = read_file_text(folder / "model.onnx").value_or("");
    files.tokenizer.tokenizer_json = read_file_text(folder / "tokenizer.json").value_or("");
    files.tokenizer.config_json = read_file_text(folder / "config.json").value_or("");
    files.tokenizer.special_tokens_map_json = read_file_text(folder / "special_tokens_map.json").value_or("");
    files.tokenizer.tokenizer_config_json = read_file_text(folder / "tokenizer_config.json").value_or("");
    return files;
}

/// The tiny model's hidden value of token `id` at `dimension` (the maker's formula).
inline double tiny_model_value(std::int64_t id, std::size_t dimension)
{
    return static_cast<double>(static_cast<float>(((id * 31 + static_cast<std::int64_t>(dimension) * 17) % 101 - 50) / 50.0));
}

/// The unit-length mean of the tiny model's rows of `ids`.
inline std::vector<double> tiny_model_pooled(const std::vector<std::int64_t>& ids)
{
    std::vector<double> mean(memory::embedding_dimensions, 0.0);
    for (const auto id : ids)
        for (std::size_t dimension = 0; dimension < mean.size(); ++dimension) mean[dimension] += tiny_model_value(id, dimension);
    double norm = 0;
    for (auto& value : mean) {
        value /= static_cast<double>(ids.size());
        norm += value * value;
    }
    for (auto& value : mean) value /= std::sqrt(norm);
    return mean;
}

} // namespace tbk::test_support
