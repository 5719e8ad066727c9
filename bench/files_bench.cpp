// Benchmarks of the workspace's file commands (not tests; they print numbers):
//  - search: the file search over a generated tree of 100,000 files in 10,000 folders, for a
//    query that few names contain (so the whole tree is walked) and for an empty query (which
//    stops at the result limit), beside `find` with the same name filter on the same tree;
//  - read_dir: listing a folder of 10,000 entries, sorted as the file tree shows them.
// Usage: tallowdesk_files_bench [folder for the generated trees, default the temporary folder]
#include "core/process.hpp"
#include "shell/file_search.hpp"
#include "shell/workspace_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace tbk;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

/// The median of `runs` timed calls of `action`, in milliseconds.
double median_ms(int runs, const std::function<void()>& action)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void touch(const fs::path& file)
{
    std::ofstream(file) << "x";
}

/// 100 top folders of 99 sub-folders each (10,000 folders with the root's 100), ten files in
/// each sub-folder and in each top folder: 100,000 files in all. Ten names contain "needle".
void generate_tree(const fs::path& root)
{
    int files = 0;
    for (int top = 0; top < 100; ++top) {
        const auto top_folder = root / fmt::format("module_{:03}", top);
        fs::create_directories(top_folder);
        for (int file = 0; file < 10; ++file) touch(top_folder / fmt::format("index_{}.ts", file)), ++files;
        for (int sub = 0; sub < 99; ++sub) {
            const auto folder = top_folder / fmt::format("part_{:02}", sub);
            fs::create_directory(folder);
            for (int file = 0; file < 10; ++file) {
                const bool needle = top % 10 == 0 && sub == 50 && file == 0;
                touch(folder / (needle ? fmt::format("needle_{}.rs", top) : fmt::format("source_{}_{}.cpp", sub, file)));
                ++files;
            }
        }
    }
    fmt::print("generated {} files in {} folders under {}\n", files, 100 * 100, root.string());
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const auto work = base / fmt::format("tbk-files-bench-{}", ::getpid());
    const auto tree = work / "tree";
    generate_tree(tree);

    std::size_t found = 0;
    const double search_needle = median_ms(5, [&] { found = file_search::walk(tree.string(), "NEEDLE", 2000).size(); });
    fmt::print("search_files, query \"NEEDLE\" (whole tree walked): {:.1f} ms median of 5, {} found\n", search_needle, found);

    std::size_t find_lines = 0;
    const double find_needle = median_ms(5, [&] {
        const auto output = run_process({.argv = {"find", tree.string(), "-mindepth", "1", "(", "(", "-name", "node_modules", "-o", "-name", ".git", "-o",
                                                  "-name", "target", "-o", "-name", "dist", ")", "-prune", "-iname", "*NEEDLE*", "-printf", "%y\t%p\n",
                                                  ")", "-o", "-iname", "*NEEDLE*", "-printf", "%y\t%p\n"}});
        find_lines = output ? static_cast<std::size_t>(std::count(output->standard_output.begin(), output->standard_output.end(), '\n')) : 0;
    });
    fmt::print("find -iname '*NEEDLE*' with the same pruning, same tree: {:.1f} ms median of 5, {} found\n", find_needle, find_lines);

    const double search_all = median_ms(5, [&] { found = file_search::walk(tree.string(), "", 2000).size(); });
    fmt::print("search_files, empty query, limit 2000: {:.1f} ms median of 5, {} found\n", search_all, found);
    const double search_common = median_ms(5, [&] { found = file_search::walk(tree.string(), "source_98_9", 2000).size(); });
    fmt::print("search_files, query \"source_98_9\": {:.1f} ms median of 5, {} found\n", search_common, found);

    const auto wide = work / "wide";
    fs::create_directories(wide);
    for (int index = 0; index < 10'000; ++index) {
        if (index % 10 == 0) fs::create_directory(wide / fmt::format("Folder_{}", index));
        else touch(wide / fmt::format("File_{}.txt", index));
    }
    std::size_t listed = 0;
    const double list = median_ms(9, [&] { listed = workspace_files::read_dir(wide.string()).value().size(); });
    fmt::print("read_dir of a folder of {} entries (1,000 folders): {:.1f} ms median of 9\n", listed, list);

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
