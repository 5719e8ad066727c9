// The memory server program: picks its database and mode from the command line and the
// environment, opens the store, then reads one request line at a time from standard input and
// writes each reply as one line on standard output, flushed, until the input ends. One thread,
// no state between requests. Depends on core and memory, and on the two protocol modules.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tbk::lorecask_mcp {

enum class ServerMode {
    ProjectMcp, ///< "project-mcp": search_project_memory over one project store.
    MemoryMcp,  ///< "mcp": search_history over memory.db.
    Line,       ///< No mode word: the private line protocol over memory.db.
};

/// What the command line and the environment chose.
struct ServerSetup {
    std::string db_path;
    ServerMode mode = ServerMode::Line;
};

/// The database: the argument after the first `--db` that has one, else `env_db` (the value of
/// LORECASK_DB, unused when not valid UTF-8), else "memory.db". The mode: "project-mcp" anywhere
/// wins over "mcp"; neither is the line protocol. `arguments` excludes the program's name. Pure.
ServerSetup choose_setup(std::span<const std::string> arguments, const std::optional<std::string>& env_db);

/// Where a project store path puts its data root and store key: the path must end in
/// <data root>/project-memory/<64 hexadecimal digits>/memory.db, with a data root named.
/// Otherwise the error says the path is not a project store. Pure.
struct ProjectStoreLocation {
    std::filesystem::path data_root;
    std::string store_key;
};
Result<ProjectStoreLocation> project_store_location(const std::filesystem::path& db_path);

/// Opens the mode's store: memory.db with its schema for the two memory modes, the project store
/// through its opener for project-mcp. The error is the whole line for standard error (without
/// the line feed): "lorecask-mcp: ouverture <path> échouée: <error>" or
/// "project-mcp: ouverture <path> échouée: <error>".
Result<sqlite::Database> open_server_store(const ServerSetup& setup);

/// Reads lines from `input_fd` and writes the replies of `handle` to `output_fd` until the
/// input ends, cannot be read, or a reply cannot be written. A line feed ends a line (a carriage
/// return just before it is dropped); U+FEFF at a line's start is dropped; blank lines are
/// skipped. A line that is not UTF-8 is handed to `on_invalid_utf8` (whose reply, if any, is
/// written) and reading goes on. Thread: the caller's.
using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;
void serve_lines(int input_fd, int output_fd, const LineHandler& handle, const LineHandler& on_invalid_utf8);

/// The program: setup, store, loop. Returns the exit code: 1 when the store cannot be opened
/// (after its line on standard error), else 0.
int run_server(int argc, char** argv);

} // namespace tbk::lorecask_mcp
