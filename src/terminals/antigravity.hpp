// Whether the Antigravity command-line tool has a signed-in Google account, read from the tool's
// own files in the `.gemini` folder of the user's home: the active account and the sign-in
// method chosen in its settings. Nothing is written. Depends on core and platform.
#pragma once

#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tbk::antigravity {

struct AuthStatus {
    bool authenticated = false;         ///< Both `account` and `method` are known.
    std::optional<std::string> account; ///< The active Google account, as the tool stored it.
    std::optional<std::string> method;  ///< The selected sign-in method.

    friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

/// {"authenticated", "account", "method"} in that order; unknown values are null.
Json encode(const AuthStatus& value);

/// The status from the files of `gemini_folder`: google_accounts.json (`active`) and
/// settings.json (`security.auth.selectedType`). A missing, unreadable or malformed file, or a
/// blank value, leaves its value unknown; leading byte-order marks are skipped. Never fails.
AuthStatus read_auth_status(const std::filesystem::path& gemini_folder);

/// The status for the user's home folder; not signed in when there is no home. Never fails.
AuthStatus auth_status();

} // namespace tbk::antigravity
