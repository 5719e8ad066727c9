#include "extensions/catalog_download.hpp"

#include "core/backend_client.hpp"
#include "extensions/agent_catalog.hpp"

#include <fmt/format.h>

namespace tbk::agent_catalog {

namespace {

std::string release_path(std::string_view slug, std::string_view version, std::string_view provider,
                         std::string_view what)
{
    return fmt::format("/catalog/agents/{}/releases/{}/{}?provider={}", percent_encode(slug), percent_encode(version),
                       what, percent_encode(provider));
}

bool leaves_catalog(std::string_view path)
{
    return !path.starts_with("/catalog/") || path.find("://") != std::string_view::npos;
}

auth::RequestLimits release_limits()
{
    auth::RequestLimits limits;
    limits.max_body_bytes = max_release_download;
    return limits;
}

} // namespace

Result<ReleaseDownload> download_release(std::string_view slug, std::string_view version, std::string_view provider,
                                         const std::optional<std::string>& token)
{
    if (!is_valid_slug(slug) || !parse_version(version)) return fail("err:catalog_identity");

    const auto manifest_path = release_path(slug, version, provider, "manifest");
    if (leaves_catalog(manifest_path)) return fail("err:catalog_path");
    const auto manifest = auth::send_authed(auth::Method::Get, manifest_path, std::nullopt, token, release_limits());
    if (!manifest) return fail("err:catalog_network");
    if (manifest->status < 200 || manifest->status > 299) {
        (void)auth::read_api_error(*manifest);
        return fail("err:catalog_response");
    }
    if (!manifest->body) return fail("err:catalog_response");
    auto envelope = parse_envelope(*manifest->body);
    if (!envelope) return fail("err:catalog_response");

    const auto archive_path = release_path(slug, version, provider, "download");
    if (leaves_catalog(archive_path) || archive_path.find("/download?") == std::string::npos)
        return fail("err:catalog_path");
    auto archive = auth::send_authed(auth::Method::Get, archive_path, std::nullopt, token, release_limits());
    if (!archive) return fail("err:catalog_network");
    if (archive->status < 200 || archive->status > 299) return fail("err:catalog_download");
    if (archive->body_too_long) return fail("err:catalog_too_large");
    if (!archive->body) return fail("err:catalog_download");
    return ReleaseDownload{std::move(*envelope), std::move(*archive->body)};
}

} // namespace tbk::agent_catalog
