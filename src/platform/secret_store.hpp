// Secrets at rest: the credentials the user gives for outside services (bearer tokens of MCP
// servers, the vault's key) are stored only in a protected form that this user alone can turn
// back into the secret. On Windows this is the system's per-user data protection. Here no such
// service can be relied on (a desktop keyring needs a session bus, which headless runs lack), so
// the store seals each secret with a per-user 32-byte key kept in a file of its own (0600),
// created on first use. The protected form starts with "enc:v1:"; a stored value without that
// prefix was written unprotected and is read back as it stands. Depends on core.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tbk::platform {

/// The prefix of every protected value.
inline constexpr std::string_view protected_prefix = "enc:v1:";

/// Turns secrets into their stored form and back. Thread: any.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    /// The protected form of `secret`, ready to store. The error says why the key is unusable.
    virtual Result<std::string> protect(std::string_view secret) = 0;
    /// The secret of a stored value: a protected one is opened with the key (a value sealed with
    /// another key, or damaged, is an error that never contains the value); any other value is
    /// returned unchanged.
    virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

/// The user's key file, beside the data root: its parent folder, then the data root's own name
/// followed by ".key" (~/.config/com.tallowbrook.ide.key), so that a copy of the data root does
/// not carry the key with it. Pure.
std::filesystem::path secret_key_file(const std::filesystem::path& data_root);

/// The store whose key lives in `key_file`. The file is read at the first use and created then
/// when missing (32 random bytes, mode 0600, never half-written). A key file that is not a
/// regular file of this user, that others may read or write, or that does not hold exactly 32
/// bytes is refused with a text naming the file, and nothing is protected or opened with it.
std::unique_ptr<SecretStore> user_secret_store(std::filesystem::path key_file);

/// A store that protects nothing: protect() fails, unprotect() returns unprotected values
/// and fails on protected ones. The stand-in until start-up sets the real one.
std::unique_ptr<SecretStore> no_secret_store();

} // namespace tbk::platform
