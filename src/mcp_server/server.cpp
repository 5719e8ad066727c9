#include "mcp_server/server.hpp"

#include "core/text.hpp"
#include "mcp_server/line_protocol.hpp"
#include "mcp_server/mcp_protocol.hpp"
#include "memory/project_store.hpp"
#include "memory/store.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

namespace tbk::lorecask_mcp {

namespace {

constexpr std::string_view server_byte_order_mark = "\xEF\xBB\xBF";

/// Writes all of `bytes`; false once the descriptor refuses them (a closed pipe included).
bool write_all_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

/// Handles one complete line (line feed and carriage return already cut); false when its reply
/// could not be written.
bool serve_one_line(std::string_view line, int output_fd, const LineHandler& handle, const LineHandler& on_invalid_utf8)
{
    std::optional<std::string> reply;
    if (!is_valid_utf8(line)) {
        reply = on_invalid_utf8(line);
    } else {
        while (line.starts_with(server_byte_order_mark)) line.remove_prefix(server_byte_order_mark.size());
        if (trim_white_space(line).empty()) return true;
        reply = handle(line);
    }
    if (!reply) return true;
    reply->push_back('\n');
    return write_all_bytes(output_fd, *reply);
}

} // namespace

ServerSetup choose_setup(std::span<const std::string> arguments, const std::optional<std::string>& env_db)
{
    ServerSetup setup;
    std::optional<std::string> from_arguments;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--db") {
            from_arguments = arguments[index + 1];
            break;
        }
    }
    if (from_arguments) setup.db_path = *from_arguments;
    else if (env_db && is_valid_utf8(*env_db)) setup.db_path = *env_db;
    else setup.db_path = "memory.db";

    bool project = false;
    bool memory = false;
    for (const auto& argument : arguments) {
        project = project || argument == "project-mcp";
        memory = memory || argument == "mcp";
    }
    setup.mode = project ? ServerMode::ProjectMcp : memory ? ServerMode::MemoryMcp : ServerMode::Line;
    return setup;
}

Result<ProjectStoreLocation> project_store_location(const std::filesystem::path& db_path)
{
    const auto refuse = [&] {
        return fail(fmt::format("{} n'est pas un store de projet (<racine>/project-memory/<clé de 64 chiffres "
                                "hexadécimaux>/memory.db attendu)",
                                db_path.string()));
    };
    std::vector<std::filesystem::path> parts(db_path.begin(), db_path.end());
    // The file, the key's folder, "project-memory" and at least one component of the data root.
    if (parts.size() < 4) return refuse();
    const auto count = parts.size();
    const auto& key = parts[count - 2].native();
    if (parts[count - 1] != "memory.db" || parts[count - 3] != "project-memory" || !project_memory::is_store_key(key))
        return refuse();
    const auto data_root = db_path.parent_path().parent_path().parent_path();
    if (data_root.empty()) return refuse();
    return ProjectStoreLocation{data_root, key};
}

Result<sqlite::Database> open_server_store(const ServerSetup& setup)
{
    if (setup.mode == ServerMode::ProjectMcp) {
        const auto failed = [&](const std::string& error) {
            return fail(fmt::format("project-mcp: ouverture {} échouée: {}", setup.db_path, error));
        };
        const auto location = project_store_location(setup.db_path);
        if (!location) return failed(location.error().text);
        auto db = project_memory::open_store(location->data_root, location->store_key);
        if (!db) return failed(db.error().text);
        return std::move(*db);
    }
    auto db = memory::open(setup.db_path);
    if (!db) return fail(fmt::format("lorecask-mcp: ouverture {} échouée: {}", setup.db_path, db.error().text));
    return std::move(*db);
}

void serve_lines(int input_fd, int output_fd, const LineHandler& handle, const LineHandler& on_invalid_utf8)
{
    std::string pending;
    std::size_t scanned = 0; // bytes of `pending` already known to hold no line feed
    std::vector<char> chunk(64 * 1024);
    while (true) {
        const auto got = ::read(input_fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; // end of input, or a read error: both end the loop quietly
        pending.append(chunk.data(), static_cast<std::size_t>(got));

        std::size_t start = 0;
        while (true) {
            const auto feed = pending.find('\n', std::max(start, scanned));
            if (feed == std::string::npos) break;
            std::string_view line(pending.data() + start, feed - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!serve_one_line(line, output_fd, handle, on_invalid_utf8)) return;
            start = feed + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    // The last line needs no line feed.
    if (!pending.empty()) {
        std::string_view line(pending);
        if (line.ends_with('\r')) line.remove_suffix(1);
        (void)serve_one_line(line, output_fd, handle, on_invalid_utf8);
    }
}

int run_server(int argc, char** argv)
{
    // A client that closes our output must end the loop through a failed write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
    std::optional<std::string> env_db;
    if (const char* value = std::getenv("LORECASK_DB")) env_db = value;
    const auto setup = choose_setup(arguments, env_db);

    auto db = open_server_store(setup);
    if (!db) {
        const auto line = db.error().text + "\n";
        (void)write_all_bytes(STDERR_FILENO, line);
        return 1;
    }

    sqlite3* connection = db->get();
    if (setup.mode == ServerMode::Line) {
        serve_lines(
            STDIN_FILENO, STDOUT_FILENO,
            [connection](std::string_view line) { return std::optional(handle_line_request(line, connection)); },
            [](std::string_view) { return std::optional(line_error_reply(nullptr, "JSON invalide: the line is not valid UTF-8")); });
    } else {
        const auto mode = setup.mode == ServerMode::ProjectMcp ? McpMode::Project : McpMode::Memory;
        serve_lines(
            STDIN_FILENO, STDOUT_FILENO,
            [connection, mode](std::string_view line) { return handle_mcp_line(line, mode, connection); },
            // A line that is not UTF-8 cannot be JSON: a parse failure, which MCP leaves unanswered.
            [](std::string_view) { return std::optional<std::string>(); });
    }
    return 0;
}

} // namespace tbk::lorecask_mcp
