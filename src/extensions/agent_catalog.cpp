#include "extensions/agent_catalog.hpp"

#include "core/digest.hpp"
#include "core/backend_client.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <sodium.h>
#include <system_error>
#include <variant>

namespace fs = std::filesystem;

namespace tbk::agent_catalog {

std::int64_t now_ms()
{
    return tbk::now_ms();
}

Result<fs::path> project_root(const ProjectRef& project)
{
    constexpr const char* project_error = "err:catalog_project";
    // No WSL distribution runs on this machine: such a project has no folder here.
    if (!std::holds_alternative<LocalTarget>(project.target)) return fail(project_error);
    const fs::path folder(project.path);
    // A relative path would be read against whatever the working folder happens to be.
    if (!folder.is_absolute()) return fail(project_error);
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error || !fs::is_directory(canonical, error) || error) return fail(project_error);
    return canonical;
}

std::string percent_encode(std::string_view text)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
                           || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out.push_back(character);
        } else {
            out.push_back('%');
            out.push_back(hex_digits[byte >> 4]);
            out.push_back(hex_digits[byte & 0x0F]);
        }
    }
    return out;
}

bool is_valid_slug(std::string_view slug)
{
    if (slug.size() < 3 || slug.size() > 64) return false;
    if (slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string_view::npos) return false;
    for (const char character : slug) {
        const bool allowed = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9')
                             || character == '-';
        if (!allowed) return false;
    }
    return true;
}

// Records. Reading keeps the defaults of absent optional keys; writing lists every key.

Result<void> decode(const Json& value, CatalogCard& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogCard"));
    CatalogCard card;
    TRY_VOID(reader.required("slug", card.slug));
    TRY_VOID(reader.field("official", card.official));
    TRY_VOID(reader.required("title", card.title));
    TRY_VOID(reader.required("summary", card.summary));
    TRY_VOID(reader.required("iconKey", card.icon_key));
    TRY_VOID(reader.required("categories", card.categories));
    TRY_VOID(reader.field("tags", card.tags));
    TRY_VOID(reader.required("riskLevel", card.risk_level));
    TRY_VOID(reader.required("providers", card.providers));
    TRY_VOID(reader.field("currentVersion", card.current_version));
    TRY_VOID(reader.field("updatedAt", card.updated_at));
    out = std::move(card);
    return {};
}

namespace {

void encode_card_members(const CatalogCard& card, Json& object)
{
    object["slug"] = card.slug;
    object["official"] = card.official;
    object["title"] = card.title;
    object["summary"] = card.summary;
    object["iconKey"] = card.icon_key;
    object["categories"] = tbk::encode(card.categories);
    object["tags"] = tbk::encode(card.tags);
    object["riskLevel"] = card.risk_level;
    object["providers"] = tbk::encode(card.providers);
    object["currentVersion"] = tbk::encode(card.current_version);
    object["updatedAt"] = tbk::encode(card.updated_at);
}

} // namespace

Json encode(const CatalogCard& card)
{
    Json object = Json::object();
    encode_card_members(card, object);
    return object;
}

Result<void> decode(const Json& value, CatalogPage& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogPage"));
    CatalogPage page;
    TRY_VOID(reader.required("items", page.items));
    TRY_VOID(reader.field("nextCursor", page.next_cursor));
    TRY_VOID(reader.field("stale", page.stale));
    TRY_VOID(reader.field("fetchedAt", page.fetched_at));
    out = std::move(page);
    return {};
}

Json encode(const CatalogPage& page)
{
    Json items = Json::array();
    for (const auto& card : page.items) items.push_back(encode(card));
    return Json{{"items", std::move(items)},
                {"nextCursor", tbk::encode(page.next_cursor)},
                {"stale", page.stale},
                {"fetchedAt", page.fetched_at}};
}

Result<void> decode(const Json& value, CatalogReleaseView& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogReleaseView"));
    CatalogReleaseView release;
    TRY_VOID(reader.required("version", release.version));
    TRY_VOID(reader.required("changelog", release.changelog));
    TRY_VOID(reader.required("providers", release.providers));
    TRY_VOID(reader.required("yanked", release.yanked));
    TRY_VOID(reader.field("publishedAt", release.published_at));
    out = std::move(release);
    return {};
}

Json encode(const CatalogReleaseView& release)
{
    return Json{{"version", release.version},
                {"changelog", release.changelog},
                {"providers", tbk::encode(release.providers)},
                {"yanked", release.yanked},
                {"publishedAt", tbk::encode(release.published_at)}};
}

Result<void> decode(const Json& value, CatalogDetail& out)
{
    CatalogDetail detail;
    TRY_VOID(decode(value, detail.card));
    auto reader = TRY(FieldReader::of(value, "CatalogDetail"));
    TRY_VOID(reader.required("description", detail.description));
    // Any value, null included, but the key must be there.
    TRY_VOID(reader.required("capabilities", detail.capabilities));
    TRY_VOID(reader.required("releases", detail.releases));
    TRY_VOID(reader.field("stale", detail.stale));
    TRY_VOID(reader.field("fetchedAt", detail.fetched_at));
    out = std::move(detail);
    return {};
}

Json encode(const CatalogDetail& detail)
{
    Json object = Json::object();
    encode_card_members(detail.card, object);
    object["description"] = detail.description;
    object["capabilities"] = detail.capabilities;
    Json releases = Json::array();
    for (const auto& release : detail.releases) releases.push_back(encode(release));
    object["releases"] = std::move(releases);
    object["stale"] = detail.stale;
    object["fetchedAt"] = detail.fetched_at;
    return object;
}

Result<void> decode(const Json& value, CatalogListInput& out)
{
    auto reader = TRY(FieldReader::of(value, "CatalogListInput"));
    CatalogListInput input;
    TRY_VOID(reader.field("query", input.query));
    TRY_VOID(reader.field("category", input.category));
    TRY_VOID(reader.field("provider", input.provider));
    TRY_VOID(reader.field("risk", input.risk));
    TRY_VOID(reader.field("locale", input.locale));
    TRY_VOID(reader.field("limit", input.limit));
    TRY_VOID(reader.field("cursor", input.cursor));
    out = std::move(input);
    return {};
}

std::string list_path(const CatalogListInput& input)
{
    const unsigned limit = input.limit == 0 ? 1U : std::min<unsigned>(input.limit, 100U);
    std::string path = fmt::format("/catalog/agents?locale={}&limit={}", percent_encode(input.locale), limit);
    const std::pair<std::string_view, const std::string*> filters[] = {
        {"query", &input.query},       {"category", &input.category}, {"provider", &input.provider},
        {"risk", &input.risk},         {"cursor", &input.cursor},
    };
    for (const auto& [key, value] : filters) {
        const auto trimmed = trim_white_space(*value);
        if (trimmed.empty()) continue;
        path += fmt::format("&{}={}", key, percent_encode(trimmed));
    }
    return path;
}

Result<std::string> detail_path(std::string_view slug, std::string_view locale)
{
    if (!is_valid_slug(slug)) return fail("err:catalog_slug");
    return fmt::format("/catalog/agents/{}?locale={}", percent_encode(slug), percent_encode(locale));
}

fs::path cache_file(const fs::path& data_root, std::string_view path)
{
    return data_root / "catalog-cache" / (sha256_hex(path) + ".json");
}

namespace {

template <class Record>
std::optional<Record> read_cache(const fs::path& data_root, std::string_view path)
{
    const auto text = read_file_text(cache_file(data_root, path));
    if (!text) return std::nullopt;
    const auto parsed = parse_json_strict(*text);
    if (!parsed) return std::nullopt;
    Record record;
    if (!decode(*parsed, record)) return std::nullopt;
    return record;
}

void write_cache(const fs::path& data_root, std::string_view path, const Json& record)
{
    // Each write has a temporary file of its own, renamed over the entry: two fetches of one
    // path at once can only replace a whole entry by another whole entry.
    (void)write_file_atomically(cache_file(data_root, path), tbk::to_compact_json(record));
}

constexpr std::string_view network_error = "err:catalog_network";
constexpr std::string_view response_error = "err:catalog_response";

/// One GET of the backend, decoded as `Record`.
template <class Record>
Result<Record> fetch_record(std::string_view path)
{
    if (path.size() < 9 || !path.starts_with("/catalog/") || path.find("://") != std::string_view::npos)
        return fail("err:catalog_path");
    const auto response = auth::send_authed(auth::Method::Get, path, std::nullopt, std::nullopt);
    if (!response) return fail(std::string(network_error));
    if (response->status < 200 || response->status > 299) {
        (void)auth::read_api_error(*response);
        return fail(std::string(response_error));
    }
    if (!response->body) return fail(std::string(response_error));
    const auto parsed = parse_json_strict(*response->body);
    if (!parsed) return fail(std::string(response_error));
    Record record;
    if (!decode(*parsed, record)) return fail(std::string(response_error));
    return record;
}

} // namespace

std::optional<CatalogPage> read_page_cache(const fs::path& data_root, std::string_view path)
{
    return read_cache<CatalogPage>(data_root, path);
}

std::optional<CatalogDetail> read_detail_cache(const fs::path& data_root, std::string_view path)
{
    return read_cache<CatalogDetail>(data_root, path);
}

void write_page_cache(const fs::path& data_root, std::string_view path, const CatalogPage& page)
{
    write_cache(data_root, path, encode(page));
}

void write_detail_cache(const fs::path& data_root, std::string_view path, const CatalogDetail& detail)
{
    write_cache(data_root, path, encode(detail));
}

template <class Record>
Result<Record> fetch_cached(const fs::path& data_root, std::string_view path)
{
    auto fetched = fetch_record<Record>(path);
    if (fetched) {
        fetched->stale = false;
        fetched->fetched_at = now_ms();
        write_cache(data_root, path, encode(*fetched));
        return fetched;
    }
    auto cached = read_cache<Record>(data_root, path);
    if (!cached) return fetched;
    cached->stale = true;
    return std::move(*cached);
}

template Result<CatalogPage> fetch_cached<CatalogPage>(const fs::path&, std::string_view);
template Result<CatalogDetail> fetch_cached<CatalogDetail>(const fs::path&, std::string_view);

} // namespace tbk::agent_catalog
