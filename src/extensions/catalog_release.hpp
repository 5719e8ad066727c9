// A skill release of the catalog as the backend delivers it (a signed manifest, the recipe and the
// manifest's digest) and its verification before anything is written: the manifest names the
// release that was asked for, this program is recent enough for it, the archive, recipe and
// manifest match their digests, and a trusted Ed25519 key signed the binding of slug, version,
// provider, digests and size. Pure computations; depends on core and extensions/agent_catalog.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::agent_catalog {

/// The first line of the text a release signature covers: it names the signature format and its
/// version. The release signer writes the same line.
inline constexpr std::string_view release_signature_format = "TBK-CATALOG-V1";

/// The keys that release signatures are checked against: a JSON object of key id to the standard
/// Base64 of an Ed25519 SubjectPublicKeyInfo. Its private halves belong to the release signer
/// alone and are never in this repository.
inline constexpr std::string_view builtin_trust_keys =
    R"({"tbk-catalog-release-2026":"MCowBQYDK2VwAyEAaD40NtXNgxdfqgDKh5Oq1R9nKK5FYMjOQ/4ogKwtla8="})";

/// This program's version, which a release's minimum version is compared with.
inline constexpr std::string_view program_version = TBK_VERSION;

struct ManifestArchive {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t file_count = 0;
    std::uint64_t expanded_size = 0;
};

struct ManifestFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    bool executable = false;
};

struct ManifestSignature {
    std::string algorithm;
    std::string key_id;
    std::string value;
};

struct SignedManifest {
    std::uint8_t schema_version = 0;
    std::string agent;
    std::string version;
    std::string provider;
    std::string skill_name;
    std::string minimum_tbk_version;
    ManifestArchive archive;
    std::vector<ManifestFile> files;
    std::string recipe_sha256;
    std::string published_at;
    ManifestSignature signature;
};

/// The backend's answer for one release.
struct ManifestEnvelope {
    SignedManifest manifest;
    Json recipe;
    std::string manifest_sha256; ///< The artifact record's `manifestSha256`.
};

// Every key is required; unknown keys are ignored.
Result<void> decode(const Json& value, ManifestArchive& out);
Result<void> decode(const Json& value, ManifestFile& out);
Result<void> decode(const Json& value, ManifestSignature& out);
Result<void> decode(const Json& value, SignedManifest& out);
Result<void> decode(const Json& value, ManifestEnvelope& out);

/// Reads an envelope from the backend's body: a key given twice, a missing key or a wrong type
/// is an error (its text says what is wrong).
Result<ManifestEnvelope> parse_envelope(std::string_view text);

/// The manifest as a JSON object with every key of the record, its signature included.
Json encode(const SignedManifest& manifest);

/// A version "major.minor.patch": three unsigned 64-bit decimals, no sign, no white space, no
/// leading zero except "0" itself. Compared part by part.
using Version = std::array<std::uint64_t, 3>;

/// The version of `text`, or nothing when it breaks the rule. Pure.
std::optional<Version> parse_version(std::string_view text);

/// The canonical text of `value`: object members ordered by the bytes of their keys at every
/// depth, no white space, integers in plain decimal, other numbers as the shortest text that reads
/// back to the same double (with ".0" when it would look like an integer). Pure.
std::string to_canonical_json(const Json& value);

/// The digest the artifact record carries: SHA-256 of the canonical text of the manifest without
/// its signature.
std::string manifest_digest(const SignedManifest& manifest);

/// The text a release signature covers: the format line, the slug, version and provider, the
/// manifest and archive digests and the archive size, each line ended by a line feed.
std::string release_signing_text(std::string_view slug, std::string_view version, std::string_view provider,
                                 std::string_view manifest_sha256, std::string_view archive_sha256,
                                 std::uint64_t archive_size);

/// Key id to 32-byte Ed25519 public key.
using TrustKeys = std::map<std::string, std::array<unsigned char, 32>, std::less<>>;

/// Reads a trust-key text (a JSON object of id to Base64, or "id: base64" pairs separated by
/// ","). "err:catalog_no_trust_key" for a blank text or one without a pair, "err:catalog_key" for
/// a value that is not Base64 of an Ed25519 SubjectPublicKeyInfo. Pure.
Result<TrustKeys> trust_keys(std::string_view text = builtin_trust_keys);

/// Verifies a release before it is installed: the steps run in a fixed order and the first that
/// fails gives its error ("err:catalog_manifest_identity", "err:catalog_minimum_version",
/// "err:catalog_archive_hash", "err:catalog_recipe_hash", "err:catalog_manifest",
/// "err:catalog_manifest_hash", "err:catalog_signature_algorithm", the trust keys' errors,
/// "err:catalog_unknown_key", "err:catalog_signature"). The product always checks against the
/// built-in trust keys; another text is for releases signed by a key of the caller's (tests).
/// Pure; thread: any.
Result<void> verify_manifest(const ManifestEnvelope& envelope, std::string_view archive, std::string_view slug,
                             std::string_view version, std::string_view provider,
                             std::string_view trust_key_text = builtin_trust_keys);

} // namespace tbk::agent_catalog
