// Signed skill releases: the version rule, the canonical JSON text, the signing text, the trust
// keys and every verification step with its error, on releases signed by a key made here.
#include "extensions/catalog_release.hpp"
#include "core/digest.hpp"

#include "extensions/agent_catalog.hpp"
#include "extensions/catalog_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace tbk;

TEST(CatalogVersionRule, ReadsThreePlainDecimals)
{
    const std::vector<std::pair<std::string, std::optional<agent_catalog::Version>>> cases = {
        {"4.5.0", agent_catalog::Version{4, 5, 0}},
        {"10.0.12", agent_catalog::Version{10, 0, 12}},
        {"0.0.0", agent_catalog::Version{0, 0, 0}},
        {"18446744073709551615.0.1", agent_catalog::Version{18446744073709551615ULL, 0, 1}},
        {"18446744073709551616.0.1", std::nullopt},
        {"4.5", std::nullopt},
        {"4.5.0.1", std::nullopt},
        {"04.5.0", std::nullopt},
        {"01.2.3", std::nullopt},
        {"4.5.0-beta", std::nullopt},
        {"+4.5.0", std::nullopt},
        {" 4.5.0", std::nullopt},
        {"4..0", std::nullopt},
        {"4.5.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(agent_catalog::parse_version(text), expected);
    }
    EXPECT_LT(*agent_catalog::parse_version("4.9.9"), *agent_catalog::parse_version("4.10.0"));
}

TEST(CatalogCanonicalJson, OrdersKeysByBytesAndWritesNumbersOneWay)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"b": 1, "a": [{"d": 2, "c": "x"}]})", R"({"a":[{"c":"x","d":2}],"b":1})"},
        // A prefix comes first; bytes, not letters: upper case before lower case, é after z.
        {R"({"ab":1,"a":2,"B":3,"é":4,"z":5})", R"({"B":3,"a":2,"ab":1,"z":5,"é":4})"},
        {R"([1.0, 1e2, 1, -7, 2.5, 18446744073709551615, -9223372036854775808])",
         R"([1.0,100.0,1,-7,2.5,18446744073709551615,-9223372036854775808])"},
        // Too large for 64 bits: held as a double.
        {R"([18446744073709551616])", R"([1.8446744073709552e+19])"},
        {R"(["q\"b\\s/\b\t\n\f\r\u0001\u001f\u007f é"])",
         "[\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\"]"},
        {R"({"n":null,"t":true,"f":false,"e":{},"l":[]})", R"({"e":{},"f":false,"l":[],"n":null,"t":true})"},
        {"null", "null"},
    };
    for (const auto& [source, canonical] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(agent_catalog::to_canonical_json(parse_json(source).value()), canonical);
    }
}

TEST(CatalogCanonicalJson, ManifestDigestCoversTheRecordWithoutItsSignatureInKeyOrder)
{
    catalog_fixture::SigningKey key;
    const auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}});
    const auto& manifest = release.envelope.manifest;
    const auto file = manifest.files.front();
    const auto expected = fmt::format(
        R"({{"agent":"demo-skill","archive":{{"expandedSize":7,"fileCount":1,"sha256":"{}","size":{}}},)"
        R"("files":[{{"executable":false,"path":"SKILL.md","sha256":"{}","size":7}}],"minimumTbkVersion":"4.0.0",)"
        R"("provider":"claude","publishedAt":"2026-05-01T10:00:00Z","recipeSha256":"{}","schemaVersion":1,)"
        R"("skillName":"demo-skill","version":"1.2.3"}})",
        manifest.archive.sha256, manifest.archive.size, file.sha256, manifest.recipe_sha256);
    EXPECT_EQ(agent_catalog::manifest_digest(manifest), tbk::sha256_hex(expected));

    // The signature takes no part; every other member does.
    auto changed = manifest;
    changed.signature = {"x", "y", "z"};
    EXPECT_EQ(agent_catalog::manifest_digest(changed), agent_catalog::manifest_digest(manifest));
    changed.published_at = "2026-05-01T10:00:01Z";
    EXPECT_NE(agent_catalog::manifest_digest(changed), agent_catalog::manifest_digest(manifest));
}

TEST(CatalogSigningText, IsSevenLinesEachEndedByALineFeed)
{
    const std::string manifest_digest_text(64, 'a');
    const std::string archive_digest_text(64, 'b');
    EXPECT_EQ(agent_catalog::release_signing_text("demo-skill", "1.2.3", "codex", manifest_digest_text, archive_digest_text, 1024),
              "TBK-CATALOG-V1\ndemo-skill\n1.2.3\ncodex\n" + manifest_digest_text + "\n" + archive_digest_text + "\n1024\n");
    EXPECT_EQ(agent_catalog::release_signature_format.size(), 14U);
}

TEST(CatalogTrustKeys, ReadsTheBuiltInTextAndRefusesBadKeys)
{
    const auto builtin = agent_catalog::trust_keys();
    ASSERT_TRUE(builtin.has_value()) << builtin.error().text;
    ASSERT_EQ(builtin->size(), 1U);
    EXPECT_EQ(builtin->begin()->first.size(), 24U);

    catalog_fixture::SigningKey first;
    catalog_fixture::SigningKey second;
    const auto record = first.public_record();
    const auto other = second.public_record();
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"", "err:catalog_no_trust_key"},
        {"  \n\t", "err:catalog_no_trust_key"},
        {"{}", "err:catalog_no_trust_key"},
        {"no pairs here", "err:catalog_no_trust_key"},
        {R"({"k":"not base64!"})", "err:catalog_key"},
        {R"({"k":")" + record.substr(0, record.size() - 1) + R"("})", "err:catalog_key"}, // padding missing
        {R"({"k":")" + catalog_fixture::SigningKey::base64(std::string(44, 'x')) + R"("})", "err:catalog_key"},  // wrong header
        {R"({"k":")" + catalog_fixture::SigningKey::base64(std::string(32, 'x')) + R"("})", "err:catalog_key"},  // raw key, no header
        // The first bad pair ends the reading, whatever good pairs there are.
        {"good:" + record + ", bad:QUJD", "err:catalog_key"},
    };
    for (const auto& [text, error] : errors) {
        SCOPED_TRACE(text);
        const auto keys = agent_catalog::trust_keys(text);
        ASSERT_FALSE(keys.has_value());
        EXPECT_EQ(keys.error().text, error);
    }

    // Pairs: trimmed, pieces without ":" skipped, a later id replaces an earlier one.
    const auto pairs = agent_catalog::trust_keys(" a : " + other + " , junk , b:" + record + ", a:" + record);
    ASSERT_TRUE(pairs.has_value()) << pairs.error().text;
    ASSERT_EQ(pairs->size(), 2U);
    EXPECT_TRUE(std::equal(pairs->at("a").begin(), pairs->at("a").end(), first.public_key));
    // A JSON object whose values are not all texts is read as pairs: here `{"a"` and `1}`.
    EXPECT_EQ(agent_catalog::trust_keys(R"({"a": 1})").error().text, "err:catalog_key");
}

namespace {

struct VerifyCase {
    std::string name;
    std::function<void(catalog_fixture::Release&, const catalog_fixture::SigningKey&)> change;
    std::string error; ///< Empty: the release verifies.
};

} // namespace

TEST(CatalogVerifyManifest, EachStepFailsWithItsOwnError)
{
    catalog_fixture::SigningKey key;
    catalog_fixture::SigningKey stranger;
    const auto resealed = [](auto edit) {
        return [edit](catalog_fixture::Release& release, const catalog_fixture::SigningKey& signer) {
            edit(release);
            catalog_fixture::reseal(release, signer);
        };
    };
    const std::vector<VerifyCase> cases = {
        {"as made", [](catalog_fixture::Release&, const catalog_fixture::SigningKey&) {}, ""},
        {"schema 2", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.schema_version = 2; }), "err:catalog_manifest_identity"},
        {"other agent", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.agent = "other-skill"; }), "err:catalog_manifest_identity"},
        {"skill name differs from the slug", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.skill_name = "demo"; }),
         "err:catalog_manifest_identity"},
        {"other version", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.version = "1.2.4"; }), "err:catalog_manifest_identity"},
        {"other provider", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.provider = "codex"; }), "err:catalog_manifest_identity"},
        {"archive one byte longer", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.archive.push_back('\0'); },
         "err:catalog_manifest_identity"},
        {"file count", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.archive.file_count += 1; }),
         "err:catalog_manifest_identity"},
        {"minimum equal", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "4.5.0"; }), ""},
        {"minimum 4.4.99", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "4.4.99"; }), ""},
        {"minimum 4.5.1", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "4.5.1"; }),
         "err:catalog_minimum_version"},
        {"minimum 4.10.0", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "4.10.0"; }),
         "err:catalog_minimum_version"},
        {"minimum 5.0.0", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "5.0.0"; }),
         "err:catalog_minimum_version"},
        {"minimum 4.5", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "4.5"; }),
         "err:catalog_minimum_version"},
        {"minimum 04.5.0", resealed([](catalog_fixture::Release& r) { r.envelope.manifest.minimum_tbk_version = "04.5.0"; }),
         "err:catalog_minimum_version"},
        {"archive digest in upper case", resealed([](catalog_fixture::Release& r) {
             auto& digest = r.envelope.manifest.archive.sha256;
             std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
         }),
         "err:catalog_archive_hash"},
        {"archive changed, same length", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.archive.back() ^= 1; }, "err:catalog_archive_hash"},
        {"recipe changed", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.envelope.recipe["weight"] = 2; }, "err:catalog_recipe_hash"},
        // 1.5 and 1.50 are one number; member order and spacing do not count.
        {"recipe rewritten", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             r.envelope.recipe = parse_json(R"({ "weight" : 1.50, "steps" : [ "read SKILL.md" ] })").value();
         },
         ""},
        {"recipe 1.0 digested as 1", resealed([](catalog_fixture::Release& r) {
             r.envelope.recipe = Json{{"n", 1.0}};
             r.envelope.manifest.recipe_sha256 = tbk::sha256_hex(agent_catalog::to_canonical_json(Json{{"n", 1}}));
         }),
         "err:catalog_recipe_hash"},
        {"manifest digest stale", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.envelope.manifest.published_at = "later"; },
         "err:catalog_manifest_hash"},
        {"manifest digest in upper case", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             auto& digest = r.envelope.manifest_sha256;
             std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
         },
         "err:catalog_manifest_hash"},
        {"algorithm lower case", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.envelope.manifest.signature.algorithm = "ed25519"; },
         "err:catalog_signature_algorithm"},
        {"wrong archive digest and algorithm", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             r.envelope.manifest.signature.algorithm = "RSA";
             r.archive.back() ^= 1;
         },
         "err:catalog_archive_hash"},
        {"key id in another case", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { r.envelope.manifest.signature.key_id = "TEST-release-key-0000001"; },
         "err:catalog_unknown_key"},
        {"signature of 63 bytes", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             r.envelope.manifest.signature.value = catalog_fixture::SigningKey::base64(std::string(63, 'x'));
         },
         "err:catalog_signature"},
        {"signature of 65 bytes", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             r.envelope.manifest.signature.value = catalog_fixture::SigningKey::base64(std::string(65, 'x'));
         },
         "err:catalog_signature"},
        {"signature without its padding", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) {
             auto& value = r.envelope.manifest.signature.value;
             while (value.ends_with('=')) value.pop_back();
         },
         "err:catalog_signature"},
        {"signed by a stranger under our key id", [&stranger](catalog_fixture::Release& r, const catalog_fixture::SigningKey&) { catalog_fixture::reseal(r, stranger); },
         "err:catalog_signature"},
        {"signed without the last line feed", [](catalog_fixture::Release& r, const catalog_fixture::SigningKey& signer) {
             const auto& m = r.envelope.manifest;
             auto text = agent_catalog::release_signing_text(m.agent, m.version, m.provider, r.envelope.manifest_sha256, m.archive.sha256,
                                              m.archive.size);
             text.pop_back();
             r.envelope.manifest.signature.value = signer.sign(text);
         },
         "err:catalog_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}, {"scripts/run.sh", "echo hi\n", {}, 0100755}});
        c.change(release, key);
        const auto verified =
            agent_catalog::verify_manifest(release.envelope, release.archive, "demo-skill", "1.2.3", "claude", key.trust_text());
        if (c.error.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error().text;
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error().text, c.error);
        }
    }
}

TEST(CatalogVerifyManifest, TheProductTrustsOnlyItsBuiltInKeys)
{
    catalog_fixture::SigningKey key;
    const auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}});
    // A release signed by a key of the tests' own is unknown to the built-in trust keys.
    const auto verified = agent_catalog::verify_manifest(release.envelope, release.archive, "demo-skill", "1.2.3", "claude");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().text, "err:catalog_unknown_key");
    const auto no_keys = agent_catalog::verify_manifest(release.envelope, release.archive, "demo-skill", "1.2.3", "claude", " ");
    EXPECT_EQ(no_keys.error().text, "err:catalog_no_trust_key");
}

TEST(CatalogEnvelope, ReadsWhatTheBackendSendsAndRefusesBrokenRecords)
{
    catalog_fixture::SigningKey key;
    const auto release = catalog_fixture::make_release(key, {{"SKILL.md", "# Demo\n"}});
    auto body = release.envelope_json();
    // Members beyond the record change neither the digest nor the outcome.
    body["manifest"]["extra"] = "ignored";
    body["manifest"]["archive"]["note"] = 7;
    const auto read = agent_catalog::parse_envelope(body.dump());
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(agent_catalog::manifest_digest(read->manifest), release.envelope.manifest_sha256);
    EXPECT_TRUE(agent_catalog::verify_manifest(*read, release.archive, "demo-skill", "1.2.3", "claude", key.trust_text()).has_value());

    const std::vector<std::pair<std::string, std::function<void(Json&)>>> broken = {
        {"no artifact", [](Json& j) { j.erase("artifact"); }},
        {"no recipe", [](Json& j) { j.erase("recipe"); }},
        {"no publishedAt", [](Json& j) { j["manifest"].erase("publishedAt"); }},
        {"size as text", [](Json& j) { j["manifest"]["archive"]["size"] = "12"; }},
        {"negative size", [](Json& j) { j["manifest"]["files"][0]["size"] = -1; }},
        {"schema 256", [](Json& j) { j["manifest"]["schemaVersion"] = 256; }},
        {"executable missing", [](Json& j) { j["manifest"]["files"][0].erase("executable"); }},
    };
    for (const auto& [name, edit] : broken) {
        SCOPED_TRACE(name);
        auto changed = release.envelope_json();
        edit(changed);
        EXPECT_FALSE(agent_catalog::parse_envelope(changed.dump()).has_value());
    }
    // A key given twice makes the envelope unreadable.
    auto text = release.envelope_json().dump();
    text.insert(text.find("\"agent\""), R"("agent":"x",)");
    EXPECT_FALSE(agent_catalog::parse_envelope(text).has_value());
}
