// SHA-256 digests written as text: project ids, file and release checks, model files, cache
// names. Depends on libsodium only.
#pragma once

#include <string>
#include <string_view>

namespace tbk {

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits. Pure.
std::string sha256_hex(std::string_view bytes);

} // namespace tbk
