#include "ui_host/embedded.hpp"

#include "core/backend_client.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <fmt/format.h>

namespace tbk::ui_host {

std::optional<PageAsset> lookup(std::string_view path)
{
    const auto files = embedded_files();
    const auto found = std::lower_bound(files.begin(), files.end(), path,
                                        [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
    if (found == files.end() || found->path != path) return std::nullopt;

    PageAsset asset;
    asset.content_type = found->content_type;
    asset.bytes.resize(found->original_size);
    std::size_t size = asset.bytes.size();
    const auto status = BrotliDecoderDecompress(found->compressed.size(),
                                                reinterpret_cast<const std::uint8_t*>(found->compressed.data()), &size,
                                                reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != found->original_size) return std::nullopt;
    return asset;
}

bool is_html(std::string_view content_type)
{
    return content_type.starts_with("text/html");
}

std::string content_security_policy(std::span<const std::string_view> hashes, std::string_view backend)
{
    std::string scripts = "'self'";
    for (const auto hash : hashes) scripts += fmt::format(" {}", hash);
    return fmt::format("default-src 'self'; "
                       "base-uri 'none'; "
                       "form-action 'self'; "
                       "object-src 'none'; "
                       "script-src {}; "
                       "style-src 'self' 'unsafe-inline'; "
                       "font-src 'self' data:; "
                       "img-src 'self' asset: data: blob: https:; "
                       "media-src 'self' asset: data: blob:; "
                       "frame-src 'self' data: blob:; "
                       // No development server origins (loopback ports 1420, 1421, 3000): both the
                       // window and the loopback mode serve the embedded page, never a development
                       // server, so those ports would only be more places a script could talk to.
                       "connect-src 'self' ipc: http://ipc.localhost {}",
                       scripts, backend);
}

std::string page_security_policy()
{
    return content_security_policy(script_hashes(), backend_origin());
}

std::string_view backend_origin()
{
    // The origin that the back end's client talks to, in one place.
    return auth::backend_origin();
}

} // namespace tbk::ui_host
