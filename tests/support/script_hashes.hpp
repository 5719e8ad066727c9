// The Content-Security-Policy source that allows one inline script or style: its SHA-256 digest,
// in base64, quoted.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace tbk::testing {

inline std::string sha256_source(const std::string& bytes)
{
    EXPECT_GE(sodium_init(), 0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

} // namespace tbk::testing
