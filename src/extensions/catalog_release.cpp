#include "extensions/catalog_release.hpp"

#include "core/digest.hpp"
#include "core/text.hpp"
#include "extensions/agent_catalog.hpp"

#include <algorithm>
#include <charconv>
#include <sodium.h>

namespace tbk::agent_catalog {

Result<void> decode(const Json& value, ManifestArchive& out)
{
    auto reader = TRY(FieldReader::of(value, "ManifestArchive"));
    ManifestArchive archive;
    TRY_VOID(reader.required("sha256", archive.sha256));
    TRY_VOID(reader.required("size", archive.size));
    TRY_VOID(reader.required("fileCount", archive.file_count));
    TRY_VOID(reader.required("expandedSize", archive.expanded_size));
    out = std::move(archive);
    return {};
}

Result<void> decode(const Json& value, ManifestFile& out)
{
    auto reader = TRY(FieldReader::of(value, "ManifestFile"));
    ManifestFile file;
    TRY_VOID(reader.required("path", file.path));
    TRY_VOID(reader.required("sha256", file.sha256));
    TRY_VOID(reader.required("size", file.size));
    TRY_VOID(reader.required("executable", file.executable));
    out = std::move(file);
    return {};
}

Result<void> decode(const Json& value, ManifestSignature& out)
{
    auto reader = TRY(FieldReader::of(value, "ManifestSignature"));
    ManifestSignature signature;
    TRY_VOID(reader.required("algorithm", signature.algorithm));
    TRY_VOID(reader.required("keyId", signature.key_id));
    TRY_VOID(reader.required("value", signature.value));
    out = std::move(signature);
    return {};
}

Result<void> decode(const Json& value, SignedManifest& out)
{
    auto reader = TRY(FieldReader::of(value, "SignedManifest"));
    SignedManifest manifest;
    TRY_VOID(reader.required("schemaVersion", manifest.schema_version));
    TRY_VOID(reader.required("agent", manifest.agent));
    TRY_VOID(reader.required("version", manifest.version));
    TRY_VOID(reader.required("provider", manifest.provider));
    TRY_VOID(reader.required("skillName", manifest.skill_name));
    TRY_VOID(reader.required("minimumTbkVersion", manifest.minimum_tbk_version));
    TRY_VOID(reader.required("archive", manifest.archive));
    TRY_VOID(reader.required("files", manifest.files));
    TRY_VOID(reader.required("recipeSha256", manifest.recipe_sha256));
    TRY_VOID(reader.required("publishedAt", manifest.published_at));
    TRY_VOID(reader.required("signature", manifest.signature));
    out = std::move(manifest);
    return {};
}

Result<void> decode(const Json& value, ManifestEnvelope& out)
{
    auto reader = TRY(FieldReader::of(value, "ManifestEnvelope"));
    ManifestEnvelope envelope;
    TRY_VOID(reader.required("manifest", envelope.manifest));
    TRY_VOID(reader.required("recipe", envelope.recipe));
    Json artifact;
    TRY_VOID(reader.required("artifact", artifact));
    auto artifact_reader = TRY(FieldReader::of(artifact, "ArtifactMeta"));
    TRY_VOID(artifact_reader.required("manifestSha256", envelope.manifest_sha256));
    out = std::move(envelope);
    return {};
}

Result<ManifestEnvelope> parse_envelope(std::string_view text)
{
    const auto parsed = TRY(parse_json_strict(text));
    ManifestEnvelope envelope;
    TRY_VOID(decode(parsed, envelope));
    return envelope;
}

Json encode(const SignedManifest& manifest)
{
    Json files = Json::array();
    for (const auto& file : manifest.files) {
        files.push_back(
            Json{{"path", file.path}, {"sha256", file.sha256}, {"size", file.size}, {"executable", file.executable}});
    }
    return Json{{"schemaVersion", manifest.schema_version},
                {"agent", manifest.agent},
                {"version", manifest.version},
                {"provider", manifest.provider},
                {"skillName", manifest.skill_name},
                {"minimumTbkVersion", manifest.minimum_tbk_version},
                {"archive", Json{{"sha256", manifest.archive.sha256},
                                 {"size", manifest.archive.size},
                                 {"fileCount", manifest.archive.file_count},
                                 {"expandedSize", manifest.archive.expanded_size}}},
                {"files", std::move(files)},
                {"recipeSha256", manifest.recipe_sha256},
                {"publishedAt", manifest.published_at},
                {"signature", Json{{"algorithm", manifest.signature.algorithm},
                                   {"keyId", manifest.signature.key_id},
                                   {"value", manifest.signature.value}}}};
}

std::optional<Version> parse_version(std::string_view text)
{
    Version version{};
    std::size_t index = 0;
    for (;;) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (index >= version.size() || part.empty()) return std::nullopt;
        if (part.size() > 1 && part.front() == '0') return std::nullopt;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), version[index]);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        ++index;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (index != version.size()) return std::nullopt;
    return version;
}

namespace {

void write_canonical(const Json& value, std::string& out)
{
    if (value.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> members;
        members.reserve(value.size());
        for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
        // std::string_view compares bytes as unsigned char: the order of UTF-8 bytes, a prefix first.
        std::sort(members.begin(), members.end(), [](const auto& left, const auto& right) { return left.first < right.first; });
        out.push_back('{');
        for (std::size_t index = 0; index < members.size(); ++index) {
            if (index > 0) out.push_back(',');
            out += Json(std::string(members[index].first)).dump();
            out.push_back(':');
            write_canonical(*members[index].second, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write_canonical(element, out);
        }
        out.push_back(']');
    } else {
        // Scalars as the JSON library writes them: integers in decimal; doubles in their shortest
        // round-trip form with ".0" added to whole values; strings escaped as the canonical rule
        // says (\b \t \n \f \r, other controls as \u00xx in lower case, everything else as UTF-8).
        out += value.dump();
    }
}

} // namespace

std::string to_canonical_json(const Json& value)
{
    std::string out;
    write_canonical(value, out);
    return out;
}

std::string manifest_digest(const SignedManifest& manifest)
{
    Json object = encode(manifest);
    object.erase("signature");
    return sha256_hex(to_canonical_json(object));
}

std::string release_signing_text(std::string_view slug, std::string_view version, std::string_view provider,
                                 std::string_view manifest_sha256, std::string_view archive_sha256,
                                 std::uint64_t archive_size)
{
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n", release_signature_format, slug, version, provider, manifest_sha256,
                       archive_sha256, archive_size);
}

namespace {

/// Standard Base64 with its "=" padding and no stray bits; nothing for any other text.
std::optional<std::string> decode_base64(std::string_view text)
{
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

constexpr unsigned char ed25519_key_header[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

} // namespace

Result<TrustKeys> trust_keys(std::string_view text)
{
    if (trim_white_space(text).empty()) return fail("err:catalog_no_trust_key");

    std::vector<std::pair<std::string, std::string>> pairs;
    const auto parsed = parse_json_strict(text);
    const bool all_texts =
        parsed && parsed->is_object()
        && std::all_of(parsed->begin(), parsed->end(), [](const Json& value) { return value.is_string(); });
    if (all_texts) {
        for (const auto& [id, value] : parsed->items()) pairs.emplace_back(id, value.get<std::string>());
    } else {
        std::string_view rest = text;
        for (;;) {
            const auto comma = rest.find(',');
            const auto piece = rest.substr(0, comma);
            if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
                pairs.emplace_back(std::string(trim_white_space(piece.substr(0, colon))),
                                   std::string(trim_white_space(piece.substr(colon + 1))));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }

    TrustKeys keys;
    for (const auto& [id, encoded] : pairs) {
        const auto record = decode_base64(encoded);
        if (!record || record->size() != 44
            || !std::equal(std::begin(ed25519_key_header), std::end(ed25519_key_header),
                           reinterpret_cast<const unsigned char*>(record->data())))
            return fail("err:catalog_key");
        std::array<unsigned char, 32> key{};
        std::copy_n(reinterpret_cast<const unsigned char*>(record->data()) + 12, key.size(), key.begin());
        keys.insert_or_assign(id, key);
    }
    if (keys.empty()) return fail("err:catalog_no_trust_key");
    return keys;
}

Result<void> verify_manifest(const ManifestEnvelope& envelope, std::string_view archive, std::string_view slug,
                             std::string_view version, std::string_view provider, std::string_view trust_key_text)
{
    const SignedManifest& manifest = envelope.manifest;
    const bool identity = manifest.schema_version == 1 && manifest.agent == slug && manifest.version == version
                          && manifest.provider == provider && manifest.skill_name == slug
                          && manifest.archive.size == archive.size()
                          && manifest.archive.file_count == manifest.files.size();
    if (!identity) return fail("err:catalog_manifest_identity");

    const auto minimum = parse_version(manifest.minimum_tbk_version);
    const auto ours = parse_version(program_version);
    if (!minimum || !ours || *ours < *minimum) return fail("err:catalog_minimum_version");

    const auto archive_sha256 = sha256_hex(archive);
    if (archive_sha256 != manifest.archive.sha256) return fail("err:catalog_archive_hash");

    std::string recipe_text;
    try {
        recipe_text = to_canonical_json(envelope.recipe);
    } catch (const Json::exception&) {
        return fail("err:catalog_recipe_hash");
    }
    if (sha256_hex(recipe_text) != manifest.recipe_sha256) return fail("err:catalog_recipe_hash");

    std::string digest;
    try {
        digest = manifest_digest(manifest);
    } catch (const Json::exception&) {
        return fail("err:catalog_manifest");
    }
    if (digest != envelope.manifest_sha256) return fail("err:catalog_manifest_hash");

    if (manifest.signature.algorithm != "Ed25519") return fail("err:catalog_signature_algorithm");

    const auto keys = TRY(trust_keys(trust_key_text));
    const auto key = keys.find(manifest.signature.key_id);
    if (key == keys.end()) return fail("err:catalog_unknown_key");

    // Picks the fastest implementations once; idempotent and safe from any thread.
    if (sodium_init() < 0) return fail("err:catalog_signature");
    const auto signature = decode_base64(manifest.signature.value);
    if (!signature || signature->size() != crypto_sign_BYTES) return fail("err:catalog_signature");
    const auto signed_text = release_signing_text(slug, version, provider, digest, archive_sha256, archive.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key->second.data())
        != 0)
        return fail("err:catalog_signature");
    return {};
}

} // namespace tbk::agent_catalog
