#include "memory/model_hub.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/folders.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tbk::memory {

namespace {

namespace fs = std::filesystem;

constexpr int max_redirects = 10;

struct HubUrl {
    std::string scheme; ///< "https" or "http"
    std::string host;   ///< As written, brackets of an IPv6 address included.
    std::string origin; ///< scheme://host[:port]
    std::string path;   ///< From the first "/", query included.
};

bool is_loopback_host(std::string_view host)
{
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

/// Parses an absolute address and checks that it may be fetched: HTTPS, or plain HTTP to this
/// machine only (a stand-in for the hub in tests).
Result<HubUrl> parse_url(std::string_view text)
{
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return fail(fmt::format("adresse du hub de modèles invalide : {}", text));
    HubUrl url;
    url.scheme = std::string(text.substr(0, separator));
    const auto rest = text.substr(separator + 3);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return fail(fmt::format("adresse du hub de modèles invalide : {}", text));
    url.host = std::string(authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':')));
    url.origin = url.scheme + "://" + std::string(authority);
    if (url.scheme != "https" && !(url.scheme == "http" && is_loopback_host(url.host)))
        return fail(fmt::format("téléchargement refusé : {} n'est pas une adresse HTTPS", text));
    return url;
}

std::string hex(const unsigned char* bytes, std::size_t size)
{
    std::string out;
    for (std::size_t index = 0; index < size; ++index) out += fmt::format("{:02x}", bytes[index]);
    return out;
}

/// A file being written under a temporary name beside its destination; removed unless kept.
class PartialFile {
public:
    explicit PartialFile(const fs::path& destination) : m_path(destination)
    {
        m_path += ".part-XXXXXX";
        std::string name = m_path.string();
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        m_path = name;
        crypto_hash_sha256_init(&m_state);
    }
    ~PartialFile()
    {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_kept) ::unlink(m_path.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    bool opened() const { return m_fd >= 0; }
    std::size_t size() const { return m_size; }

    bool write(const char* data, std::size_t length)
    {
        crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char*>(data), length);
        m_size += length;
        while (length > 0) {
            const auto written = ::write(m_fd, data, length);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            length -= static_cast<std::size_t>(written);
        }
        return true;
    }

    /// Flushes the file to disk and renames it to `destination`; returns its digest.
    Result<std::string> keep(const fs::path& destination)
    {
        if (::fsync(m_fd) != 0 || ::close(std::exchange(m_fd, -1)) != 0) return fail(os_error_text(errno));
        if (::rename(m_path.c_str(), destination.c_str()) != 0) return fail(os_error_text(errno));
        m_kept = true;
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256_final(&m_state, digest.data());
        return hex(digest.data(), digest.size());
    }

private:
    fs::path m_path;
    int m_fd = -1;
    bool m_kept = false;
    std::size_t m_size = 0;
    crypto_hash_sha256_state m_state{};
};

/// Downloads `address` into `destination` (following redirects that stay on HTTPS); returns the
/// SHA-256 of what was written. Nothing is left at `destination` unless the whole body came.
Result<std::string> download(const std::string& address, const fs::path& destination)
{
    const auto name = destination.filename().string();
    std::string current = address;
    for (int redirect = 0; redirect <= max_redirects; ++redirect) {
        const auto url = TRY(parse_url(current));
        httplib::Client client(url.origin);
        client.set_follow_location(false);
        client.set_connection_timeout(15, 0);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(15, 0);

        PartialFile partial(destination);
        if (!partial.opened()) return fail(fmt::format("{} : {}", destination.string(), os_error_text(errno)));
        int status = 0;
        std::string location;
        std::optional<std::size_t> announced;
        bool write_failed = false;
        const auto result = client.Get(
            url.path,
            [&](const httplib::Response& response) {
                status = response.status;
                if (status >= 300 && status < 400) {
                    location = response.get_header_value("Location");
                    return false;
                }
                if (status != 200) return false;
                if (response.has_header("Content-Length")) {
                    const auto length = response.get_header_value("Content-Length");
                    announced = static_cast<std::size_t>(std::strtoull(length.c_str(), nullptr, 10));
                }
                return true;
            },
            [&](const char* data, std::size_t length) {
                if (partial.write(data, length)) return true;
                write_failed = true;
                return false;
            });
        if (status >= 300 && status < 400) {
            if (location.empty()) return fail(fmt::format("téléchargement de {} : redirection sans adresse", name));
            // A path on the same server, or a whole address (checked at the top of the loop).
            current = location.starts_with('/') ? url.origin + location : location;
            continue;
        }
        if (write_failed) return fail(fmt::format("{} : écriture impossible ({})", destination.string(), os_error_text(errno)));
        if (status == 0)
            return fail(fmt::format("téléchargement de {} impossible : {}", name, httplib::to_string(result.error())));
        if (status != 200) return fail(fmt::format("téléchargement de {} : HTTP {}", name, status));
        if (!result) return fail(fmt::format("téléchargement de {} interrompu : {}", name, httplib::to_string(result.error())));
        if (announced && *announced != partial.size())
            return fail(fmt::format("téléchargement de {} interrompu : {} octets reçus sur {}", name, partial.size(), *announced));
        return partial.keep(destination);
    }
    return fail(fmt::format("téléchargement de {} : trop de redirections", name));
}

/// The model's folder name: the repository with its slash turned into "--".
std::string folder_name(std::string_view repository)
{
    std::string name;
    for (const char character : repository) {
        if (character == '/') name += "--";
        else if (std::isalnum(static_cast<unsigned char>(character)) || character == '-' || character == '_' || character == '.')
            name += character;
        else name += '_';
    }
    return name;
}

} // namespace

ModelSource default_model()
{
    return {"Qdrant/all-MiniLM-L6-v2-onnx",
            "model.onnx",
            {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}};
}

std::string model_hub_address()
{
    const char* value = std::getenv(model_hub_variable);
    return value && value[0] ? std::string(value) : std::string(default_model_hub);
}

Result<void> ensure_private_folder(const fs::path& folder)
{
    const auto created = create_folder(folder);
    if (!created) return fail(fmt::format("{} : {}", folder.string(), created.error().text));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(fmt::format("{} : {}", folder.string(), os_error_text(errno)));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} n'est pas un dossier", folder.string()));
    if (info.st_uid != ::geteuid())
        return fail(fmt::format("{} appartient à un autre utilisateur : cache de modèles refusé", folder.string()));
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("{} : {}", folder.string(), os_error_text(errno)));
    return {};
}

Result<fs::path> model_cache_folder()
{
    const auto base = platform::cache_folder();
    if (!base) return fail(fmt::format("cache de modèles introuvable : {}", base.error().text));
    // The application's folder is private too: a shared parent would let another user replace
    // the cache folder itself.
    TRY_VOID(ensure_private_folder(*base));
    const auto folder = *base / model_cache_name;
    TRY_VOID(ensure_private_folder(folder));
    return folder;
}

Result<ModelFiles> fetch_model(const fs::path& cache, std::string_view hub, const ModelSource& model)
{
    const auto folder = cache / folder_name(model.repository);
    TRY_VOID(ensure_private_folder(folder));
    const auto digests_path = folder / model_digests_file;

    Json digests = Json::object();
    std::error_code missing;
    if (fs::exists(digests_path, missing)) {
        const auto text = read_file_text(digests_path);
        auto parsed = text ? parse_json(*text) : Result<Json>(std::unexpected(text.error()));
        if (!parsed || !parsed->is_object())
            return fail(fmt::format("empreintes du modèle illisibles ({}) : supprimez le dossier {} pour le télécharger à nouveau",
                                    digests_path.string(), folder.string()));
        digests = std::move(*parsed);
    }

    std::string base(hub);
    while (base.ends_with('/')) base.pop_back();
    std::map<std::string, std::string> contents;
    for (const auto& file : model.files) {
        const auto path = folder / file;
        const auto recorded = digests.find(file);
        const bool known = recorded != digests.end() && recorded->is_string();
        // A file without a recorded digest was not finished by us (or was put there by hand):
        // it is downloaded again rather than trusted.
        if (!known || !fs::exists(path, missing)) {
            const auto digest = TRY(download(fmt::format("{}/{}/resolve/main/{}", base, model.repository, file), path));
            digests[file] = digest;
            TRY_VOID(write_file_atomically(digests_path, to_pretty_json(digests), FileAccess::OwnerOnly));
        }
        auto bytes = read_file_text(path);
        if (!bytes) return fail(fmt::format("{} : {}", path.string(), bytes.error().text));
        if (sha256_hex(*bytes) != digests[file].get<std::string>())
            return fail(fmt::format("le fichier {} du modèle a changé depuis son téléchargement : refusé "
                                    "(supprimez-le pour le télécharger à nouveau)",
                                    path.string()));
        contents[file] = std::move(*bytes);
    }

    ModelFiles files;
    files.model_onnx = std::move(contents[model.model_file]);
    files.tokenizer.tokenizer_json = std::move(contents["tokenizer.json"]);
    files.tokenizer.config_json = std::move(contents["config.json"]);
    files.tokenizer.special_tokens_map_json = std::move(contents["special_tokens_map.json"]);
    files.tokenizer.tokenizer_config_json = std::move(contents["tokenizer_config.json"]);
    return files;
}

} // namespace tbk::memory
