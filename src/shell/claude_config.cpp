#include "shell/claude_config.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tbk::claude_config {

namespace {

/// Exactly one JSON value with only JSON white space around it. The library would skip a
/// byte-order mark, which is not JSON white space.
bool is_valid_text(std::string_view text)
{
    return !text.starts_with("\xEF\xBB\xBF") && parse_json(text).has_value();
}

/// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& file)
{
    auto text = read_file_text(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

} // namespace

void repair_claude_json(const fs::path& home)
{
    auto file = home / ".claude.json";
    const auto backup = home / ".claude.json.ide-bak";

    const auto text = read_text(file);
    if (!text) return;

    // A linked file is rewritten where it lives, so that the link stays a link.
    std::error_code error;
    if (fs::is_symlink(file, error)) {
        auto resolved = fs::canonical(file, error);
        if (error) return;
        file = std::move(resolved);
    }
    const auto status = fs::status(file, error);
    const auto permissions = error ? fs::perms::owner_read | fs::perms::owner_write : status.permissions();

    if (is_valid_text(*text)) {
        (void)write_file_atomically(backup, *text, permissions);
        return;
    }

    const auto end = leading_json_value_end(*text);
    if (end) {
        const std::string_view repaired = std::string_view(*text).substr(0, *end);
        if (is_valid_text(repaired)) {
            if (!write_file_atomically(file, repaired, permissions)) return;
            (void)write_file_atomically(backup, repaired, permissions);
            std::fputs(fmt::format("[claude.json] réparé au boot (junk de fin tronqué : {} octets)\n",
                                   text->size() - *end)
                           .c_str(),
                       stderr);
            return;
        }
    }

    const auto saved = read_text(backup);
    if (!saved || !is_valid_text(*saved)) return;
    if (write_file_atomically(file, *saved, permissions))
        std::fputs("[claude.json] corrompu au-delà du réparable → restauré depuis le backup au boot\n", stderr);
}

void repair_claude_json()
{
    if (const auto home = platform::home_folder()) repair_claude_json(*home);
}

} // namespace tbk::claude_config
