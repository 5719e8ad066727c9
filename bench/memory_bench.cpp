// Benchmark of the curated-memory recall (not a test; it prints numbers): the body of `mem_recall`
// (take the memory.db guard, search, turn the hits into JSON) over a memory.db file of 100,000
// memories spread over 50 projects and the global scope, for several kinds of query. Prints the
// p50 and p95 in milliseconds of each, wall clock. A query of 10 KB of text is timed over three
// rounds only: every word of it is one more OR term, so it takes seconds.
// Usage: tallowdesk_memory_bench [memories, default 100000] [rounds per query, default 200]
#include "core/sqlite.hpp"
#include "memory/memories.hpp"
#include "memory/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

using namespace tbk;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> vocabulary = [] {
    // A Zipf-like mix: a few words in many memories, most in few.
    std::vector<std::string> words = {"build", "test", "deploy", "commit", "branch", "review", "format", "lint",
                                      "docker", "python", "rust", "cmake", "ninja", "release", "pipeline", "cache"};
    for (int index = 0; index < 5000; ++index) words.push_back(fmt::format("word{}", index));
    return words;
}();

std::string memory_text(std::mt19937& random)
{
    std::uniform_int_distribution<int> length(6, 30);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    const int count = length(random);
    for (int index = 0; index < count; ++index) {
        // Skewed choice: low indexes (the common words) come far more often.
        const double skew = unit(random);
        const auto position = static_cast<std::size_t>(skew * skew * skew * static_cast<double>(vocabulary.size() - 1));
        if (!text.empty()) text += ' ';
        text += vocabulary[position];
    }
    return text;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const long memories = argc > 1 ? std::atol(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;

    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tbk-memory-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto opened = memory::open(folder / "memory.db");
    if (!opened) {
        std::fprintf(stderr, "memory.db: %s\n", opened.error().text.c_str());
        return 1;
    }
    memory::MemoryDb store;
    store.replace(std::move(*opened));

    std::mt19937 random(42);
    const auto fill_start = Clock::now();
    {
        auto locked = memory::lock_store(store).value();
        (void)sqlite::exec(locked.db(), "BEGIN");
        for (long index = 0; index < memories; ++index) {
            memory::RememberInput input;
            if (index % 3 != 0) input.project = fmt::format("/home/user/project{}", index % 50);
            input.kind = static_cast<memory::MemoryKind>(index % 4);
            input.content = memory_text(random);
            if (!memory::store::insert(locked.db(), input)) return 1;
        }
        (void)sqlite::exec(locked.db(), "COMMIT");
    }
    const auto fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();
    fmt::print("{} memories stored in {:.1f} s\n\n", memories, fill_seconds);
    std::fflush(stdout);

    struct Case {
        const char* name;
        memory::Query query;
        bool long_text = false; ///< Timed over 3 rounds only: each takes seconds.
    };
    const Case cases[] = {
        {"common word, all projects", {std::nullopt, "build", 8, {}}},
        {"common word, one project", {"/home/user/project7", "deploy", 8, {}}},
        {"rare word", {std::nullopt, "word4321", 8, {}}},
        {"five words", {std::nullopt, "how do we build and deploy the rust release", 8, {}}},
        {"kinds filter, top K 64", {"/home/user/project3", "test cache", 64, {memory::MemoryKind::User}}},
        {"quotes and operators", {std::nullopt, "\"build\" AND NEAR(test*, ^lint)", 8, {}}},
        {"no word", {std::nullopt, "?!...", 8, {}}},
        {"10 KB of text", {std::nullopt, [] {
                               std::string text;
                               while (text.size() < 10 * 1024) text += "build the release pipeline with cmake; ";
                               return text;
                           }(),
                           8,
                           {}},
         true},
    };

    fmt::print("{:<28} {:>10} {:>10} {:>6}\n", "mem_recall", "p50 ms", "p95 ms", "hits");
    for (const auto& item : cases) {
        std::vector<double> times;
        std::size_t hits = 0;
        for (int round = 0; round < (item.long_text ? std::min(rounds, 3) : rounds); ++round) {
            const auto start = Clock::now();
            Json json;
            {
                auto locked = memory::lock_store(store).value();
                const auto found = memory::store::search(locked.db(), item.query);
                if (!found) {
                    std::fprintf(stderr, "%s: %s\n", item.name, found.error().text.c_str());
                    return 1;
                }
                hits = found->size();
                json = encode(*found);
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        fmt::print("{:<28} {:>10.3f} {:>10.3f} {:>6}\n", item.name, percentile(times, 0.5), percentile(times, 0.95), hits);
        std::fflush(stdout);
    }

    store.replace(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
