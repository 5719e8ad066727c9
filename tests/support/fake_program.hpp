// Fake programs for tests: a shell script put in a temporary folder that is placed first on
// PATH (or made the whole PATH) for the test, recording its arguments one per line and printing
// recorded output. The old PATH comes back at the end of the test.
#pragma once

#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tbk::testing {

enum class PathMode {
    Prepend, ///< The fake's folder first, then the old PATH.
    Only,    ///< The fake's folder is the whole PATH: nothing else can be found.
};

/// A folder of fake programs on PATH. Thread: the test's.
class FakePrograms {
public:
    explicit FakePrograms(PathMode mode = PathMode::Prepend)
        : m_path("PATH", mode == PathMode::Only ? bin().string() : bin().string() + ":" + current_path())
    {
        std::filesystem::create_directories(bin());
    }

    /// Installs `name`: it records its arguments, prints the bytes of `output`, runs `body` (shell
    /// text, may be empty) and exits with `exit_code`.
    void install(const std::string& name, const std::string& output, int exit_code = 0, const std::string& body = "")
    {
        const auto output_file = m_root / (name + ".out");
        std::ofstream(output_file, std::ios::binary) << output;
        std::ofstream script(bin() / name);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$@\" > '" << arguments_file(name).string() << "'\n"
               << "/bin/cat '" << output_file.string() << "'\n"
               << body << "\n"
               << "exit " << exit_code << "\n";
        script.close();
        std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
    }

    /// The arguments of the last run of `name`, or nothing when it never ran.
    std::optional<std::vector<std::string>> arguments(const std::string& name) const
    {
        std::ifstream file(arguments_file(name));
        if (!file) return std::nullopt;
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    const TempFolder& root() const { return m_root; }

private:
    static std::string current_path()
    {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    std::filesystem::path bin() const { return m_root / "bin"; }
    std::filesystem::path arguments_file(const std::string& name) const { return m_root / (name + ".args"); }

    TempFolder m_root;
    ScopedVariable m_path;
};

} // namespace tbk::testing
