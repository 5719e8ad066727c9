#include "platform/secret_store.hpp"

#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tbk::platform {

namespace {

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

/// Closes a descriptor on every path out of a function.
class KeyFileDescriptor {
public:
    explicit KeyFileDescriptor(int fd) : m_fd(fd) {}
    KeyFileDescriptor(const KeyFileDescriptor&) = delete;
    KeyFileDescriptor& operator=(const KeyFileDescriptor&) = delete;
    ~KeyFileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string key_file_error(const std::filesystem::path& file, std::string_view why)
{
    return fmt::format("clé de protection des secrets inutilisable ({}) : {}", file.string(), why);
}

/// Reads the key from `file`, refusing any file that someone else could have planted or read.
/// Nothing when the file does not exist.
Result<std::optional<SecretKey>> read_key_file(const std::filesystem::path& file)
{
    const KeyFileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<SecretKey>{};
        if (errno == ELOOP) return fail(key_file_error(file, "lien symbolique refusé"));
        return fail(key_file_error(file, os_error_text(errno)));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(key_file_error(file, os_error_text(errno)));
    if (!S_ISREG(status.st_mode)) return fail(key_file_error(file, "pas un fichier ordinaire"));
    if (status.st_uid != ::geteuid()) return fail(key_file_error(file, "fichier d'un autre utilisateur"));
    if ((status.st_mode & 077) != 0)
        return fail(key_file_error(file, fmt::format("droits {:o} trop larges (0600 attendu)", status.st_mode & 0777)));
    if (status.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES))
        return fail(key_file_error(file, fmt::format("{} octets au lieu de {}", status.st_size, crypto_secretbox_KEYBYTES)));
    SecretKey key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        const auto got = ::read(fd.get(), key.data() + filled, key.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail(key_file_error(file, got < 0 ? os_error_text(errno) : "fichier tronqué"));
        filled += static_cast<std::size_t>(got);
    }
    return std::optional<SecretKey>(key);
}

/// Writes a fresh key under a temporary name and links it into place, so that no reader ever
/// sees half a key and, when two programs create it at once, both end up with the same one.
Result<void> create_key_file(const std::filesystem::path& file)
{
    TRY_VOID(create_folder(file.parent_path()));
    SecretKey key{};
    randombytes_buf(key.data(), key.size());
    std::array<unsigned char, 8> suffix{};
    randombytes_buf(suffix.data(), suffix.size());
    auto temporary = file;
    temporary += fmt::format(".{:02x}.part", fmt::join(suffix, ""));
    const KeyFileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(key_file_error(file, os_error_text(errno)));
    std::size_t written = 0;
    int failure = 0;
    while (written < key.size() && failure == 0) {
        const auto put = ::write(fd.get(), key.data() + written, key.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failure = put < 0 ? errno : EIO;
        else written += static_cast<std::size_t>(put);
    }
    sodium_memzero(key.data(), key.size());
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return fail(key_file_error(file, os_error_text(failure)));
    }
    const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    // Another program created the key first: that one is the key.
    if (!linked && link_errno != EEXIST) return fail(key_file_error(file, os_error_text(link_errno)));
    return {};
}

class SodiumSecretStore final : public SecretStore {
public:
    explicit SodiumSecretStore(std::filesystem::path key_file) : m_key_file(std::move(key_file)) {}
    ~SodiumSecretStore() override { sodium_memzero(m_key.data(), m_key.size()); }

    Result<std::string> protect(std::string_view secret) override
    {
        const auto key = TRY(loaded_key());
        std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
        randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sealed.data(),
                              key.data());
        std::string encoded(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(encoded.find('\0'));
        return std::string(protected_prefix) + encoded;
    }

    Result<std::string> unprotect(std::string_view stored) override
    {
        if (!stored.starts_with(protected_prefix)) return std::string(stored);
        const auto key = TRY(loaded_key());
        const auto encoded = stored.substr(protected_prefix.size());
        std::vector<unsigned char> sealed(encoded.size());
        std::size_t sealed_size = 0;
        const char* end = nullptr;
        if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &sealed_size, &end,
                              sodium_base64_VARIANT_ORIGINAL) != 0
            || end != encoded.data() + encoded.size()
            || sealed_size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return fail("secret protégé illisible : valeur abîmée");
        std::string secret(sealed_size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                       sealed.data() + crypto_secretbox_NONCEBYTES,
                                       sealed_size - crypto_secretbox_NONCEBYTES, sealed.data(), key.data())
            != 0)
            return fail("secret protégé illisible : protégé par une autre clé ou abîmé");
        return secret;
    }

private:
    /// The key, read (or created) at the first use and kept from then on. A refused key file is
    /// read again at the next use, so that fixing its permissions needs no restart.
    Result<SecretKey> loaded_key()
    {
        std::lock_guard lock(m_mutex);
        if (m_loaded) return m_key;
        if (sodium_init() < 0) return fail("clé de protection des secrets inutilisable : libsodium indisponible");
        auto key = TRY(read_key_file(m_key_file));
        if (!key) {
            TRY_VOID(create_key_file(m_key_file));
            key = TRY(read_key_file(m_key_file));
            if (!key) return fail(key_file_error(m_key_file, "fichier disparu après sa création"));
        }
        m_key = *key;
        sodium_memzero(key->data(), key->size());
        m_loaded = true;
        return m_key;
    }

    std::filesystem::path m_key_file;
    std::mutex m_mutex;
    bool m_loaded = false;
    SecretKey m_key{};
};

class RefusingSecretStore final : public SecretStore {
public:
    Result<std::string> protect(std::string_view) override
    {
        return fail("aucune protection des secrets disponible");
    }
    Result<std::string> unprotect(std::string_view stored) override
    {
        if (stored.starts_with(protected_prefix)) return fail("aucune protection des secrets disponible");
        return std::string(stored);
    }
};

} // namespace

std::filesystem::path secret_key_file(const std::filesystem::path& data_root)
{
    auto root = data_root;
    // "~/.config/com.tallowbrook.ide/" names the same folder as without the slash.
    if (!root.has_filename()) root = root.parent_path();
    auto file = root;
    file += ".key";
    return file;
}

std::unique_ptr<SecretStore> user_secret_store(std::filesystem::path key_file)
{
    return std::make_unique<SodiumSecretStore>(std::move(key_file));
}

std::unique_ptr<SecretStore> no_secret_store()
{
    return std::make_unique<RefusingSecretStore>();
}

} // namespace tbk::platform
