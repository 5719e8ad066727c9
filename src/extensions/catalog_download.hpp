// The download of one skill release from the backend catalog: its signed envelope and its ZIP
// archive, each read whole into memory under a size cap, with the catalog's error codes. Nothing
// is written to disk here; verification and extraction come after. Depends on core
// (backend_client) and extensions (agent_catalog, catalog_release).
#pragma once

#include "core/result.hpp"
#include "extensions/catalog_release.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tbk::agent_catalog {

/// The largest envelope body and the largest archive that are read: 5 MiB each.
inline constexpr std::size_t max_release_download = 5'242'880;

/// What the catalog serves for one release.
struct ReleaseDownload {
    ManifestEnvelope envelope;
    std::string archive;
};

/// Fetches the envelope, then the archive, of release `version` of `slug` for `provider`.
/// A slug that breaks the slug rule or a version that is not MAJOR.MINOR.PATCH is
/// "err:catalog_identity" before any request (the provider is checked later, by verification
/// and by the destination rule). Then, for either request: "err:catalog_path" (a built path
/// that leaves the catalog), "err:catalog_network" (no answer). Envelope: a status outside
/// 200-299, a body over the cap, unreadable or not an envelope is "err:catalog_response".
/// Archive: a status outside 200-299 is "err:catalog_download", a body over the cap (by its
/// Content-Length, before reading, or while streaming) "err:catalog_too_large", a body that
/// could not be read otherwise "err:catalog_download". Thread: any; blocks on the network.
Result<ReleaseDownload> download_release(std::string_view slug, std::string_view version, std::string_view provider,
                                         const std::optional<std::string>& token = std::nullopt);

} // namespace tbk::agent_catalog
