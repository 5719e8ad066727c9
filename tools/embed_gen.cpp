// Build step: turns the built page (a dist folder) into a C++ source file holding the table of
// embedded files. Each file is stored brotli-compressed with its original size and its content
// type; the SHA-256 digest of every script is listed as a policy source ('sha256-<base64>').
//   usage: tbk_embed_gen <dist folder> <output .cpp> [brotli quality 0-11]
// Depends on libbrotlienc and libsodium only; it is a host program, not part of the library.
#include <algorithm>
#include <brotli/encode.h>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SourceFile {
    std::string path; ///< "/" + the path under the dist folder, with forward slashes.
    std::string bytes;
};

std::string lower_extension(const std::filesystem::path& file)
{
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return extension;
}

bool is_script(const std::filesystem::path& file)
{
    const auto extension = lower_extension(file);
    return extension == ".js" || extension == ".mjs";
}

std::string_view content_type_for(const std::filesystem::path& file)
{
    struct Known {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Known known[] = {
        {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},           {".map", "application/json"},
        {".svg", "image/svg+xml"},               {".png", "image/png"},
        {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                   {".webp", "image/webp"},
        {".ico", "image/x-icon"},                {".ttf", "font/ttf"},
        {".otf", "font/otf"},                    {".woff", "font/woff"},
        {".woff2", "font/woff2"},                {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    };
    const auto extension = lower_extension(file);
    for (const auto& entry : known)
        if (entry.extension == extension) return entry.type;
    return "application/octet-stream";
}

bool read_file(const std::filesystem::path& file, std::string& out)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return false;
    out.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return !stream.bad();
}

bool compress(const std::string& input, int quality, bool text, std::string& out)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024; // the bound overflowed or the input is empty
    out.resize(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               input.size(), reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string script_hash(const std::string& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

/// A C++ string literal of any bytes; every byte is escaped, so no escape runs into the next.
void write_literal(std::ostream& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::size_t bytes_per_line = 64;
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    for (std::size_t start = 0; start < bytes.size(); start += bytes_per_line) {
        out << "\n        \"";
        const auto line = bytes.substr(start, bytes_per_line);
        for (const char byte : line) {
            const auto value = static_cast<unsigned char>(byte);
            out << "\\x" << digits[value >> 4] << digits[value & 15];
        }
        out << '"';
    }
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char letter : text) {
        if (letter == '"' || letter == '\\') out += '\\';
        out += letter;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: tbk_embed_gen <dist folder> <output .cpp> [brotli quality 0-11]\n");
        return 2;
    }
    const std::filesystem::path dist = argv[1];
    const std::filesystem::path output = argv[2];
    const int quality = argc == 4 ? std::clamp(std::atoi(argv[3]), 0, 11) : 9;
    if (sodium_init() < 0) {
        std::fprintf(stderr, "tbk_embed_gen: libsodium could not start\n");
        return 1;
    }

    std::error_code error;
    if (!std::filesystem::is_regular_file(dist / "index.html", error)) {
        std::fprintf(stderr, "tbk_embed_gen: %s has no index.html: build the page first: cd ui && npm ci && npm run build\n",
                     dist.c_str());
        return 1;
    }

    std::vector<SourceFile> files;
    for (auto entry = std::filesystem::recursive_directory_iterator(dist, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (!entry->is_regular_file()) continue;
        SourceFile file;
        file.path = "/" + entry->path().lexically_relative(dist).generic_string();
        if (!read_file(entry->path(), file.bytes)) {
            std::fprintf(stderr, "tbk_embed_gen: cannot read %s\n", entry->path().c_str());
            return 1;
        }
        files.push_back(std::move(file));
    }
    if (error) {
        std::fprintf(stderr, "tbk_embed_gen: cannot list %s: %s\n", dist.c_str(), error.message().c_str());
        return 1;
    }
    // Sorted by path: the table is searched by halving, and the output is the same at every run.
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });

    std::ostringstream text;
    text << "// Generated by tbk_embed_gen from the built page; do not edit.\n"
            "#include \"ui_host/embedded.hpp\"\n\n"
            "namespace tbk::ui_host {\n\nnamespace {\n\n"
            "constexpr EmbeddedFile files[] = {";
    std::vector<std::string> hashes;
    for (const auto& file : files) {
        const auto type = content_type_for(file.path);
        const bool textual = type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
        std::string compressed;
        if (!compress(file.bytes, quality, textual, compressed)) {
            std::fprintf(stderr, "tbk_embed_gen: brotli could not compress %s\n", file.path.c_str());
            return 1;
        }
        if (is_script(file.path)) hashes.push_back(script_hash(file.bytes));
        text << "\n    {" << quoted(file.path) << ", " << quoted(type) << ", " << file.bytes.size() << ", std::string_view(";
        write_literal(text, compressed);
        text << ", " << compressed.size() << ")},";
    }
    text << "\n};\n\n";
    if (!hashes.empty()) {
        text << "constexpr std::string_view hashes[] = {";
        for (const auto& hash : hashes) text << "\n    " << quoted(hash) << ",";
        text << "\n};\n\n";
    }
    text << "} // namespace\n\n"
            "std::span<const EmbeddedFile> embedded_files()\n{\n    return files;\n}\n\n"
            "std::span<const std::string_view> script_hashes()\n{\n"
         << (hashes.empty() ? "    return {};\n" : "    return hashes;\n")
         << "}\n\n} // namespace tbk::ui_host\n";

    // Written beside and renamed, so that an interrupted build never leaves half a table.
    const auto partial = std::filesystem::path(output.string() + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out) {
            std::fprintf(stderr, "tbk_embed_gen: cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::fprintf(stderr, "tbk_embed_gen: cannot write %s: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
