// The skills catalog of the product's backend: browsing it (one page of cards, one entry with its
// releases) with a per-user cache that answers, marked stale, when the backend cannot; and the
// small helpers the rest of the catalog and other subsystems share (digest, clock, URL encoding,
// slug rule, where a project's folder is). The signed release checks are in catalog_release.hpp,
// the archive checks in catalog_archive.hpp. Depends on core.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/target.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::agent_catalog {

/// A project as the catalog refers to it: its folder as stored and where it lives.
struct ProjectRef {
    std::string path;
    Target target;
};

/// The current wall-clock time in Unix epoch milliseconds; 0 before 1970. Thread: any.
std::int64_t now_ms();

/// The project's folder on this machine, canonical; it must be an existing directory. Fails
/// with "err:catalog_project" otherwise, and for a project inside a WSL distribution, which this
/// machine cannot reach. Thread: any.
Result<std::filesystem::path> project_root(const ProjectRef& project);

/// The locale of a listing that names none.
inline constexpr std::string_view default_locale = "fr";

/// `text` as one URL component: the bytes A-Z, a-z, 0-9, "-", ".", "_" and "~" stay, every other
/// byte becomes "%" and two upper-case hexadecimal digits. Pure.
std::string percent_encode(std::string_view text);

/// A catalog slug: 3 to 64 bytes of a-z, 0-9 and "-", not beginning or ending with "-", no "--".
/// Pure.
bool is_valid_slug(std::string_view slug);

// The records of the catalog, as the backend sends them and the page receives them. Reading
// ignores unknown keys and refuses a missing required key or a wrong type anywhere; writing gives
// every key in the order below.

/// One entry of a listing.
struct CatalogCard {
    std::string slug;
    bool official = false;
    std::string title;
    std::string summary;
    std::string icon_key;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::string risk_level;
    std::vector<std::string> providers;
    std::optional<std::string> current_version;
    std::optional<std::string> updated_at;
};

/// One page of a listing. `stale` and `fetched_at` are this program's: whether the page came from
/// the cache, and when it was fetched.
struct CatalogPage {
    std::vector<CatalogCard> items;
    std::optional<std::string> next_cursor;
    bool stale = false;
    std::int64_t fetched_at = 0;
};

/// One release of an entry.
struct CatalogReleaseView {
    std::string version;
    std::string changelog;
    std::vector<std::string> providers;
    bool yanked = false;
    std::optional<std::string> published_at;
};

/// One entry in full: the card's keys at the top level, then the detail's own.
struct CatalogDetail {
    CatalogCard card;
    std::string description;
    Json capabilities;
    std::vector<CatalogReleaseView> releases;
    bool stale = false;
    std::int64_t fetched_at = 0;
};

Result<void> decode(const Json& value, CatalogCard& out);
Result<void> decode(const Json& value, CatalogPage& out);
Result<void> decode(const Json& value, CatalogReleaseView& out);
Result<void> decode(const Json& value, CatalogDetail& out);
Json encode(const CatalogCard& card);
Json encode(const CatalogPage& page);
Json encode(const CatalogReleaseView& release);
Json encode(const CatalogDetail& detail);

/// What the page asks a listing for; empty filters are left out of the request.
struct CatalogListInput {
    std::string query;
    std::string category;
    std::string provider;
    std::string risk;
    std::string locale{default_locale};
    std::uint8_t limit = 24;
    std::string cursor;
};

/// Reads the page's argument: missing keys take their defaults; null or a wrong type for a text,
/// or a `limit` that is not an integer from 0 to 255, is an error.
Result<void> decode(const Json& value, CatalogListInput& out);

/// The request path of a listing: "/catalog/agents?locale=..&limit=.." followed by the non-empty
/// trimmed filters in a fixed order; the limit is brought into 1 to 100. Pure.
std::string list_path(const CatalogListInput& input);

/// The request path of one entry, or "err:catalog_slug" for a slug that breaks the slug rule.
/// The locale is sent as given. Pure.
Result<std::string> detail_path(std::string_view slug, std::string_view locale);

/// The cache file of a request path under the data root: "catalog-cache/<sha256 of the path>.json".
std::filesystem::path cache_file(const std::filesystem::path& data_root, std::string_view path);

/// The cached record of `path`, or nothing when there is none or it does not read. Thread: any.
std::optional<CatalogPage> read_page_cache(const std::filesystem::path& data_root, std::string_view path);
std::optional<CatalogDetail> read_detail_cache(const std::filesystem::path& data_root, std::string_view path);

/// Stores the record of `path` as compact JSON (written beside the entry under a name of its own,
/// then renamed over it, so that two writers never mix their bytes). Failures are ignored.
void write_page_cache(const std::filesystem::path& data_root, std::string_view path, const CatalogPage& page);
void write_detail_cache(const std::filesystem::path& data_root, std::string_view path, const CatalogDetail& detail);

/// Asks the backend for `path` (GET, no body), decodes the answer as `Record` (CatalogPage or
/// CatalogDetail), stamps it fresh and caches it. When that fails, the cached record of the same
/// path comes back marked stale; without one, the failure: "err:catalog_path" (a path that is not
/// a catalog path: nothing is sent), "err:catalog_network" (no answer), "err:catalog_response"
/// (a status outside 2xx or a body that is not the record). Thread: any; blocks on the network.
template <class Record>
Result<Record> fetch_cached(const std::filesystem::path& data_root, std::string_view path);

extern template Result<CatalogPage> fetch_cached<CatalogPage>(const std::filesystem::path&, std::string_view);
extern template Result<CatalogDetail> fetch_cached<CatalogDetail>(const std::filesystem::path&, std::string_view);

} // namespace tbk::agent_catalog
