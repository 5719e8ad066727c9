// The model cache and its download client, against a stand-in hub on the loopback interface that
// serves the tiny test model: where the cache lies, one download then none, the digest check,
// redirects, and downloads cut halfway.
#include "memory/model_hub.hpp"

#include "core/files.hpp"
#include "memory/embedder.hpp"
#include "memory/embedder_test_support.hpp"
#include "memory/sqlite_test_support.hpp"
#include "support/scoped_variable.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tbk;
using namespace tbk::memory;
using namespace tbk::test_support;
using tbk::testing::ScopedVariable;
using tbk::testing::TempFolder;

namespace {

namespace fs = std::filesystem;

/// A model hub on 127.0.0.1 that serves the files of one folder under
/// "/<repository>/resolve/main/<file>", counts the requests, and can be told to misbehave.
class StandInHub {
public:
    enum class Mode {
        Serve,         ///< The file, whole.
        Redirect,      ///< A redirect to "/cdn/<file>" on the same server, which serves it.
        RedirectPlain, ///< A redirect to a plain-HTTP address elsewhere.
        CutHalfway,    ///< Announces the whole length, sends half, closes.
        Missing,       ///< 404.
    };

    explicit StandInHub(fs::path folder) : m_folder(std::move(folder))
    {
        m_server.Get(R"(/(.+)/resolve/main/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
            ++m_requests;
            answer(request.matches[2].str(), response, m_mode.load());
        });
        m_server.Get(R"(/cdn/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
            ++m_requests;
            answer(request.matches[1].str(), response, Mode::Serve);
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    ~StandInHub()
    {
        m_server.stop();
        m_thread.join();
    }

    std::string address() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    int requests() const { return m_requests.load(); }
    void set_mode(Mode mode) { m_mode = mode; }

private:
    void answer(const std::string& file, httplib::Response& response, Mode mode)
    {
        if (mode == Mode::Missing) {
            response.status = 404;
            return;
        }
        if (mode == Mode::Redirect) {
            response.set_redirect("/cdn/" + file);
            return;
        }
        if (mode == Mode::RedirectPlain) {
            response.set_redirect("http://models.example.com/" + file);
            return;
        }
        auto bytes = std::make_shared<std::string>(read_text(m_folder / file));
        if (mode == Mode::CutHalfway) {
            response.set_content_provider(bytes->size(), "application/octet-stream",
                                          [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset >= bytes->size() / 2) return false;
                                              sink.write(bytes->data(), bytes->size() / 2);
                                              return true;
                                          });
            return;
        }
        response.set_content(*bytes, "application/octet-stream");
    }

    fs::path m_folder;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_requests{0};
    std::atomic<Mode> m_mode{Mode::Serve};
};

ModelSource tiny_source()
{
    return {"tests/tiny-embedder", "model.onnx",
            {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}};
}

/// Every file name left in `folder`.
std::vector<std::string> hub_test_listing(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t hub_test_mode(const fs::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

} // namespace

TEST(ModelCacheFolder, FollowsTheUsersCacheFolderAndIsPrivate)
{
    TempFolder root;
    struct CacheCase {
        const char* name;
        std::optional<std::string> xdg_cache_home;
        std::optional<std::string> home;
        std::optional<fs::path> expected; ///< Nothing: the folder cannot be named.
    };
    const std::vector<CacheCase> cases{
        {"absolute XDG_CACHE_HOME", (root / "xdg").string(), (root / "home").string(),
         root / "xdg" / "com.tallowbrook.ide" / "embedding-models"},
        {"relative XDG_CACHE_HOME", "relative/cache", (root / "home").string(),
         root / "home" / ".cache" / "com.tallowbrook.ide" / "embedding-models"},
        {"no XDG_CACHE_HOME", std::nullopt, (root / "home2").string(),
         root / "home2" / ".cache" / "com.tallowbrook.ide" / "embedding-models"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"relative HOME only", std::nullopt, "home", std::nullopt},
        {"empty HOME only", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable cache("XDG_CACHE_HOME", c.xdg_cache_home);
        ScopedVariable home("HOME", c.home);
        const auto folder = model_cache_folder();
        if (!c.expected) {
            ASSERT_FALSE(folder.has_value());
            EXPECT_NE(folder.error().text.find("cache de modèles introuvable"), std::string::npos) << folder.error().text;
            continue;
        }
        ASSERT_TRUE(folder.has_value()) << folder.error().text;
        EXPECT_EQ(*folder, *c.expected);
        EXPECT_EQ(hub_test_mode(*folder), 0700U);
        EXPECT_EQ(hub_test_mode(folder->parent_path()), 0700U);
    }
}

TEST(ModelCacheFolder, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TempFolder root;
    const auto folder = root / "com.tallowbrook.ide";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ScopedVariable cache("XDG_CACHE_HOME", root.path().string());
    const auto refused = model_cache_folder();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("appartient à un autre utilisateur"), std::string::npos) << refused.error().text;
}

TEST(ModelCacheFolder, RefusesALinkInPlaceOfTheFolder)
{
    TempFolder root;
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "com.tallowbrook.ide");
    ScopedVariable cache("XDG_CACHE_HOME", root.path().string());
    const auto refused = model_cache_folder();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("n'est pas un dossier"), std::string::npos) << refused.error().text;
}

TEST(ModelDownload, DownloadsOnceThenLoadsFromTheCache)
{
    StandInHub hub(tiny_model_folder());
    TempFolder cache;
    const auto first = fetch_model(cache.path(), hub.address(), tiny_source());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(hub.requests(), 5);
    EXPECT_EQ(first->model_onnx, read_text(tiny_model_folder() / "model.onnx"));
    const auto folder = cache / "tests--tiny-embedder";
    EXPECT_EQ(hub_test_listing(folder), (std::vector<std::string>{"config.json", "model.onnx", "sha256.json", "special_tokens_map.json",
                                                                  "tokenizer.json", "tokenizer_config.json"}));
    EXPECT_EQ(hub_test_mode(folder), 0700U);

    const auto second = fetch_model(cache.path(), hub.address(), tiny_source());
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(hub.requests(), 5);
    EXPECT_EQ(second->tokenizer.tokenizer_json, first->tokenizer.tokenizer_json);
}

TEST(ModelDownload, RefusesAFileChangedAfterItsDownload)
{
    StandInHub hub(tiny_model_folder());
    TempFolder cache;
    ASSERT_TRUE(fetch_model(cache.path(), hub.address(), tiny_source()).has_value());
    const auto model = cache / "tests--tiny-embedder" / "model.onnx";
    auto bytes = read_text(model);
    bytes[bytes.size() / 2] ^= 0x01;
    write_text(model, bytes);
    for (int call = 0; call < 2; ++call) {
        const auto refused = fetch_model(cache.path(), hub.address(), tiny_source());
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().text.find("model.onnx du modèle a changé depuis son téléchargement"), std::string::npos)
            << refused.error().text;
    }
    EXPECT_EQ(hub.requests(), 5);
}

TEST(ModelDownload, FollowsARedirectOnTheSameServer)
{
    StandInHub hub(tiny_model_folder());
    hub.set_mode(StandInHub::Mode::Redirect);
    TempFolder cache;
    const auto files = fetch_model(cache.path(), hub.address(), tiny_source());
    ASSERT_TRUE(files.has_value()) << files.error().text;
    EXPECT_EQ(hub.requests(), 10);
    EXPECT_EQ(files->model_onnx, read_text(tiny_model_folder() / "model.onnx"));
}

TEST(ModelDownload, FailuresLeaveNoFileBehind)
{
    struct FailureCase {
        const char* name;
        StandInHub::Mode mode;
        const char* expected;
    };
    const std::vector<FailureCase> cases{
        {"cut halfway", StandInHub::Mode::CutHalfway, "téléchargement de model.onnx interrompu"},
        {"redirect to plain HTTP", StandInHub::Mode::RedirectPlain, "n'est pas une adresse HTTPS"},
        {"missing", StandInHub::Mode::Missing, "téléchargement de model.onnx : HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInHub hub(tiny_model_folder());
        hub.set_mode(c.mode);
        TempFolder cache;
        const auto files = fetch_model(cache.path(), hub.address(), tiny_source());
        ASSERT_FALSE(files.has_value());
        EXPECT_NE(files.error().text.find(c.expected), std::string::npos) << files.error().text;
        EXPECT_TRUE(hub_test_listing(cache / "tests--tiny-embedder").empty());
        // The hub behaves again: the next call downloads whole files.
        hub.set_mode(StandInHub::Mode::Serve);
        const auto again = fetch_model(cache.path(), hub.address(), tiny_source());
        ASSERT_TRUE(again.has_value()) << again.error().text;
        EXPECT_EQ(again->model_onnx, read_text(tiny_model_folder() / "model.onnx"));
    }
}

TEST(ModelDownload, RefusesAPlainHttpHubElsewhere)
{
    TempFolder cache;
    const auto files = fetch_model(cache.path(), "http://models.example.com", tiny_source());
    ASSERT_FALSE(files.has_value());
    EXPECT_NE(files.error().text.find("n'est pas une adresse HTTPS"), std::string::npos) << files.error().text;
}

TEST(ModelDownload, TheEmbedderBuildsFromTheHubNamedByTheEnvironment)
{
    StandInHub hub(tiny_model_folder());
    TempFolder root;
    ScopedVariable cache("XDG_CACHE_HOME", root.path().string());
    ScopedVariable address(model_hub_variable, hub.address());
    // The real model's repository name, served by the stand-in from the tiny model's files.
    auto encoder = init_embedder();
    ASSERT_TRUE(encoder.has_value()) << encoder.error().text;
    const std::vector<std::string> texts{"hello world"};
    const auto embeddings = (*encoder)->encode(texts);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().text;
    EXPECT_EQ(embeddings->front().size(), embedding_dimensions);
    EXPECT_TRUE(fs::exists(root / "com.tallowbrook.ide" / "embedding-models" / "Qdrant--all-MiniLM-L6-v2-onnx" / "model.onnx"));
}
