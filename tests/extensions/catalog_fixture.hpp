// Skill releases made by the tests: ZIP archives built with libzip (names in UTF-8 or code page
// 437, Unix modes, folder entries), manifests that describe them, and signatures by a key pair
// generated at test time, whose public half the tests pass as their trust-key text.
#pragma once

#include "core/digest.hpp"
#include "core/json.hpp"
#include "extensions/agent_catalog.hpp"
#include "extensions/catalog_release.hpp"

#include <cstdint>
#include <optional>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <zip.h>

namespace tbk::catalog_fixture {

/// One entry of a test archive.
struct ZipEntry {
    std::string name;
    std::string content;
    enum class Encoding { Utf8, Cp437 } encoding = Encoding::Utf8;
    std::optional<std::uint32_t> unix_mode; ///< Stored with the Unix "made by" system when set.
    bool deflate = true;
    std::string listed_as; ///< The path the manifest lists, when not the name (a name in code page 437).
};

/// The bytes of a ZIP archive holding `entries` in this order.
inline std::string make_zip(const std::vector<ZipEntry>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip buffer");
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip open");
    for (const auto& entry : entries) {
        zip_source_t* content = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        const zip_flags_t encoding = entry.encoding == ZipEntry::Encoding::Utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
        const auto index = entry.name.ends_with('/') && entry.content.empty()
                               ? zip_dir_add(archive, entry.name.c_str(), encoding)
                               : zip_file_add(archive, entry.name.c_str(), content, encoding);
        if (index < 0) throw std::runtime_error("zip add " + entry.name + ": " + zip_strerror(archive));
        if (entry.name.ends_with('/') && entry.content.empty()) zip_source_free(content);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 1);
        if (entry.unix_mode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.unix_mode << 16);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip close");
    std::string bytes;
    zip_stat_t stat;
    if (zip_source_open(buffer) != 0 || zip_source_stat(buffer, &stat) != 0) throw std::runtime_error("zip read");
    bytes.resize(stat.size);
    if (zip_source_read(buffer, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size))
        throw std::runtime_error("zip read");
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

/// Replaces the uncompressed size that the local and central headers of `name` declare.
inline void patch_declared_size(std::string& zip, std::string_view name, std::uint32_t size)
{
    const auto put32 = [&](std::size_t at) {
        for (int shift = 0; shift < 4; ++shift) zip[at + shift] = static_cast<char>((size >> (8 * shift)) & 0xFF);
    };
    const auto find_header = [&](std::string_view signature, std::size_t name_at, std::size_t size_at) {
        for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
            if (zip.compare(at + name_at, name.size(), name) == 0) {
                put32(at + size_at);
                return;
            }
        }
        throw std::runtime_error("header not found");
    };
    find_header(std::string_view("PK\x03\x04", 4), 30, 22);
    find_header(std::string_view("PK\x01\x02", 4), 46, 24);
}

/// Clears the UTF-8 flag (general purpose bit 11) in the local and central headers of `name`, so
/// that its bytes are to be read as code page 437.
inline void clear_utf8_flag(std::string& zip, std::string_view name)
{
    const auto clear = [&](std::string_view signature, std::size_t name_at, std::size_t flags_at) {
        for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
            if (zip.compare(at + name_at, name.size(), name) == 0) {
                zip[at + flags_at + 1] = static_cast<char>(zip[at + flags_at + 1] & ~0x08);
                return;
            }
        }
        throw std::runtime_error("header not found");
    };
    clear(std::string_view("PK\x03\x04", 4), 30, 6);
    clear(std::string_view("PK\x01\x02", 4), 46, 8);
}

/// A signing key made for one test.
struct SigningKey {
    std::string key_id = "test-release-key-0000001";
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

    SigningKey()
    {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(public_key, secret_key);
    }

    /// The Base64 of the public key's SubjectPublicKeyInfo.
    std::string public_record() const
    {
        std::string record("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12);
        record.append(reinterpret_cast<const char*>(public_key), sizeof public_key);
        return base64(record);
    }
    /// A trust-key text that holds this key alone.
    std::string trust_text() const { return Json{{key_id, public_record()}}.dump(); }

    std::string sign(std::string_view text) const
    {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             secret_key);
        return base64(std::string(reinterpret_cast<const char*>(signature), sizeof signature));
    }

    static std::string base64(std::string_view bytes)
    {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1); // the terminating NUL
        return out;
    }
};

/// A release as the backend would serve it.
struct Release {
    std::string archive;
    agent_catalog::ManifestEnvelope envelope;

    /// The envelope as the backend's JSON body.
    Json envelope_json() const
    {
        return Json{{"manifest", agent_catalog::encode(envelope.manifest)},
                    {"recipe", envelope.recipe},
                    {"artifact", Json{{"manifestSha256", envelope.manifest_sha256}}}};
    }
};

/// Recomputes the digests and the signature of `release` after a test changed its manifest.
inline void reseal(Release& release, const SigningKey& key)
{
    auto& manifest = release.envelope.manifest;
    release.envelope.manifest_sha256 = agent_catalog::manifest_digest(manifest);
    manifest.signature.value = key.sign(agent_catalog::release_signing_text(
        manifest.agent, manifest.version, manifest.provider, release.envelope.manifest_sha256, manifest.archive.sha256,
        manifest.archive.size));
}

/// A signed release of `slug` holding `entries`; the manifest lists every entry that is not a
/// folder, with its real size and digest. Executable marks the entries whose mode has 0100.
inline Release make_release(const SigningKey& key, const std::vector<ZipEntry>& entries, std::string slug = "demo-skill",
                            std::string version = "1.2.3", std::string provider = "claude")
{
    Release release;
    release.archive = make_zip(entries);
    auto& manifest = release.envelope.manifest;
    manifest.schema_version = 1;
    manifest.agent = slug;
    manifest.version = version;
    manifest.provider = provider;
    manifest.skill_name = slug;
    manifest.minimum_tbk_version = "4.0.0";
    manifest.archive.sha256 = tbk::sha256_hex(release.archive);
    manifest.archive.size = release.archive.size();
    for (const auto& entry : entries) {
        manifest.files.push_back({entry.listed_as.empty() ? entry.name : entry.listed_as, tbk::sha256_hex(entry.content), entry.content.size(),
                                  entry.unix_mode && (*entry.unix_mode & 0100) != 0});
        manifest.archive.expanded_size += entry.content.size();
    }
    manifest.archive.file_count = manifest.files.size();
    release.envelope.recipe = Json{{"steps", Json::array({"read SKILL.md"})}, {"weight", 1.5}};
    manifest.recipe_sha256 = tbk::sha256_hex(agent_catalog::to_canonical_json(release.envelope.recipe));
    manifest.published_at = "2026-05-01T10:00:00Z";
    manifest.signature.algorithm = "Ed25519";
    manifest.signature.key_id = key.key_id;
    reseal(release, key);
    return release;
}

} // namespace tbk::catalog_fixture
