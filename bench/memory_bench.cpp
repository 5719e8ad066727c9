// Benchmarks of the memory (not tests; they print numbers), wall clock:
// - the curated-memory recall: the body of `mem_recall` (take the memory.db guard, search, turn
//   the hits into JSON) over a memory.db file of 100,000 memories spread over 50 projects and the
//   global scope, for several kinds of query; p50 and p95 in milliseconds of each. A query of
//   10 KB of text is timed over three rounds only: every word of it is one more OR term.
// - `kb`: the knowledge-base search over a memory.db of 100,000 chunks that all have vectors:
//   the full-text half, the vector half (nearest-neighbour query alone) and the whole hybrid
//   search with the query's embedding given (the embedder is timed by `embed`), p50 and p95,
//   over all projects and over one of the 50.
// - `embed`: embeddings per second of short texts with the model of a folder (model.onnx and its
//   tokenizer files; tests/data/embedder/make_tiny_model.py makes a tiny one).
// Usage: tallowdesk_memory_bench [memories, default 100000] [rounds per query, default 200]
//        tallowdesk_memory_bench kb [chunks, default 100000] [rounds per query, default 200]
//        tallowdesk_memory_bench embed <model folder> [texts, default 2000] [batch, default 256]
//        tallowdesk_memory_bench ingest [megabytes, default 500]
// - `ingest`: the whole ingest of one project (find, read, cut and store every transcript) over a
//   generated home folder holding that many megabytes of Claude and Codex transcripts of the
//   project (files of about 5 MB, a mix of requests, commands, outputs, edits and errors);
//   megabytes of transcript read per second, and the chunks stored.
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "memory/embedder.hpp"
#include "memory/ingest_providers.hpp"
#include "memory/kb.hpp"
#include "memory/memories.hpp"
#include "memory/store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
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

/// A random unit vector.
memory::Embedding random_unit_vector(std::mt19937& random)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    memory::Embedding vector(memory::embedding_dimensions);
    double norm = 0;
    for (auto& value : vector) {
        value = normal(random);
        norm += static_cast<double>(value) * value;
    }
    for (auto& value : vector) value = static_cast<float>(value / std::sqrt(norm));
    return vector;
}

/// Answers a fixed vector at once: the hybrid search is timed without the model.
class FixedEncoder final : public memory::TextEncoder {
public:
    explicit FixedEncoder(memory::Embedding vector) : m_vector(std::move(vector)) {}
    Result<std::vector<memory::Embedding>> encode(std::span<const std::string> texts) override
    {
        return std::vector<memory::Embedding>(texts.size(), m_vector);
    }

private:
    memory::Embedding m_vector;
};

template <class Body>
std::pair<double, double> time_rounds(int rounds, Body&& body)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return {percentile(times, 0.5), percentile(times, 0.95)};
}

int knowledge_base_bench(long chunks, int rounds)
{
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tbk-kb-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto opened = memory::open(folder / "memory.db");
    if (!opened || !memory::vector_index_available()) {
        std::fprintf(stderr, "memory.db: %s\n", opened ? "sqlite-vec unavailable" : opened.error().text.c_str());
        return 1;
    }
    auto db = std::move(*opened);
    std::mt19937 random(42);
    const auto fill_start = Clock::now();
    (void)sqlite::exec(db.get(), "BEGIN");
    for (long session = 0; session * 50 < chunks; ++session) {
        memory::SegmentedTranscript transcript{fmt::format("/home/user/.claude/projects/p/{}.jsonl", session), {}, false};
        for (long index = session * 50; index < std::min(chunks, (session + 1) * 50); ++index)
            transcript.segments.push_back({memory_text(random), index * 100, index * 100 + 99, static_cast<memory::SegmentKind>(index % 4)});
        if (!memory::kb::replace_session_chunks(db.get(), fmt::format("/home/user/project{}", session % 50),
                                                fmt::format("session-{}", session), transcript))
            return 1;
    }
    auto insert = sqlite::Statement::prepare(db.get(), "INSERT INTO vec_kb(rowid, embedding) VALUES (?1, ?2)").value();
    for (long id = 1; id <= chunks; ++id) {
        insert.reset();
        insert.bind(1, static_cast<std::int64_t>(id)).bind_blob(2, memory::embedding_blob(random_unit_vector(random)));
        if (!insert.run()) return 1;
    }
    (void)sqlite::exec(db.get(), "COMMIT");
    fmt::print("{} chunks with vectors stored in {:.1f} s\n\n", chunks, std::chrono::duration<double>(Clock::now() - fill_start).count());
    std::fflush(stdout);

    const auto query_vector = random_unit_vector(random);
    memory::EmbedderSlot slot([&] { return Result<std::unique_ptr<memory::TextEncoder>>(std::make_unique<FixedEncoder>(query_vector)); });
    const char* texts[] = {"build", "how do we build and deploy the rust release", "word4321"};

    struct KbCase {
        const char* text;
        std::optional<std::string> project;
    };
    const KbCase cases[] = {
        {"build", std::nullopt},
        {"how do we build and deploy the rust release", std::nullopt},
        {"word4321", std::nullopt},
        {"build", "/home/user/project7"},
        {"how do we build and deploy the rust release", "/home/user/project7"},
    };
    const auto label = [](const char* half, const KbCase& item) {
        return fmt::format("{}: {:.24}{}", half, item.text, item.project ? ", one project" : "");
    };

    fmt::print("{:<52} {:>10} {:>10} {:>6}\n", "knowledge base, top K 20", "p50 ms", "p95 ms", "ids");
    for (const auto& item : cases) {
        std::size_t found = 0;
        const auto [fts50, fts95] = time_rounds(rounds, [&] {
            const auto ids = memory::kb::full_text_matches(db.get(), item.project, item.text);
            if (!ids) std::fprintf(stderr, "full-text half failed: %s\n", ids.error().text.c_str());
            else found = ids->size();
        });
        fmt::print("{:<52} {:>10.3f} {:>10.3f} {:>6}\n", label("full-text half", item), fts50, fts95, found);
        std::fflush(stdout);
    }
    {
        std::size_t found = 0;
        const auto [vec50, vec95] = time_rounds(std::min(rounds, 50), [&] {
            found = memory::kb::nearest_chunks(db.get(), "build", 20, slot).size();
        });
        fmt::print("{:<52} {:>10.3f} {:>10.3f} {:>6}\n", "vector half (k = 80)", vec50, vec95, found);
        std::fflush(stdout);
    }
    for (const auto& item : cases) {
        std::size_t found = 0;
        const auto [hybrid50, hybrid95] = time_rounds(std::min(rounds, 50), [&] {
            const auto hits = memory::kb::search(db.get(), item.project, item.text, 20, slot);
            if (!hits || hits->empty()) std::fprintf(stderr, "search failed\n");
            else found = hits->size();
        });
        fmt::print("{:<52} {:>10.3f} {:>10.3f} {:>6}\n", label("hybrid search", item), hybrid50, hybrid95, found);
        std::fflush(stdout);
    }
    const auto [status50, status95] = time_rounds(5, [&] { (void)memory::kb::kb_status(db.get()); });
    fmt::print("{:<52} {:>10.3f} {:>10.3f}\n", "kb_status", status50, status95);
    const auto [backfill50, backfill95] = time_rounds(5, [&] { (void)memory::kb::backfill_embeddings(db.get(), 256, slot); });
    fmt::print("{:<52} {:>10.3f} {:>10.3f}\n", "backfill with nothing pending", backfill50, backfill95);

    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

int embed_bench(const std::filesystem::path& model_folder, long count, long batch)
{
    memory::ModelFiles files;
    const auto read = [&](const char* name) { return read_file_text(model_folder / name).value_or(""); };
    files.model_onnx = read("model.onnx");
    files.tokenizer = {read("tokenizer.json"), read("config.json"), read("special_tokens_map.json"), read("tokenizer_config.json")};
    const auto load_start = Clock::now();
    auto encoder = memory::load_onnx_encoder(files);
    if (!encoder) {
        std::fprintf(stderr, "%s\n", encoder.error().text.c_str());
        return 1;
    }
    fmt::print("model loaded in {:.2f} s\n", std::chrono::duration<double>(Clock::now() - load_start).count());
    std::vector<std::string> texts;
    for (long index = 0; index < count; ++index) texts.push_back(fmt::format("fix the failing {} in module {}", vocabulary[static_cast<std::size_t>(index) % 16], index));
    const auto start = Clock::now();
    for (long offset = 0; offset < count; offset += batch) {
        const auto end = std::min(count, offset + batch);
        const auto embeddings = (*encoder)->encode(std::span<const std::string>(texts.data() + offset, static_cast<std::size_t>(end - offset)));
        if (!embeddings) {
            std::fprintf(stderr, "%s\n", embeddings.error().text.c_str());
            return 1;
        }
    }
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{} short texts in batches of {}: {:.2f} s, {:.0f} embeddings per second\n", count, batch, seconds,
               static_cast<double>(count) / seconds);
    std::vector<double> single;
    for (int round = 0; round < 50; ++round) {
        const auto query_start = Clock::now();
        (void)(*encoder)->encode(std::span<const std::string>(texts.data() + round, 1));
        single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - query_start).count());
    }
    fmt::print("one query: p50 {:.3f} ms, p95 {:.3f} ms\n", percentile(single, 0.5), percentile(single, 0.95));
    return 0;
}

/// One transcript line in the agent's format, of a kind chosen by `index`.
std::string generated_line(bool claude, long index, std::mt19937& random)
{
    const auto text = memory_text(random) + " " + memory_text(random);
    if (claude) {
        switch (index % 4) {
        case 0: return fmt::format(R"({{"type":"user","message":{{"role":"user","content":"{}"}}}})", text);
        case 1:
            return fmt::format(R"({{"type":"assistant","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":"make {}"}}}}]}}}})",
                               index, text);
        case 2:
            return fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{} {}"}}]}}}})",
                               index, text, index % 7 == 0 ? "error" : "ok");
        default:
            return fmt::format(R"({{"type":"assistant","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"t{}","name":"Edit","input":{{"file_path":"/src/{}.rs","new_string":"{}"}}}}]}}}})",
                               index, index % 97, text);
        }
    }
    switch (index % 3) {
    case 0: return fmt::format(R"({{"type":"event_msg","payload":{{"type":"user_message","message":"{}"}}}})", text);
    case 1:
        return fmt::format(R"({{"type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"make {}\"]}}"}}}})",
                           text);
    default:
        return fmt::format(R"({{"type":"response_item","payload":{{"type":"function_call_output","output":"Exit code: {}\nOutput:\n{}"}}}})",
                           index % 5 == 0 ? 1 : 0, text);
    }
}

int ingest_bench(long megabytes)
{
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tbk-ingest-bench-{}", ::getpid());
    const auto home = folder / "home";
    const std::string project = "/home/user/work/project";
    std::mt19937 random(7);
    constexpr std::size_t file_bytes = 5 * 1024 * 1024;
    const auto total_bytes = static_cast<std::size_t>(megabytes) * 1024 * 1024;
    std::size_t written = 0;
    for (long file_index = 0; written < total_bytes; ++file_index) {
        const bool claude = file_index % 2 == 0;
        std::string text;
        if (!claude)
            text = fmt::format(R"({{"type":"session_meta","payload":{{"id":"bench-{}","cwd":"{}"}}}})", file_index, project) + "\n";
        for (long line = 0; text.size() < file_bytes; ++line) text += generated_line(claude, line, random) + "\n";
        const auto file = claude ? home / ".claude" / "projects" / "-home-user-work-project" / fmt::format("s{}.jsonl", file_index)
                                 : home / ".codex" / "sessions" / "2026" / fmt::format("rollout-{}.jsonl", file_index);
        std::filesystem::create_directories(file.parent_path());
        if (!write_file_atomically(file, text)) return 1;
        written += text.size();
    }
    ::setenv("HOME", home.c_str(), 1);

    memory::MemoryDb store;
    auto opened = memory::open(folder / "memory.db");
    if (!opened) {
        std::fprintf(stderr, "memory.db: %s\n", opened.error().text.c_str());
        return 1;
    }
    store.replace(std::move(*opened));
    const auto start = Clock::now();
    const auto report = memory::ingest_providers::ingest_project(store, project);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report) return 1;
    std::printf("ingest: %.1f MB of transcripts in %ld files, %.2f s, %.1f MB/s, %lld chunks stored\n",
                static_cast<double>(written) / (1024.0 * 1024.0), static_cast<long>(report->transcriptsFound), seconds,
                static_cast<double>(written) / (1024.0 * 1024.0) / seconds, static_cast<long long>(report->chunks));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "ingest") return ingest_bench(argc > 2 ? std::atol(argv[2]) : 500);
    if (argc > 1 && std::string_view(argv[1]) == "kb")
        return knowledge_base_bench(argc > 2 ? std::atol(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 200);
    if (argc > 1 && std::string_view(argv[1]) == "embed") {
        if (argc < 3) {
            std::fprintf(stderr, "usage: tallowdesk_memory_bench embed <model folder> [texts] [batch]\n");
            return 2;
        }
        return embed_bench(argv[2], argc > 3 ? std::atol(argv[3]) : 2000, argc > 4 ? std::atol(argv[4]) : 256);
    }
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
