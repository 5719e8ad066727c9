#include "shell/commands.hpp"

#include "core/panic.hpp"
#include "shell/audit_commands.hpp"
#include "shell/catalog_commands.hpp" // skills catalog
#include "shell/extension_commands.hpp"
#include "shell/heartbeat_commands.hpp"
#include "shell/clipboard_commands.hpp"
#include "shell/file_commands.hpp"
#include "shell/mc_commands.hpp"
#include "shell/kb_commands.hpp"
#include "shell/memory_commands.hpp"
#include "shell/repo_clone.hpp"
#include "shell/routing_commands.hpp"
#include "shell/project_commands.hpp"
// Project memory: facts, links, file ingest, analysis and distillation runs.
#include "shell/project_memory_commands.hpp"
#include "shell/session_commands.hpp"
#include "shell/settings_commands.hpp"
#include "shell/telemetry_commands.hpp"
// The usage dashboard's commands.
#include "shell/usage_commands.hpp"
#include "shell/terminal_commands.hpp"
#include "shell/wsl_commands.hpp"

#include <exception>
#include <memory>

namespace tbk::commands {

Args::Args(std::string_view command, Json payload, bool bytes_payload)
    : m_command(command), m_payload(std::move(payload)), m_bytes_payload(bytes_payload)
{
}

const Json* Args::find(std::string_view key) const
{
    // A payload that is not an object has no keys: every required argument is missing.
    if (!m_payload.is_object()) return nullptr;
    const auto found = m_payload.find(key);
    return found == m_payload.end() ? nullptr : &*found;
}

Result<void> Args::check_payload(std::string_view key) const
{
    if (!m_bytes_payload) return {};
    return fail(invalid_text(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                              m_command, key)));
}

std::string Args::invalid_text(std::string_view key, std::string_view detail) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, detail);
}

std::string Args::missing_text(std::string_view key) const
{
    return invalid_text(key, fmt::format("command {} missing required key {}", m_command, key));
}

std::string not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

Result<PageCall> read_page_call(std::string_view text)
{
    // A settings object the page sends is read by the settings file's own rule for repeats.
    const RepeatedKeyRule settings_repeats = [](const std::vector<JsonPathStep>& path) {
        const auto is_step = [&path](std::size_t index, std::string_view name) {
            return std::holds_alternative<std::string>(path[index]) && std::get<std::string>(path[index]) == name;
        };
        return path.size() > 2 && is_step(0, "args") && is_step(1, "settings")
            && settings::repeated_key_allowed(std::span(path).subspan(2));
    };
    std::optional<KeyPath> repeated;
    auto call = parse_json_noting_repeats(text, repeated, settings_repeats);
    if (!call || !call->is_object()) return fail(std::string(invalid_call_text));
    const auto name = call->find("cmd");
    if (name == call->end() || !name->is_string()) return fail(std::string(invalid_call_text));
    PageCall page_call{name->get<std::string>(), Json::object()};
    if (repeated) {
        const KeyPath& path = *repeated;
        if (path.size() < 2 || path.front() != "args") return fail(std::string(invalid_call_text));
        return fail(Args(page_call.name, Json::object())
                        .invalid_text(path[1], fmt::format("duplicate field `{}`", path.back())));
    }
    if (const auto args = call->find("args"); args != call->end()) page_call.args = std::move(*args);
    return page_call;
}

Dispatcher::Dispatcher(AppState& state, Executor& async_pool, Executor& blocking_pool)
    : m_state(state), m_async_pool(async_pool), m_blocking_pool(blocking_pool)
{
}

void Dispatcher::add(Command command)
{
    if (m_table.contains(command.name)) panic(fmt::format("command {} registered twice", command.name));
    auto name = command.name;
    m_table.emplace(std::move(name), std::move(command));
}

bool Dispatcher::has(std::string_view name) const
{
    return m_table.contains(name);
}

bool Dispatcher::invoke(std::string_view name, Json args, Reply reply, bool bytes_payload)
{
    const auto found = m_table.find(name);
    if (found == m_table.end()) return false;
    const Command& command = found->second;

    switch (command.kind) {
    case Kind::Sync:
        reply(command.handler(m_state, Args(command.name, std::move(args), bytes_payload)));
        break;
    case Kind::Async:
        m_async_pool.post([&state = m_state, &command, args = std::move(args), reply = std::move(reply),
                           bytes_payload]() mutable {
            reply(command.handler(state, Args(command.name, std::move(args), bytes_payload)));
        });
        break;
    case Kind::Blocking:
        m_blocking_pool.post([&state = m_state, &command, args = std::move(args), reply = std::move(reply),
                              bytes_payload]() mutable {
            // A job that fails abnormally still answers, so the page's promise never hangs.
            Result<Json> result = fail("");
            try {
                result = command.handler(state, Args(command.name, std::move(args), bytes_payload));
            } catch (const std::exception& error) {
                result = fail(fmt::format("task {} panicked: {}", command.name, error.what()));
            } catch (...) {
                result = fail(fmt::format("task {} panicked", command.name));
            }
            reply(std::move(result));
        });
        break;
    }
    return true;
}

void register_commands(Dispatcher& dispatcher)
{
    register_settings_commands(dispatcher);
    register_clipboard_commands(dispatcher);
    register_terminal_commands(dispatcher);
    register_mc_commands(dispatcher);
    register_wsl_commands(dispatcher);
    register_clone_commands(dispatcher);
    register_file_commands(dispatcher);
    register_session_commands(dispatcher);
    register_project_commands(dispatcher);
    register_audit_commands(dispatcher);
    register_memory_commands(dispatcher);
    register_kb_commands(dispatcher);
    register_heartbeat_commands(dispatcher);
    register_extension_commands(dispatcher);
    register_routing_commands(dispatcher);
    register_telemetry_commands(dispatcher);
    // Project memory: facts, links, file ingest, analysis and distillation runs.
    register_project_memory_commands(dispatcher);
    // Skills catalog: browsing, installation status and uninstall.
    register_catalog_commands(dispatcher);
    // The usage dashboard: report, refresh, pricing settings, feature use.
    register_usage_commands(dispatcher);
}

} // namespace tbk::commands
