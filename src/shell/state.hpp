// The one application state of the desktop program: the data root and one store per concern,
// each behind its own mutex. Built once by start-up and never replaced; commands receive it,
// background threads hold a shared handle to it. Stores of subsystems that are not part of this
// build yet are added with them.
#pragma once

#include "core/events.hpp"
#include "core/file_saver.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "extensions/catalog_release.hpp"
#include "extensions/mcp_servers.hpp"
#include "extensions/vault_link.hpp"
#include "heartbeat/hb_library.hpp"
#include "heartbeat/heartbeat.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/stage.hpp"
#include "memory/memories.hpp"
#include "mission/keepawake.hpp"
#include "mission/registry.hpp"
#include "mission/queue.hpp"
#include "mission/policy.hpp"
#include "platform/directory_watch.hpp"
#include "platform/clipboard.hpp"
#include "platform/notifier.hpp"
#include "platform/secret_store.hpp"
#include "routing/routing.hpp"
#include "shell/captures.hpp"
#include "shell/recents.hpp"
#include "shell/settings.hpp"
#include "shell/terminal_host.hpp"
#include "terminals/screen.hpp"
#include "terminals/sessions.hpp"
#include "usage/telemetry_uploads.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tbk {

struct AppState {
    /// The folder of every file of the program; never changes while it runs.
    std::filesystem::path data_root;
    /// Writes the state files whose changes nobody may wait for (the engine's tick, the main
    /// loop's commands). Declared first so that it goes last: what still waits is written then.
    FileSaver saves;

    /// Where commands and background threads send events to the page.
    EventHub events;

    Guarded<settings::AppSettings> settings;
    /// Recently opened projects, newest first, as in recents.json; every change rewrites the file
    /// while the store is locked.
    Guarded<std::vector<workspace::RecentWorkspace>> recents;

    /// The policy list; every change hands policies.json to `saves` under the lock.
    SharedStore<policy::RuleSet> policies = make_shared_store<policy::RuleSet>();
    /// Empty until start-up loads the stored ones; the engine thread works on them from its
    /// first tick.
    std::shared_ptr<spool::Spool> spool = std::make_shared<spool::Spool>();
    SharedStore<std::vector<heartbeat::Schedule>> schedules = make_shared_store<std::vector<heartbeat::Schedule>>();
    SharedStore<std::vector<hb_library::LibraryEntry>> library = make_shared_store<std::vector<hb_library::LibraryEntry>>();
    SharedStore<routing::ProviderUsage> provider_usage = make_shared_store<routing::ProviderUsage>();
    Guarded<routing::RoutingOutcomes> routing_outcomes;

    /// memory.db: every use takes its guard (memory::lock_store), one store operation at a time.
    memory::MemoryDb memory_db;
    Guarded<sqlite::Database> project_registry;
    /// Skills catalog: serialises the installs, status checks and uninstalls of catalog skills,
    /// which hash and move whole folders without holding the projects.db lock meanwhile.
    std::mutex catalog_lock;
    /// Skills catalog: the trust-key text that releases are verified against. The built-in keys,
    /// except in the loopback test mode started with a key file of its own; set before the first
    /// command and never changed afterwards.
    std::string catalog_trust_keys{agent_catalog::builtin_trust_keys};
    /// Protects the credentials kept in projects.db (MCP server tokens, the vault's key). None
    /// until start-up sets the user's store (tests set their own); never replaced afterwards.
    std::unique_ptr<platform::SecretStore> secrets = platform::no_secret_store();
    /// The time limits of the MCP server and vault probes (tests shorten them before the first
    /// command).
    std::chrono::milliseconds mcp_probe_limit = mcp_servers::probe_limit;
    std::chrono::milliseconds vault_probe_limit = mcp_wiring::vault_probe_limit;
    Guarded<sqlite::Database> usage_db;
    /// The uploads of the telemetry outbox of usage_db (declared after it: its thread reads it).
    usage::telemetry::Uploads telemetry_uploads{usage_db};

    Guarded<routing::QuotaStore> quota;
    /// Agent session id to the routing decision of its launch.
    Guarded<std::map<std::string, Json>> routing_decisions;

    /// The watch of the shown local project, if any; replacing or clearing it ends the old watch
    /// (its thread emits through `events`, declared above, so it ends first).
    Guarded<std::unique_ptr<platform::DirectoryWatcher>> workspace_watcher;
    /// The clipboard: the display's in the window mode, none in the loopback mode. Set before
    /// the first command and never replaced afterwards; main loop only.
    std::unique_ptr<platform::Clipboard> clipboard = platform::no_clipboard();
    /// The last clipboard capture written, shared by the watcher and the commands.
    Guarded<captures::LastCapture> last_capture;

    /// Desktop notifications: the desktop's service in the running program, none until start-up
    /// sets it (tests). Never replaced afterwards.
    std::unique_ptr<platform::Notifier> notifier = platform::no_notifier();


    /// The machine's keep-awake request, as the engine thread last set it.
    keepawake::KeepAwakeState keep_awake;
    /// Whether recurring work wanted the machine awake after the last scheduler pass.
    std::atomic<bool> scheduler_keep_awake{false};

    /// The agent registry and the decision queue; reader threads of agent sessions hold them too.
    std::shared_ptr<mission::Registry> agents = std::make_shared<mission::Registry>();
    std::shared_ptr<queue::DecisionQueue> decisions = std::make_shared<queue::DecisionQueue>();
    /// The screen models of agent sessions; reader threads hold it too.
    std::shared_ptr<screen::Store> screens = std::make_shared<screen::Store>();
    /// Declared last: ending the terminal sessions waits for their reader threads, which still
    /// use the members above through the host.
    TerminalHost terminal_host{*this};
    terminals::Terminals terminals{terminal_host, screens, agents, decisions};
};

} // namespace tbk
