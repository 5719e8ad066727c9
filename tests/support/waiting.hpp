// Waiting on what other threads and processes do: poll a condition with a generous deadline
// rather than sleep a fixed time, so a slow machine only makes a test slower, never failing.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace tbk::testing {

/// Waits (polling every 10 ms, `attempts` times) until `done` holds; false when it never did.
inline bool eventually(const std::function<bool()>& done, int attempts = 3000)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/// The process id written in `file`, or 0 while there is none yet (or it is still being written).
inline pid_t pid_in(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    pid_t pid = 0;
    return stream >> pid ? pid : 0;
}

/// Whether the process `pid` no longer runs (gone, or a zombie waiting for its parent).
inline bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
}

/// The first executable `program` in the folders of PATH; empty when there is none.
inline std::filesystem::path find_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

} // namespace tbk::testing
