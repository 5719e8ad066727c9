// Helpers for the tests of the heartbeat stores: a private data root per test, whole-file reads
// and writes, the checked-in case files, and the copies that a refused file leaves beside itself.
#pragma once

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tbk::store_files {

/// A fresh, empty folder under the test temporary folder, removed with everything in it.
class TempRoot {
public:
    TempRoot()
    {
        static std::atomic<int> counter{0};
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "root";
        for (auto& character : name)
            if (character == '/') character = '_';
        m_path = std::filesystem::path(::testing::TempDir()) /
                 ("tbk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

using tbk::testing::read_text;
using tbk::testing::write_text;

/// A checked-in case file of tests/<folder>/data, without the line feed an editor may add.
inline std::string case_file(std::string_view folder, std::string_view name)
{
    auto text = read_text(std::filesystem::path(TBK_SOURCE_DIR) / "tests" / folder / "data" / name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

/// The "<name>.invalid-<ms>" copies beside `file`.
inline std::vector<std::filesystem::path> invalid_copies(const std::filesystem::path& file)
{
    std::vector<std::filesystem::path> copies;
    const auto prefix = file.filename().string() + ".invalid-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error))
        if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    return copies;
}

/// The names of the entries of `folder`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tbk::store_files
