// The download of a release against a stand-in backend on 127.0.0.1: the two requests, the
// 5 MiB cap on the archive (declared by Content-Length or met while streaming) and on the
// envelope, and the error code of each failure.
#include "extensions/catalog_download.hpp"

#include "catalog_fixture.hpp"
#include "core/backend_client.hpp"
#include "core/fake_backend.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tbk;
using tbk::test_support::FakeBackend;
using tbk::testing::ScopedVariable;

constexpr std::size_t download_cap = agent_catalog::max_release_download;

/// The stand-in answers the envelope and the archive from these two answers.
struct ReleaseService {
    FakeBackend service;
    ScopedVariable address{auth::backend_url_variable, service.base_url()};
    FakeBackend::Answer manifest;
    FakeBackend::Answer download;

    ReleaseService()
    {
        service.answer_by([this](const test_support::BackendRequest& request) {
            return request.target.find("/download?") != std::string::npos ? download : manifest;
        });
    }
};

TEST(CatalogDownload, FetchesTheEnvelopeAndTheArchiveThatVerify)
{
    const catalog_fixture::SigningKey key;
    const auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}});
    ReleaseService backend;
    backend.manifest.body = release.envelope_json().dump();
    backend.download = {200, release.archive, "application/zip"};

    const auto got = agent_catalog::download_release("demo-skill", "1.2.3", "claude");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->archive, release.archive);
    EXPECT_TRUE(agent_catalog::verify_manifest(got->envelope, got->archive, "demo-skill", "1.2.3", "claude",
                                               key.trust_text()));
    const auto requests = backend.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/catalog/agents/demo-skill/releases/1.2.3/manifest?provider=claude");
    EXPECT_EQ(requests[1].target, "/v1/catalog/agents/demo-skill/releases/1.2.3/download?provider=claude");
    EXPECT_EQ(requests[0].method, "GET");
}

TEST(CatalogDownload, MalformedIdentityIsRefusedBeforeAnyRequest)
{
    ReleaseService backend;
    for (const auto& [slug, version] : std::vector<std::pair<std::string, std::string>>{
             {"ab", "1.2.3"}, {"demo-skill", "1.02.0"}, {"demo-skill", "1.2"}, {"../etc", "1.2.3"}, {"demo-skill", "1.2.3?x=1"}}) {
        const auto got = agent_catalog::download_release(slug, version, "claude");
        ASSERT_FALSE(got) << slug << " " << version;
        EXPECT_EQ(got.error().text, "err:catalog_identity") << slug << " " << version;
    }
    EXPECT_EQ(backend.service.request_count(), 0u);
}

struct DownloadCase {
    std::string name;
    FakeBackend::Answer manifest;
    FakeBackend::Answer download;
    std::string error; // empty: the download succeeds
};

class CatalogDownloadAnswers : public ::testing::TestWithParam<DownloadCase> {};

const std::string valid_envelope = [] {
    const catalog_fixture::SigningKey key;
    return catalog_fixture::make_release(key, {{"SKILL.md", "x"}}).envelope_json().dump();
}();

TEST_P(CatalogDownloadAnswers, GiveTheirErrorCode)
{
    const auto& c = GetParam();
    ReleaseService backend;
    backend.manifest = c.manifest;
    backend.download = c.download;
    const auto got = agent_catalog::download_release("demo-skill", "1.2.3", "claude");
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->archive, c.download.body);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogDownloadAnswers,
    ::testing::ValuesIn(std::vector<DownloadCase>{
        {"ArchiveOfExactlyTheCap", {200, valid_envelope}, {200, std::string(download_cap, 'a'), "application/zip"}, ""},
        {"StreamedArchiveOfExactlyTheCap", {200, valid_envelope},
         {200, std::string(download_cap, 'a'), "application/zip", "", true}, ""},
        {"ArchiveOneByteOverByContentLength", {200, valid_envelope},
         {200, std::string(download_cap + 1, 'a'), "application/zip"}, "err:catalog_too_large"},
        {"ArchiveOneByteOverWhileStreaming", {200, valid_envelope},
         {200, std::string(download_cap + 1, 'a'), "application/zip", "", true}, "err:catalog_too_large"},
        {"ArchiveRefused", {200, valid_envelope}, {404, R"({"message":"no such release"})"}, "err:catalog_download"},
        {"EnvelopeRefused", {404, R"({"message":"no such release"})"}, {200, "zip"}, "err:catalog_response"},
        {"EnvelopeNotJson", {200, "<html>"}, {200, "zip"}, "err:catalog_response"},
        {"EnvelopeMissingItsManifest", {200, R"({"recipe":{}})"}, {200, "zip"}, "err:catalog_response"},
        {"EnvelopeOverTheCap", {200, std::string(download_cap + 1, ' '), "application/json", "", true}, {200, "zip"},
         "err:catalog_response"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(CatalogDownload, NoServiceIsANetworkError)
{
    std::optional<FakeBackend> service(std::in_place);
    ScopedVariable variable(auth::backend_url_variable, service->base_url());
    service.reset(); // its port now refuses connections
    const auto got = agent_catalog::download_release("demo-skill", "1.2.3", "claude");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "err:catalog_network");
}

} // namespace
