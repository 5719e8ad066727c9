// The command dispatcher: the single entry point of the page's named commands. One table maps
// a name to its kind and handler; the dispatcher decodes nothing itself (handlers read their
// declared arguments in order through Args, which produces the argument error texts) and
// answers every known call exactly once. Transports (the window, the loopback server) only
// deliver calls and replies.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_pool.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tbk {
struct AppState;
}

namespace tbk::commands {

enum class Kind {
    Sync,     ///< Decoded, run and answered inside invoke(), on the caller's thread (the main loop).
    Async,    ///< Run as a task of the async pool; may answer after later calls.
    Blocking, ///< Run on the blocking pool (files, processes, wsl.exe); a job that throws still answers.
};

/// The named arguments of one call. Required arguments must be present and of their type;
/// optional ones read an absent key and null alike as not given.
class Args {
public:
    /// `payload` is the call's arguments object; `bytes_payload` marks a call whose payload was
    /// raw bytes (every argument then fails with the dispatcher's bytes text).
    Args(std::string_view command, Json payload, bool bytes_payload = false);

    const std::string& command() const { return m_command; }

    template <class T>
    Result<T> required(std::string_view key) const
    {
        TRY_VOID(check_payload(key));
        const Json* value = find(key);
        if (!value) return fail(missing_text(key));
        T out{};
        if (auto decoded = decode(*value, out); !decoded) return fail(invalid_text(key, decoded.error().text));
        return out;
    }

    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const
    {
        TRY_VOID(check_payload(key));
        const Json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>{};
        T out{};
        if (auto decoded = decode(*value, out); !decoded) return fail(invalid_text(key, decoded.error().text));
        return std::optional<T>(std::move(out));
    }

    /// "invalid args `key` for command `name`: " + detail
    std::string invalid_text(std::string_view key, std::string_view detail) const;

private:
    const Json* find(std::string_view key) const;
    Result<void> check_payload(std::string_view key) const;
    std::string missing_text(std::string_view key) const;

    std::string m_command;
    Json m_payload;
    bool m_bytes_payload;
};

/// A command's work: its value as JSON (null for nothing), or its error text.
using Handler = std::function<Result<Json>(AppState&, const Args&)>;

/// One reply per call: the value, or the error text for the page.
using Reply = std::function<void(Result<Json>)>;

struct Command {
    std::string name;
    Kind kind;
    Handler handler;
};

/// The text of a call to a name that is not in the table.
std::string not_found_text(std::string_view name);

/// The text of a message that is not a call.
inline constexpr std::string_view invalid_call_text = "requête invalide : {\"cmd\", \"args\"} attendu";

/// One call of the page as a transport received it.
struct PageCall {
    std::string name;
    Json args; ///< An empty object when the message had no "args".
};

/// Reads the JSON text of one call, {"cmd": name, "args": {...}}, for every transport. A key
/// repeated inside the arguments, at any depth, fails the call with the argument error of the
/// argument that holds it ("... duplicate field `key`"): keeping only one of the values would run
/// the command on something the page did not mean. Anything that is not a call, a repeated
/// "cmd" or "args" included, fails with invalid_call_text.
Result<PageCall> read_page_call(std::string_view text);

/// Thread: invoke() from the main loop (kind S runs there); the pools run the rest.
class Dispatcher {
public:
    Dispatcher(AppState& state, Executor& async_pool, Executor& blocking_pool);

    /// Adds a command; a name already in the table is a programming error.
    void add(Command command);

    /// Takes one call. Returns false for a name that is not in the table (matched exactly, case
    /// included), in which case `reply` is not called and the transport answers not_found_text.
    /// Otherwise `reply` is called exactly once: before invoke() returns for kind S, later for A and B.
    bool invoke(std::string_view name, Json args, Reply reply, bool bytes_payload = false);

    bool has(std::string_view name) const;

private:
    AppState& m_state;
    Executor& m_async_pool;
    Executor& m_blocking_pool;
    std::map<std::string, Command, std::less<>> m_table;
};

/// Registers every command of this build.
void register_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
