// The Antigravity sign-in status read from a home folder built by the test.
#include "terminals/antigravity.hpp"

#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using antigravity::AuthStatus;

namespace {

using tbk::testing::write_text;

constexpr std::string_view bom = "\xEF\xBB\xBF";
constexpr std::string_view method_file = R"({"security":{"auth":{"selectedType":"oauth-personal"}}})";

} // namespace

TEST(AntigravityAuth, ReadsTheAccountAndTheMethod)
{
    const std::string account_file = R"({"active":" me@example.com ","old":["x"]})";
    const struct {
        std::string_view name;
        std::optional<std::string> accounts; ///< google_accounts.json; absent when nothing.
        std::optional<std::string> settings; ///< settings.json; absent when nothing.
        AuthStatus status;
    } cases[] = {
        {"SignedIn", account_file, std::string(method_file), {true, " me@example.com ", "oauth-personal"}},
        {"ByteOrderMarks", std::string(bom) + std::string(bom) + account_file, std::string(bom) + std::string(method_file),
         {true, " me@example.com ", "oauth-personal"}},
        {"NullAccount", R"({"active":null})", std::string(method_file), {false, std::nullopt, "oauth-personal"}},
        {"BlankAccount", "{\"active\":\" \\t\\u3000\"}", std::string(method_file), {false, std::nullopt, "oauth-personal"}},
        {"BlankMethod", account_file, R"({"security":{"auth":{"selectedType":""}}})", {false, " me@example.com ", std::nullopt}},
        {"MethodNotAString", account_file, R"({"security":{"auth":{"selectedType":3}}})", {false, " me@example.com ", std::nullopt}},
        {"AuthNotAnObject", account_file, R"({"security":{"auth":"oauth"}})", {false, " me@example.com ", std::nullopt}},
        {"NotAnObject", R"(["me@example.com"])", std::string(method_file), {false, std::nullopt, "oauth-personal"}},
        {"MalformedJson", R"({"active":"me@example.com")", std::string(method_file), {false, std::nullopt, "oauth-personal"}},
        {"InvalidUtf8", "{\"active\":\"me\xFF\"}", std::string(method_file), {false, std::nullopt, "oauth-personal"}},
        {"NoFiles", std::nullopt, std::nullopt, {false, std::nullopt, std::nullopt}},
        {"NoSettings", account_file, std::nullopt, {false, " me@example.com ", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder gemini;
        if (c.accounts) write_text(gemini / "google_accounts.json", *c.accounts);
        if (c.settings) write_text(gemini / "settings.json", *c.settings);
        EXPECT_EQ(antigravity::read_auth_status(gemini.path()), c.status);
    }
}

TEST(AntigravityAuth, LooksInTheHomeFolder)
{
    tbk::testing::TempFolder home;
    const tbk::testing::ScopedVariable home_variable{"HOME", home.path().string()};
    write_text(home / ".gemini/google_accounts.json", R"({"active":"me@example.com"})");
    write_text(home / ".gemini/settings.json", method_file);
    EXPECT_EQ(encode(antigravity::auth_status()),
              Json::parse(R"({"authenticated":true,"account":"me@example.com","method":"oauth-personal"})"));
    const tbk::testing::ScopedVariable no_home{"HOME", std::nullopt};
    EXPECT_EQ(encode(antigravity::auth_status()), Json::parse(R"({"authenticated":false,"account":null,"method":null})"));
}
