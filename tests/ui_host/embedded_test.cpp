// The embedded page: the generated table holds every file of the embedded dist folder, each
// decompressing to its original bytes with its content type; the script hashes are the SHA-256
// of the scripts; the page's security policy is exactly the expected text.
#include "ui_host/embedded.hpp"
#include "support/script_hashes.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sodium.h>
#include <vector>

using namespace tbk;

namespace {

using tbk::testing::read_text;
using tbk::testing::sha256_source;

struct DistFile {
    std::string path; ///< "/index.html", "/assets/..."
    std::filesystem::path file;
};

std::vector<DistFile> dist_files()
{
    const std::filesystem::path root = TBK_EMBEDDED_DIST;
    std::vector<DistFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back({"/" + entry.path().lexically_relative(root).generic_string(), entry.path()});
    std::sort(files.begin(), files.end(), [](const DistFile& a, const DistFile& b) { return a.path < b.path; });
    return files;
}

} // namespace

TEST(EmbeddedTable, HoldsEveryDistFileDecompressedToItsBytes)
{
    const auto files = dist_files();
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(ui_host::embedded_files().size(), files.size());
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const auto asset = ui_host::lookup(file.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->bytes, read_text(file.file));
    }
    EXPECT_TRUE(ui_host::lookup("/index.html").has_value());
}

TEST(EmbeddedTable, GivesContentTypesByExtension)
{
    const std::map<std::string, std::string> expected = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},              {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".json", "application/json"},
    };
    int checked = 0;
    for (const auto& file : dist_files()) {
        const auto type = expected.find(file.file.extension().string());
        if (type == expected.end()) continue;
        SCOPED_TRACE(file.path);
        const auto asset = ui_host::lookup(file.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->content_type, type->second);
        EXPECT_EQ(ui_host::is_html(asset->content_type), file.file.extension() == ".html");
        ++checked;
    }
    // The page has at least its HTML, one script and one stylesheet.
    EXPECT_GE(checked, 3);
}

TEST(EmbeddedTable, FindsNothingOutsideTheTable)
{
    for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets/", "/assets/missing.js",
                             "/../index.html", "/assets/../index.html"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(ui_host::lookup(path).has_value());
    }
}

TEST(EmbeddedTable, ListsTheSha256OfEveryScriptInPathOrder)
{
    std::vector<std::string> expected;
    for (const auto& file : dist_files())
        // Module scripts (.mjs, such as the PDF library's worker) are scripts too.
        if (const auto ext = file.file.extension(); ext == ".js" || ext == ".mjs")
            expected.push_back(sha256_source(read_text(file.file)));
    ASSERT_FALSE(expected.empty());
    const auto hashes = ui_host::script_hashes();
    EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
}

TEST(PageSecurityPolicy, IsTheFixedDirectivesInOrderWithTheHashes)
{
    struct Case {
        const char* name;
        std::vector<std::string_view> hashes;
        const char* backend;
        const char* policy;
    };
    const std::vector<Case> cases = {
        {"NoScripts", {}, "https://api.tallowbrook.dev",
         "default-src 'self'; base-uri 'none'; form-action 'self'; object-src 'none'; script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' asset: data: blob: https:; "
         "media-src 'self' asset: data: blob:; frame-src 'self' data: blob:; "
         "connect-src 'self' ipc: http://ipc.localhost https://api.tallowbrook.dev"},
        {"TwoScripts", {"'sha256-AAAA'", "'sha256-BBBB'"}, "https://backend.example",
         "default-src 'self'; base-uri 'none'; form-action 'self'; object-src 'none'; "
         "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
         "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' asset: data: blob: https:; "
         "media-src 'self' asset: data: blob:; frame-src 'self' data: blob:; "
         "connect-src 'self' ipc: http://ipc.localhost https://backend.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui_host::content_security_policy(c.hashes, c.backend), c.policy);
    }
}

TEST(PageSecurityPolicy, OfTheEmbeddedPageCarriesItsScriptHashesAndTheBuildsBackend)
{
    EXPECT_EQ(ui_host::backend_origin(), TBK_BACKEND_ORIGIN);
    const auto policy = ui_host::page_security_policy();
    EXPECT_EQ(policy, ui_host::content_security_policy(ui_host::script_hashes(), TBK_BACKEND_ORIGIN));
    const auto script_src = policy.substr(policy.find("script-src"), policy.find("; style-src") - policy.find("script-src"));
    for (const auto hash : ui_host::script_hashes()) EXPECT_NE(script_src.find(hash), std::string::npos) << hash;
}

TEST(PageSecurityPolicy, LetsThePageReachNoDevelopmentServer)
{
    const auto policy = ui_host::page_security_policy();
    const auto connect_src = policy.substr(policy.find("connect-src"));
    for (const auto origin : {"127.0.0.1", "localhost:", ":1420", ":1421", ":3000", "ws:"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(connect_src.find(origin), std::string::npos) << connect_src;
    }
}
