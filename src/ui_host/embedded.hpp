// The embedded page: the table of the built page's files, generated at build time from the dist
// folder (brotli-compressed, sorted by path), and the security policy the page is served with.
// Both transports (the window's custom scheme and the loopback server) serve from here.
// Depends on core only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tbk::ui_host {

/// One file of the table, as the build step wrote it.
struct EmbeddedFile {
    std::string_view path;         ///< "/index.html", "/assets/<name>".
    std::string_view content_type; ///< By extension, e.g. "text/javascript; charset=utf-8".
    std::size_t original_size;     ///< Size of the decompressed bytes.
    std::string_view compressed;   ///< Brotli stream (RFC 7932).
};

/// The generated table, sorted by path. Thread: any.
std::span<const EmbeddedFile> embedded_files();

/// "'sha256-<base64>'" of every script file of the table, in path order. Thread: any.
std::span<const std::string_view> script_hashes();

/// A file as served: its decompressed bytes and its content type.
struct PageAsset {
    std::string bytes;
    std::string content_type;
};

/// The decompressed file at `path` ("/index.html", "/assets/app.js"); nothing for a path that is
/// not in the table or whose bytes do not decompress. Thread: any.
std::optional<PageAsset> lookup(std::string_view path);

/// Whether a content type is HTML, the responses that carry the security policy.
bool is_html(std::string_view content_type);

/// The page's Content-Security-Policy: the fixed directives in order, `hashes` added to
/// script-src and `backend_origin` (the product's HTTPS service) to connect-src. The page is
/// always the embedded one, so connect-src names no development server origin.
std::string content_security_policy(std::span<const std::string_view> hashes, std::string_view backend_origin);

/// The policy of the embedded page: its script hashes and the backend origin of this build.
std::string page_security_policy();

/// The product's backend origin of this build ("https://api.tallowbrook.dev" unless configured).
std::string_view backend_origin();

} // namespace tbk::ui_host
