// Whole-file reads and writes for the tests' fixtures: bytes in, bytes out, no text conversion.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tbk::testing {

/// The whole content of `file`; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

/// Makes `bytes` the whole content of `file`, creating its missing parent folders.
inline void write_text(const std::filesystem::path& file, std::string_view bytes)
{
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Creates `file` and its missing folders, with a little content so that it is not empty.
inline void touch(const std::filesystem::path& file, std::string_view content = "x")
{
    write_text(file, content);
}

} // namespace tbk::testing
